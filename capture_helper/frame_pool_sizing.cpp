#include "capture_helper/frame_pool_sizing.h"

#include "logging/logging.h"

namespace capture_helper {

std::int32_t InFlightGauge::enter() {
  const std::int32_t now_running = in_flight_.fetch_add(1) + 1;
  std::int32_t seen = peak_.load();
  while (seen < now_running && !peak_.compare_exchange_weak(seen, now_running)) {
  }
  return now_running;
}

void InFlightGauge::leave() { in_flight_.fetch_sub(1); }

FramePoolSizing::FramePoolSizing(std::int64_t now_ns) : last_buffer_change_(now_ns), last_adjust_check_(now_ns) {}

void FramePoolSizing::record_drop(std::int64_t now_ns) {
  drop_times_.push_back(now_ns);
  BOOST_LOG(logging::info_logger) << "Frame drop detected (total drops in 5s window: " << drop_times_.size() << ")";
}

std::optional<std::uint32_t> FramePoolSizing::check(std::int64_t now_ns, std::uint32_t buffer_count,
                                                    InFlightGauge& gauge) {
  if (now_ns - last_adjust_check_ < kCheckIntervalNs) {
    return std::nullopt;
  }
  last_adjust_check_ = now_ns;

  while (!drop_times_.empty() && now_ns - drop_times_.front() > kDropWindowNs) {
    drop_times_.pop_front();
  }
  const std::size_t drops = drop_times_.size();

  if (drops >= 2 && buffer_count < kMaxBuffers) {
    BOOST_LOG(logging::info_logger) << "Detected " << drops << " frame drops in 5s window, increasing buffer from "
                                    << buffer_count << " to " << buffer_count + 1;
    drop_times_.clear();
    gauge.reset_peak();
    last_buffer_change_ = now_ns;
    return buffer_count + 1;
  }

  if (drops == 0) {
    const std::int32_t peak = gauge.peak();
    if (static_cast<std::int64_t>(peak) >= static_cast<std::int64_t>(buffer_count)) {
      last_buffer_change_ = now_ns;
      return std::nullopt;
    }
    if (now_ns - last_buffer_change_ < kQuietPeriodNs || buffer_count <= kMinBuffers) {
      return std::nullopt;
    }
    BOOST_LOG(logging::info_logger) << "Sustained quiet period (30s) with peak occupancy " << peak << " \u2264 "
                                    << buffer_count - 1 << ", decreasing buffer from " << buffer_count << " to "
                                    << buffer_count - 1;
    gauge.reset_peak();
    last_buffer_change_ = now_ns;
    return buffer_count - 1;
  }

  last_buffer_change_ = now_ns;
  return std::nullopt;
}

}  // namespace capture_helper
