#include "win32/queue_wait.h"

#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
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
  constexpr int waiter_count = 3;
  Queue queue;
  std::atomic<int> woken{0};
  // Set under the lock by each waiter's first look at the queue; the lock is released only inside
  // the wait, so once all are set (seen under the lock) every waiter sleeps on the condition.
  std::vector<bool> looked(waiter_count, false);
  std::vector<std::thread> waiters;
  for (int i = 0; i < waiter_count; ++i) {
    waiters.emplace_back([&, i] {
      std::unique_lock lock(queue.mutex);
      if (queue.condition.wait_for(lock, 20s, [&] {
            looked[static_cast<std::size_t>(i)] = true;
            return queue.items > 0;
          })) {
        --queue.items;
        ++woken;
      }
    });
  }
  ASSERT_TRUE(win32::testing::wait_until([&] {
    std::lock_guard held(queue.mutex);
    return std::all_of(looked.begin(), looked.end(), [](bool seen) { return seen; });
  }));
  {
    std::lock_guard held(queue.mutex);
    std::thread other([&] { EXPECT_FALSE(queue.mutex.try_lock()); });
    other.join();
  }
  const auto start = Clock::now();
  queue.put(waiter_count, true);
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken.load(), waiter_count);
  EXPECT_EQ(queue.items, 0);
  EXPECT_LT(Clock::now() - start, 10s);
}

// A timed wait answers what the predicate says when the wait ends, as std::condition_variable's
// does: an item that arrived while the waiter was deciding that its time had run out is taken, not
// reported as a time-out. The predicate here turns true on its n-th look after the deadline.
struct DeadlineCase {
  const char* name;
  int true_from_look;
  bool expected;
};

void PrintTo(const DeadlineCase& row, std::ostream* out) { *out << row.name; }

class queue_wait_at_the_deadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(queue_wait_at_the_deadline, answers_the_predicates_last_word) {
  constexpr auto timeout = 30ms;
  QueueMutex mutex;
  QueueCondition condition;
  std::unique_lock lock(mutex);
  const auto start = Clock::now();
  // Never later than the wait's own deadline, which it takes from the clock after this.
  const auto deadline = start + timeout;
  int looks_after_deadline = 0;
  bool last_answer = true;
  const bool result = condition.wait_for(lock, timeout, [&] {
    if (Clock::now() >= deadline) {
      ++looks_after_deadline;
    }
    last_answer = looks_after_deadline >= GetParam().true_from_look;
    return last_answer;
  });
  EXPECT_GE(Clock::now() - start, timeout);
  EXPECT_EQ(result, last_answer);
  EXPECT_EQ(result, GetParam().expected);
  EXPECT_TRUE(lock.owns_lock());
}

INSTANTIATE_TEST_SUITE_P(looks, queue_wait_at_the_deadline,
                         ::testing::Values(DeadlineCase{"first_look_after_the_deadline", 1, true},
                                           DeadlineCase{"second_look_after_the_deadline", 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace win32
