#pragma once

// DisplayDeviceLogBridge: routes the display-settings library's log lines into the helper's log
// with a "velkor: " prefix. The library repeats the same complaint on every poll of a missing or
// sleeping display, so a line identical to one written less than 15 s before is dropped.
//
// main installs it after logging::init. logging::init and logging::set_min_level put the logging
// module's own plain forwarding back in place, so install again after either of them.
//
// No Windows header: builds and is tested natively too.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace display_helper {

class DisplayDeviceLogBridge {
 public:
  struct State {
    std::mutex mutex;
    // Key: the library level in decimal, "|", the message. Value: steady-clock nanoseconds of
    // the last time that key was written.
    std::unordered_map<std::string, std::int64_t> last_logged;
  };

  // Writes one prefixed line at a severity of the logging module (1 debug ... 5 fatal).
  using LineSink = std::function<void(int severity, const std::string& line)>;
  // Steady-clock nanoseconds.
  using Clock = std::function<std::int64_t()>;

  static constexpr std::int64_t repeat_window_ns = 15'000'000'000;
  static constexpr std::size_t prune_above_entries = 255;
  static constexpr std::int64_t prune_older_than_ns = 60'000'000'000;

  // Makes the library's logger call forward with the process-wide state.
  static void install();

  // The process-wide state, built on first use.
  static State& state();

  // The library callback: the steady clock and the logging module's loggers.
  static void forward(State& state, int level, const std::string& message);

  // The same with the clock and the sink given; never throws on its own account.
  static void forward(State& state, int level, const std::string& message, const Clock& clock, const LineSink& sink);

  // The logging-module severity a library level is written at; none for an unknown level.
  static std::optional<int> severity_for(int level);
};

}  // namespace display_helper
