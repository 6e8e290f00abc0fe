/*
 * Decides when a frame pool should gain or lose a buffer, from recent drops and from how many
 * callbacks overlapped. The gauge tracks running callbacks and their peak with atomics, while the
 * sizing keeps drop times and two timestamps. A check only returns the wanted count; the caller
 * does the resizing and passes the real count in next time.
 */
#include "capture_helper/frame_pool_sizing.h"

#include "logging/logging.h"

namespace capture_helper {

std::int32_t InFlightGauge::enter() {
  const std::int32_t now_running = _in_flight.fetch_add(1) + 1;
  std::int32_t seen = _peak.load();
  // A failed exchange reloads the peak into seen. If callbacks reach 2 and 3 together and 3 is
  // stored first, the one holding 2 then sees 3 and stops.
  while (seen < now_running && !_peak.compare_exchange_weak(seen, now_running)) {
  }
  return now_running;
}

void InFlightGauge::leave() { _in_flight.fetch_sub(1); }

FramePoolSizing::FramePoolSizing(std::int64_t now_ns) : _last_buffer_change(now_ns), _last_adjust_check(now_ns) {}

void FramePoolSizing::record_drop(std::int64_t now_ns) {
  _drop_times.push_back(now_ns);
  BOOST_LOG(logging::info_logger) << "Frame drop detected (total drops in 5s window: " << _drop_times.size() << ")";
}

std::optional<std::uint32_t> FramePoolSizing::check(std::int64_t now_ns, std::uint32_t buffer_count,
                                                    InFlightGauge& gauge) {
  if (now_ns - _last_adjust_check < kCheckIntervalNs) {
    return std::nullopt;
  }
  _last_adjust_check = now_ns;

  // Times are appended in order, so the expired ones are at the front. A drop exactly 5 s old
  // still counts.
  while (!_drop_times.empty() && now_ns - _drop_times.front() > kDropWindowNs) {
    _drop_times.pop_front();
  }
  const std::size_t drops = _drop_times.size();

  if (drops >= 2 && buffer_count < kMaxBuffers) {
    BOOST_LOG(logging::info_logger) << "Detected " << drops << " frame drops in 5s window, increasing buffer from "
                                    << buffer_count << " to " << buffer_count + 1;
    // Old drops are forgotten so that the next growth needs two new ones.
    _drop_times.clear();
    gauge.reset_peak();
    _last_buffer_change = now_ns;
    return buffer_count + 1;
  }

  if (drops == 0) {
    const std::int32_t peak = gauge.peak();
    // As many callbacks as buffers have overlapped, so the quiet period starts over. With 3
    // buffers, a peak of 3 stops here, while a peak of 2 can lead to 2 buffers after 30 s.
    if (static_cast<std::int64_t>(peak) >= static_cast<std::int64_t>(buffer_count)) {
      _last_buffer_change = now_ns;
      return std::nullopt;
    }
    if (now_ns - _last_buffer_change < kQuietPeriodNs || buffer_count <= kMinBuffers) {
      return std::nullopt;
    }
    BOOST_LOG(logging::info_logger) << "Sustained quiet period (30s) with peak occupancy " << peak << " \u2264 "
                                    << buffer_count - 1 << ", decreasing buffer from " << buffer_count << " to "
                                    << buffer_count - 1;
    gauge.reset_peak();
    _last_buffer_change = now_ns;
    return buffer_count - 1;
  }

  // Reached with a single drop, or with more when the pool is already at 4 buffers. Either way the
  // quiet period restarts.
  _last_buffer_change = now_ns;
  return std::nullopt;
}

}  // namespace capture_helper
