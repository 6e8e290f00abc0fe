#pragma once

// Composition of the logger's console line, apart from the console itself so the time stamp
// and prefix rules can be checked with a fixed clock.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "display_settings/types/logger.h"

namespace velkor::console_line {

// Converts seconds since the epoch to local time; false when the conversion failed.
using LocalTimeFunction = std::function<bool(std::int64_t seconds, std::tm& out)>;

// The platform's conversion (_localtime64_s on Windows, localtime_r elsewhere).
bool systemLocalTime(std::int64_t seconds, std::tm& out);

// "[YYYY-MM-DD HH:MM:SS.mmm] " + the nine-character level prefix + text. A failed conversion
// gives an all-zero broken-down time; a level outside 0..5 gets no prefix.
std::string compose(Logger::LogLevel level, const std::string& text, std::int64_t nanoseconds_since_epoch,
                    const LocalTimeFunction& local_time);

}  // namespace velkor::console_line
