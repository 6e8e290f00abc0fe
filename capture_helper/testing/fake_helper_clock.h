#pragma once

// A helper clock that moves only when something sleeps on it or a test advances it.

#include "capture_helper/helper_clock.h"

#include <atomic>
#include <functional>

namespace capture_helper::testing {

class FakeHelperClock final : public HelperClock {
 public:
  [[nodiscard]] std::int64_t steady_now_ns() const override { return _now_ns.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    ++_sleeps;
    _slept_ms += duration.count();
    _now_ns += std::chrono::nanoseconds(duration).count();
    if (on_sleep) {
      on_sleep();
    }
  }

  [[nodiscard]] int sleeps() const { return _sleeps.load(); }
  [[nodiscard]] std::int64_t slept_ms() const { return _slept_ms.load(); }

  // Runs after every sleep, on the sleeping thread.
  std::function<void()> on_sleep;

 private:
  std::atomic<std::int64_t> _now_ns{1'000'000'000};
  std::atomic<int> _sleeps{0};
  std::atomic<std::int64_t> _slept_ms{0};
};

}  // namespace capture_helper::testing
