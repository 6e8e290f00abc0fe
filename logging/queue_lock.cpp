/*
 * Backs the sink queue's lock and wake-up with slim reader/writer locks on Windows and standard
 * primitives elsewhere; wait_once makes a single sleep that may end without cause, so the wait
 * template rechecks its predicate.
 */
#include "logging/queue_lock.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace logging::detail {

#ifdef _WIN32

// The header keeps both objects as plain void* members, so the casts below hold only while the
// sizes match.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*),
              "both are one pointer, all zero when initialised");

namespace {

PSRWLOCK slim(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }
PCONDITION_VARIABLE condition(void*& storage) { return reinterpret_cast<PCONDITION_VARIABLE>(&storage); }

}  // namespace

void queue_lock::lock() { AcquireSRWLockExclusive(slim(slim_lock_)); }
void queue_lock::unlock() { ReleaseSRWLockExclusive(slim(slim_lock_)); }

void queue_signal::wait_once(queue_lock& lock) {
  SleepConditionVariableSRW(condition(condition_), slim(lock.slim_lock_), INFINITE, 0);
}
void queue_signal::notify_one() { WakeConditionVariable(condition(condition_)); }
void queue_signal::notify_all() { WakeAllConditionVariable(condition(condition_)); }

#else

void queue_lock::lock() { mutex_.lock(); }
void queue_lock::unlock() { mutex_.unlock(); }

void queue_signal::wait_once(queue_lock& lock) {
  // Adopts the mutex the caller already holds; release() then leaves it locked, as wait() promises
  // on return.
  std::unique_lock<std::mutex> held(lock.mutex_, std::adopt_lock);
  condition_.wait(held);
  held.release();
}
void queue_signal::notify_one() { condition_.notify_one(); }
void queue_signal::notify_all() { condition_.notify_all(); }

#endif

}  // namespace logging::detail
