#pragma once

// The lock and wake-up of a queue that one thread fills and another drains (a pipe's received
// messages, the log sink's lines): every item passes through it once. On Windows they are the slim reader/writer lock
// and its condition variable, which stay in user space unless a thread must sleep; mingw's std::mutex and
// std::condition_variable go to kernel objects at every contended lock and every wake (under Wine, a round trip to
// wineserver each). Elsewhere they are the standard ones. No Windows header here: the libraries over it also build
// natively.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace win32 {

class QueueMutex {
 public:
  QueueMutex() = default;
  QueueMutex(const QueueMutex&) = delete;
  QueueMutex& operator=(const QueueMutex&) = delete;

  void lock();
  void unlock();
  bool try_lock();

 private:
  friend class QueueCondition;
#ifdef _WIN32
  void* slim_lock_ = nullptr;  // an SRWLOCK, whose initial value is all zero
#else
  std::mutex mutex_;
#endif
};

class QueueCondition {
 public:
  QueueCondition() = default;
  QueueCondition(const QueueCondition&) = delete;
  QueueCondition& operator=(const QueueCondition&) = delete;

  void notify_one();
  void notify_all();

  // As std::condition_variable::wait_for: `lock` is held on entry and on return; the result is
  // the predicate's value when the wait ends, by a wake-up or by the time-out.
  // Until the predicate holds; `lock` is held on entry and on return.
  template <typename Predicate>
  void wait(std::unique_lock<QueueMutex>& lock, Predicate ready) {
    while (!ready()) {
      wait_once(*lock.mutex());
    }
  }

  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::unique_lock<QueueMutex>& lock, std::chrono::duration<Rep, Period> timeout, Predicate ready) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return ready();
      }
      // Rounded up, so a wait never ends just short of the deadline and spins.
      wait_once(*lock.mutex(), std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    return true;
  }

 private:
  void wait_once(QueueMutex& mutex);
  void wait_once(QueueMutex& mutex, std::chrono::milliseconds timeout);

#ifdef _WIN32
  void* condition_ = nullptr;  // a CONDITION_VARIABLE, whose initial value is all zero
#else
  std::condition_variable condition_;
#endif
};

}  // namespace win32
