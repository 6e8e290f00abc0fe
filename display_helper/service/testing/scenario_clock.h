#pragma once

// A clock for whole-service scenarios: time moves only when the test moves it, and then from one
// wake-up to the next, so the helper's threads see the same time and a scenario's minutes pass in
// milliseconds. After each step the clock waits (briefly, for real) until the threads it woke
// have gone back to sleep, so a step does not run ahead of the work it released. At the end it
// runs free: every sleep then moves the time itself, so the threads can finish.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include "display_helper/state/service_state_clock.h"

namespace display_helper::testing {

class ScenarioClock final : public ServiceClock {
 public:
  static constexpr std::chrono::milliseconds kSettleWait{50};

  [[nodiscard]] std::int64_t steady_ms() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::milliseconds duration) override {
    std::function<void(std::chrono::milliseconds)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = on_sleep_;
    }
    if (hook) {
      hook(duration);
    }
    std::unique_lock lock(mutex_);
    if (woken_in_step() == step_) {
      woken_in_step() = 0;
      --in_flight_;
      settled_.notify_all();
    }
    if (free_running_) {
      now_ += std::max<std::int64_t>(duration.count(), 0);
      return;
    }
    const auto deadline = now_ + std::max<std::int64_t>(duration.count(), 0);
    const auto entry = deadlines_.insert(deadline);
    changed_.wait(lock, [&] { return now_ >= deadline || free_running_; });
    deadlines_.erase(entry);
    woken_in_step() = step_;
  }

  // Moves the time to the earliest wake-up (at most to `limit_ms`), or on by `idle_step_ms` when
  // no thread sleeps, and waits for the woken threads to settle.
  void step(std::int64_t limit_ms, std::int64_t idle_step_ms = 10) {
    std::unique_lock lock(mutex_);
    const auto target = deadlines_.empty() ? now_ + idle_step_ms : *deadlines_.begin();
    now_ = std::max(now_, std::min(target, limit_ms));
    ++step_;
    in_flight_ = static_cast<int>(std::distance(deadlines_.begin(), deadlines_.upper_bound(now_)));
    changed_.notify_all();
    settled_.wait_for(lock, kSettleWait, [&] { return in_flight_ <= 0; });
  }

  // Moves the time on by exactly `duration`, waking every sleeper due on the way.
  void advance(std::chrono::milliseconds duration) {
    const auto until = steady_ms() + duration.count();
    while (steady_ms() < until) {
      step(until, until - steady_ms());
    }
  }

  // From now on every sleep moves the time itself and returns.
  void run_free() {
    std::lock_guard lock(mutex_);
    free_running_ = true;
    changed_.notify_all();
  }

  // Runs on the sleeping thread before each sleep (the test's way into the helper's waits).
  void on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }

 private:
  static std::uint64_t& woken_in_step() {
    thread_local std::uint64_t step = 0;
    return step;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::condition_variable settled_;
  std::int64_t now_{1'000'000};
  std::multiset<std::int64_t> deadlines_;
  std::uint64_t step_{1};
  int in_flight_{0};
  bool free_running_{false};
  std::function<void(std::chrono::milliseconds)> on_sleep_;
};

}  // namespace display_helper::testing
