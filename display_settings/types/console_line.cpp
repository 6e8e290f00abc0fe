/*
 * Builds one console line from a level, a text and a time stamp. The local time conversion is
 * passed in, and a failed one still yields a complete line.
 */
#include "display_settings/types/console_line.h"

#include <iomanip>
#include <sstream>

namespace velkor::console_line {
namespace {

const char* prefixOf(Logger::LogLevel level) {
  switch (level) {
    case Logger::LogLevel::Verbose:
      return "VERBOSE: ";
    case Logger::LogLevel::Debug:
      return "DEBUG:   ";
    case Logger::LogLevel::Info:
      return "INFO:    ";
    case Logger::LogLevel::Warning:
      return "WARNING: ";
    case Logger::LogLevel::Error:
      return "ERROR:   ";
    case Logger::LogLevel::Fatal:
      return "FATAL:   ";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer.
  return "";
}

}  // namespace

bool systemLocalTime(std::int64_t seconds, std::tm& out) {
#ifdef _WIN32
  const __time64_t time = seconds;
  return _localtime64_s(&out, &time) == 0;
#else
  const std::time_t time = static_cast<std::time_t>(seconds);
  return localtime_r(&time, &out) != nullptr;
#endif
}

std::string compose(Logger::LogLevel level, const std::string& text, std::int64_t nanoseconds_since_epoch,
                    const LocalTimeFunction& local_time) {
  const std::int64_t seconds = nanoseconds_since_epoch / 1'000'000'000;
  // For 1'234'567'890 ns this is 1234 - 1 * 1000 = 234.
  const std::int64_t milliseconds = nanoseconds_since_epoch / 1'000'000 - seconds * 1000;

  std::tm broken_down{};
  // Calling an empty std::function would throw, so it is tested first.
  if (!local_time || !local_time(seconds, broken_down)) {
    // Drops fields a failing conversion may already have written.
    broken_down = std::tm{};
  }

  std::ostringstream line;
  // Pads 5 ms to 005.
  line << std::put_time(&broken_down, "[%Y-%m-%d %H:%M:%S.") << std::setfill('0') << std::setw(3) << milliseconds
       << "] " << prefixOf(level) << text;
  return line.str();
}

}  // namespace velkor::console_line
