#pragma once

// A helper clock that moves only when something sleeps on it or a test advances it. With a timer
// tick, every sleep lasts a whole number of ticks, at least as long as asked, as on Windows. A wait
// on a signal waits for what it stands for: it ends when its condition holds, or when the clock has
// been moved past its limit, never by spinning through simulated time.

#include "capture_helper/helper_clock.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

namespace capture_helper::testing {

class FakeHelperClock final : public HelperClock {
 public:
  // How long a wait may find neither its condition nor its limit before it counts as stalled and
  // returns: a test that went wrong then fails instead of hanging.
  static constexpr std::chrono::seconds kStallGuard{30};

  [[nodiscard]] std::int64_t steady_now_ns() const override { return _now_ns.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    ++_sleeps;
    _slept_ms += duration.count();
    std::chrono::nanoseconds lasted = duration;
    if (timer_tick.count() > 0) {
      lasted = (lasted + timer_tick - std::chrono::nanoseconds(1)) / timer_tick * timer_tick;
    }
    advance(lasted);
    if (on_sleep) {
      on_sleep();
    }
  }
  bool wait_for(ClockSignal& signal, std::chrono::milliseconds limit, const std::function<bool()>& done) override {
    ++_waits;
    const std::int64_t deadline = _now_ns.load() + std::chrono::nanoseconds(limit).count();
    enlist(signal);
    if (on_wait) {
      on_wait();
    }
    bool result = false;
    {
      std::unique_lock lock(signal.mutex);
      if (!signal.changed.wait_for(lock, kStallGuard, [&] { return done() || _now_ns.load() >= deadline; })) {
        ++_stalled_waits;
      }
      result = done();
    }
    delist(signal);
    return result;
  }

  // Moves the clock and wakes every wait, so one whose limit has now passed ends.
  void advance(std::chrono::nanoseconds by) {
    _now_ns += by.count();
    const std::lock_guard lock(_waiters_mutex);
    for (ClockSignal* signal : _waiters) {
      signal->notify();
    }
  }

  [[nodiscard]] int sleeps() const { return _sleeps.load(); }
  [[nodiscard]] std::int64_t slept_ms() const { return _slept_ms.load(); }
  [[nodiscard]] int waits() const { return _waits.load(); }
  [[nodiscard]] int stalled_waits() const { return _stalled_waits.load(); }
  [[nodiscard]] int waiting() const {
    const std::lock_guard lock(_waiters_mutex);
    return static_cast<int>(_waiters.size());
  }

  // Runs after every sleep, on the sleeping thread.
  std::function<void()> on_sleep;
  // Runs when a wait begins, on the waiting thread, before it blocks.
  std::function<void()> on_wait;
  // Zero: a sleep lasts exactly as long as asked.
  std::chrono::nanoseconds timer_tick{0};

 private:
  // The waiter holds no signal's mutex here, and `advance` takes them only inside this lock.
  void enlist(ClockSignal& signal) {
    const std::lock_guard lock(_waiters_mutex);
    _waiters.push_back(&signal);
  }
  void delist(ClockSignal& signal) {
    const std::lock_guard lock(_waiters_mutex);
    _waiters.erase(std::find(_waiters.begin(), _waiters.end(), &signal));
  }

  std::atomic<std::int64_t> _now_ns{1'000'000'000};
  std::atomic<int> _sleeps{0};
  std::atomic<std::int64_t> _slept_ms{0};
  std::atomic<int> _waits{0};
  std::atomic<int> _stalled_waits{0};
  mutable std::mutex _waiters_mutex;
  std::vector<ClockSignal*> _waiters;
};

}  // namespace capture_helper::testing
