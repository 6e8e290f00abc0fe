#pragma once

// The one place from which the capture helper takes the time and its pauses, so tests can run its
// waits (configuration, host connection, monitor and capture-item retries, frame-pool quiet periods,
// the shutdown's wait for frame callbacks) on a simulated clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace capture_helper {

// What a wait on a HelperClock sleeps on. Whoever changes what the waiter tests calls `notify`
// afterwards; passing through the mutex first keeps a waiter that has just tested from missing it.
struct ClockSignal {
  std::mutex mutex;
  std::condition_variable changed;

  void notify() {
    { const std::lock_guard lock(mutex); }
    changed.notify_all();
  }
};

class HelperClock {
 public:
  virtual ~HelperClock() = default;
  // Steady clock, nanoseconds since an arbitrary epoch.
  [[nodiscard]] virtual std::int64_t steady_now_ns() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  // Sleeps on `signal` until `done` holds (true) or `limit` has passed (false). `done` is tested
  // with the signal's mutex held.
  virtual bool wait_for(ClockSignal& signal, std::chrono::milliseconds limit, const std::function<bool()>& done) = 0;

 protected:
  HelperClock() = default;
  HelperClock(const HelperClock&) = default;
  HelperClock& operator=(const HelperClock&) = default;
};

HelperClock& system_helper_clock();

}  // namespace capture_helper
