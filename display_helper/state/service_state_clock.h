#pragma once

// The one place the display helper's threads take their time and their sleeps from, so tests
// can run the heartbeat, grace and back-off timers fast without changing a constant.

#include <chrono>
#include <cstdint>

namespace display_helper {

// Steady milliseconds: the monotonic clock's nanoseconds divided by 1,000,000 (truncating).
std::int64_t real_steady_ms();

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  [[nodiscard]] virtual std::int64_t steady_ms() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SteadyServiceClock final : public ServiceClock {
 public:
  [[nodiscard]] std::int64_t steady_ms() const override;
  void sleep_for(std::chrono::milliseconds duration) override;
};

}  // namespace display_helper
