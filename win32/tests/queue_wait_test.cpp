/*
 * Exercises the lock and condition through a small counting queue shared between threads. put()
 * changes the count under the lock and then notifies, while take() waits for a positive count and
 * removes one. The time bounds are wide, so a slow machine passes but a lost wake-up does not.
 */
#include "win32/queue_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace win32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Queue {
  QueueMutex mutex;
  QueueCondition condition;
  int items = 0;

  void put(int count, bool all) {
    {
      std::lock_guard lock(mutex);
      items += count;
    }
    // The lock is already released here, so a woken thread need not block on it at once.
    if (all) {
      condition.notify_all();
    } else {
      condition.notify_one();
    }
  }
  bool take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The predicate runs with the lock held, and the lock stays held through the decrement, so two
    // takers cannot claim the same item.
    if (!condition.wait_for(lock, timeout, [&] { return items > 0; })) {
      return false;
    }
    --items;
    return true;
  }
};

TEST(queue_wait, a_notify_wakes_the_waiter_long_before_its_time_out) {
  Queue queue;
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    queue.put(1, false);
  });
  const auto start = Clock::now();
  EXPECT_TRUE(queue.take(10s));
  // This bound is what catches a missed notify: wait_for tests the predicate again at its
  // deadline, so take() would still return true after 10 s.
  EXPECT_LT(Clock::now() - start, 5s);
  producer.join();
}

TEST(queue_wait, a_wait_without_a_notify_ends_at_its_time_out_and_not_before) {
  Queue queue;
  const auto start = Clock::now();
  EXPECT_FALSE(queue.take(120ms));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 120ms);
  EXPECT_LT(waited, 5s);
  // The lock is held again on return: nobody else can have it.
  std::unique_lock lock(queue.mutex, std::defer_lock);
  EXPECT_TRUE(lock.try_lock());
}

TEST(queue_wait, a_ready_predicate_needs_no_wait) {
  Queue queue;
  queue.items = 1;
  const auto start = Clock::now();
  EXPECT_TRUE(queue.take(10s));
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(queue_wait, notify_all_wakes_every_waiter_and_the_lock_excludes) {
  Queue queue;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (queue.take(10s)) {
        ++woken;
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard held(queue.mutex);
    // The attempt needs a second thread, because try_lock on a std::mutex the calling thread
    // already holds is undefined.
    std::thread other([&] { EXPECT_FALSE(queue.mutex.try_lock()); });
    other.join();
  }
  const auto start = Clock::now();
  // Three items for three waiters leave 0. A waiter not yet asleep finds the count positive and
  // never waits, so the result does not depend on the 50 ms pause.
  queue.put(3, true);
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(queue.items, 0);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace win32
