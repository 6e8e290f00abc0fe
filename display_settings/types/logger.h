#pragma once

// The display-settings library's one log sink. Library code asks isLogLevelEnabled before it
// composes a message, then streams it into a LogWriter, which hands it over when destroyed.

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace velkor {

class Logger {
 public:
  enum class LogLevel : std::int32_t {
    Verbose = 0,
    Debug = 1,
    Info = 2,
    Warning = 3,
    Error = 4,
    Fatal = 5,
  };

  // Receives the level and the bare message: no time stamp, prefix or newline.
  using Callback = std::function<void(LogLevel, std::string)>;

  static Logger& get();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stored as given, without clamping: a threshold of 6 silences everything.
  void setLogLevel(LogLevel level);
  [[nodiscard]] bool isLogLevelEnabled(LogLevel level) const;

  // An empty callback restores the console output. Not synchronised with logging threads:
  // set it while nothing else logs.
  void setCustomCallback(Callback callback);

  void write(LogLevel level, std::string text);

 private:
  Logger() = default;

  LogLevel threshold_{LogLevel::Info};
  Callback callback_;
};

// One message, emitted when the writer goes out of scope.
class LogWriter {
 public:
  explicit LogWriter(Logger::LogLevel level);
  virtual ~LogWriter();

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  template <typename T>
  LogWriter& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  // Manipulators such as std::hex and std::endl.
  LogWriter& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    stream_ << manipulator;
    return *this;
  }
  LogWriter& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    stream_ << manipulator;
    return *this;
  }

 private:
  Logger::LogLevel level_;
  std::ostringstream stream_;
};

namespace detail {

// Asks the level first, so a message below the threshold (verbose query dumps, JSON of whole
// topologies) is never composed.
template <typename Compose>
void logLazily(Logger::LogLevel level, Compose&& compose) {
  if (!Logger::get().isLogLevelEnabled(level)) {
    return;
  }
  LogWriter writer{level};
  std::forward<Compose>(compose)(writer);
}

}  // namespace detail

}  // namespace velkor

// VELKOR_LOG(Info, "Moved " << id << " to " << x): one library log line at that level.
#define VELKOR_LOG(level, ...) \
  ::velkor::detail::logLazily(::velkor::Logger::LogLevel::level, [&](::velkor::LogWriter& out) { out << __VA_ARGS__; })
