#include "display_settings/types/logger.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <utility>

#include "display_settings/types/console_line.h"

namespace velkor {
namespace {

std::mutex& consoleMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

Logger& Logger::get() {
  static Logger instance;
  return instance;
}

void Logger::setLogLevel(LogLevel level) { threshold_ = level; }

bool Logger::isLogLevelEnabled(LogLevel level) const {
  return static_cast<std::int32_t>(level) >= static_cast<std::int32_t>(threshold_);
}

void Logger::setCustomCallback(Callback callback) { callback_ = std::move(callback); }

void Logger::write(LogLevel level, std::string text) {
  if (!isLogLevelEnabled(level)) {
    return;
  }
  if (callback_) {
    // Runs on the logging thread without a lock: a callback that keeps state serialises itself.
    callback_(level, std::move(text));
    return;
  }

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // Composed outside the lock so only the write itself is serialised.
  const std::string line =
      console_line::compose(level, text, static_cast<std::int64_t>(nanoseconds), console_line::systemLocalTime);

  const std::lock_guard lock{consoleMutex()};
  std::cout << line << std::endl;
}

LogWriter::LogWriter(Logger::LogLevel level) : level_{level} {}

LogWriter::~LogWriter() { Logger::get().write(level_, stream_.str()); }

}  // namespace velkor
