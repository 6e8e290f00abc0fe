#pragma once

// A helper clock that moves only when something sleeps on it or a test advances it.

#include "capture_helper/helper_clock.h"

#include <atomic>
#include <functional>

namespace capture_helper::testing {

class FakeHelperClock final : public HelperClock {
 public:
  [[nodiscard]] std::int64_t steady_now_ns() const override { return now_ns_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    ++sleeps_;
    slept_ms_ += duration.count();
    now_ns_ += std::chrono::nanoseconds(duration).count();
    if (on_sleep) {
      on_sleep();
    }
  }

  [[nodiscard]] int sleeps() const { return sleeps_.load(); }
  [[nodiscard]] std::int64_t slept_ms() const { return slept_ms_.load(); }

  // Runs after every sleep, on the sleeping thread.
  std::function<void()> on_sleep;

 private:
  std::atomic<std::int64_t> now_ns_{1'000'000'000};
  std::atomic<int> sleeps_{0};
  std::atomic<std::int64_t> slept_ms_{0};
};

}  // namespace capture_helper::testing
