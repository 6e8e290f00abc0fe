#pragma once

// The lock and the wake-up of the sink's queue. On Windows they are the slim reader/writer lock and
// its condition variable, which stay in user space until a thread must sleep (on Wine too), where
// mingw's std::mutex and std::condition_variable go to kernel objects at every contention and wake;
// elsewhere they are the standard ones. No Windows header here: the module also builds natively.

#include <condition_variable>
#include <mutex>

namespace logging::detail {

class queue_lock {
 public:
  queue_lock() = default;
  queue_lock(const queue_lock&) = delete;
  queue_lock& operator=(const queue_lock&) = delete;

  void lock();
  void unlock();

 private:
  friend class queue_signal;
#ifdef _WIN32
  void* slim_lock_ = nullptr;  // an SRWLOCK, initialised as SRWLOCK_INIT
#else
  std::mutex mutex_;
#endif
};

class queue_signal {
 public:
  queue_signal() = default;
  queue_signal(const queue_signal&) = delete;
  queue_signal& operator=(const queue_signal&) = delete;

  // `lock` is held on entry and on return.
  template <typename Predicate>
  void wait(std::unique_lock<queue_lock>& lock, Predicate ready) {
    while (!ready()) {
      wait_once(*lock.mutex());
    }
  }
  void notify_one();
  void notify_all();

 private:
  void wait_once(queue_lock& lock);

#ifdef _WIN32
  void* condition_ = nullptr;  // a CONDITION_VARIABLE, initialised as CONDITION_VARIABLE_INIT
#else
  std::condition_variable condition_;
#endif
};

}  // namespace logging::detail
