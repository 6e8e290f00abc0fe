#pragma once

// How many buffers the frame pool holds (1 to 4): grow after two drops within 5 s, shrink after a
// 30 s quiet period in which fewer callbacks than buffers ran at once. The check runs at most once
// a second, on the frame callback's thread, with no timer of its own. Not thread-safe: the capture
// manager calls it from one callback at a time.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>

namespace capture_helper {

// FrameArrived callbacks now running, and the highest count since the last buffer-count change.
class InFlightGauge {
 public:
  // Counts a callback in; returns the new count. Concurrent callbacks never lower the peak.
  std::int32_t enter();
  void leave();

  [[nodiscard]] std::int32_t current() const { return _in_flight.load(); }
  [[nodiscard]] std::int32_t peak() const { return _peak.load(); }
  void reset_peak() { _peak.store(0); }

 private:
  std::atomic<std::int32_t> _in_flight{0};
  std::atomic<std::int32_t> _peak{0};
};

class FramePoolSizing {
 public:
  static constexpr std::uint32_t kMinBuffers = 1;
  static constexpr std::uint32_t kMaxBuffers = 4;
  static constexpr std::int64_t kCheckIntervalNs = 1'000'000'000;
  static constexpr std::int64_t kDropWindowNs = 5'000'000'000;
  static constexpr std::int64_t kQuietPeriodNs = 30'000'000'000;

  explicit FramePoolSizing(std::int64_t now_ns);

  // A callback found the pool empty. Logs the drop with the entries now in the window.
  void record_drop(std::int64_t now_ns);

  // The adaptive check after every callback. Returns the buffer count to recreate the pool with,
  // after logging why; the drop window, the gauge's peak and the quiet period are reset then
  // whether or not the recreation succeeds.
  std::optional<std::uint32_t> check(std::int64_t now_ns, std::uint32_t buffer_count, InFlightGauge& gauge);

  [[nodiscard]] std::size_t drops_in_window() const { return _drop_times.size(); }

 private:
  std::deque<std::int64_t> _drop_times;
  std::int64_t _last_buffer_change;
  std::int64_t _last_adjust_check;
};

}  // namespace capture_helper
