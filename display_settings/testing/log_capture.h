/*
 * Diverts the logger's output into a vector from construction to destruction and offers
 * exact-match searches over it. The constructor sets the threshold and the callback on the logger
 * that Logger::get() returns, and the destructor puts an empty callback and the Info level back,
 * whatever level was set before.
 */
#pragma once

// Captures what the display-settings library logs for the lifetime of one test, so a test
// can assert the exact texts the library promises; the console output comes back afterwards.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "display_settings/types/logger.h"

namespace velkor::testing {

struct LogLine {
  Logger::LogLevel level;
  std::string text;
};

class LogCapture {
 public:
  explicit LogCapture(Logger::LogLevel threshold = Logger::LogLevel::Verbose) {
    Logger::get().setLogLevel(threshold);
    // The callback holds this object's address, which is why copying is deleted and the destructor
    // has to remove it.
    Logger::get().setCustomCallback([this](Logger::LogLevel level, std::string text) {
      lines_.push_back({level, std::move(text)});
    });
  }
  ~LogCapture() {
    Logger::get().setCustomCallback({});
    Logger::get().setLogLevel(Logger::LogLevel::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] const std::vector<LogLine>& lines() const { return lines_; }

  [[nodiscard]] bool contains(Logger::LogLevel level, const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const LogLine& line) { return line.level == level && line.text == text; });
  }
  [[nodiscard]] bool containsText(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const LogLine& line) { return line.text == text; });
  }
  // Compares the enumerators' numeric values, so the count depends on the log levels being
  // declared in rising order of severity.
  [[nodiscard]] std::size_t countAtOrAbove(Logger::LogLevel level) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& line) {
      return static_cast<int>(line.level) >= static_cast<int>(level);
    }));
  }
  void clear() { lines_.clear(); }

 private:
  std::vector<LogLine> lines_;
};

}  // namespace velkor::testing
