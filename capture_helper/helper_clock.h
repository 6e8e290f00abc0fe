#pragma once

// The one place from which the capture helper takes the time and its pauses, so tests can run its
// waits (configuration, host connection, monitor and capture-item retries, frame-pool quiet periods)
// on a simulated clock.

#include <chrono>
#include <cstdint>

namespace capture_helper {

class HelperClock {
 public:
  virtual ~HelperClock() = default;
  // Steady clock, nanoseconds since an arbitrary epoch.
  [[nodiscard]] virtual std::int64_t steady_now_ns() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;

 protected:
  HelperClock() = default;
  HelperClock(const HelperClock&) = default;
  HelperClock& operator=(const HelperClock&) = default;
};

HelperClock& system_helper_clock();

}  // namespace capture_helper
