#pragma once

// A helper clock that moves only when something sleeps on it or a test advances it. With a timer
// tick, every sleep lasts a whole number of ticks, at least as long as asked, as on Windows.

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
    std::chrono::nanoseconds lasted = duration;
    if (timer_tick.count() > 0) {
      lasted = (lasted + timer_tick - std::chrono::nanoseconds(1)) / timer_tick * timer_tick;
    }
    _now_ns += lasted.count();
    if (on_sleep) {
      on_sleep();
    }
  }

  void advance(std::chrono::nanoseconds by) { _now_ns += by.count(); }

  [[nodiscard]] int sleeps() const { return _sleeps.load(); }
  [[nodiscard]] std::int64_t slept_ms() const { return _slept_ms.load(); }

  // Runs after every sleep, on the sleeping thread.
  std::function<void()> on_sleep;
  // Zero: a sleep lasts exactly as long as asked.
  std::chrono::nanoseconds timer_tick{0};

 private:
  std::atomic<std::int64_t> _now_ns{1'000'000'000};
  std::atomic<int> _sleeps{0};
  std::atomic<std::int64_t> _slept_ms{0};
};

}  // namespace capture_helper::testing
