/*
 * Supplies the lock operations and the single sleep that the header's wait and wait_for templates
 * loop over, once on Windows slim locks and once on the standard library. The caller locks the
 * QueueMutex and tests its predicate; wait_once gives the lock up while asleep and holds it again
 * on return. A wake-up carries no data, so the predicate must be tested again after each one.
 */
#include "win32/queue_wait.h"

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#endif

namespace win32 {

#ifdef _WIN32

// The casts below treat the header's void* members as these Windows types, which works only while
// the sizes match.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*),
              "both are one pointer, all zero when initialised");

namespace {

PSRWLOCK slim(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }
PCONDITION_VARIABLE condition(void*& storage) { return reinterpret_cast<PCONDITION_VARIABLE>(&storage); }

}  // namespace

void QueueMutex::lock() { AcquireSRWLockExclusive(slim(slim_lock_)); }
void QueueMutex::unlock() { ReleaseSRWLockExclusive(slim(slim_lock_)); }
bool QueueMutex::try_lock() { return TryAcquireSRWLockExclusive(slim(slim_lock_)) != FALSE; }

void QueueCondition::notify_one() { WakeConditionVariable(condition(condition_)); }
void QueueCondition::notify_all() { WakeAllConditionVariable(condition(condition_)); }

void QueueCondition::wait_once(QueueMutex& mutex) {
  // Flags of 0 retake the lock in exclusive mode, the mode unlock() releases.
  SleepConditionVariableSRW(condition(condition_), slim(mutex.slim_lock_), INFINITE, 0);
}

// The clamp stops a long timeout from turning into INFINITE or wrapping in a DWORD: 4294967296 ms
// would become 0, but is cut to 4294967294, and wait_for then sleeps again for the rest.
void QueueCondition::wait_once(QueueMutex& mutex, std::chrono::milliseconds timeout) {
  // A time-out or a spurious wake-up both return with the lock held; the caller's loop tells them apart.
  const auto ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1));
  SleepConditionVariableSRW(condition(condition_), slim(mutex.slim_lock_), ms, 0);
}

#else

void QueueMutex::lock() { mutex_.lock(); }
void QueueMutex::unlock() { mutex_.unlock(); }
bool QueueMutex::try_lock() { return mutex_.try_lock(); }

void QueueCondition::notify_one() { condition_.notify_one(); }
void QueueCondition::notify_all() { condition_.notify_all(); }

void QueueCondition::wait_once(QueueMutex& mutex) {
  std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
  condition_.wait(held);
  // The caller still owns the lock; without release() this destructor would unlock it too early.
  held.release();
}

void QueueCondition::wait_once(QueueMutex& mutex, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
  condition_.wait_for(held, timeout);
  held.release();
}

#endif

}  // namespace win32
