#pragma once

// The text of one log line, apart from the line feed that the sink back end adds.

#include <boost/log/expressions/keyword.hpp>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

namespace logging::detail {

// The record's level as the loggers attach it. A keyword names the attribute once, so the filter and
// the formatter find it by its interned name instead of looking the text up for every record.
BOOST_LOG_ATTRIBUTE_KEYWORD(severity, "Severity", int)

// "Info: " and so on; empty for a level outside 0..5.
std::string_view level_label(int level);

// The local broken-down time of `seconds`; all fields zero when the conversion fails.
std::tm local_time(std::time_t seconds);

// Appends "[YYYY-MM-DD HH:MM:SS.mmm]: <label><message>" for the instant `now` (milliseconds
// truncated). The local date and time are worked out once per second of each thread.
void append_log_line(std::string& out, int level, std::string_view message, std::chrono::system_clock::time_point now);

// The same text written to a stream.
void write_log_line(std::ostream& out, int level, std::string_view message, std::chrono::system_clock::time_point now);

}  // namespace logging::detail
