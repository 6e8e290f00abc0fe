/*
 * Checks that the exit code table has no duplicates, that the causes of a capture's end map to
 * codes listed in it, and that CaptureEndLatch keeps the first cause it is given. The latch is
 * tested on one thread and then with several racing to set it.
 */
#include "capture_helper/exit_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace capture_helper {
namespace {

// The host tells the causes apart by these codes alone: each must be its own, and none may be
// one that Windows gives a program that crashed or aborted.
TEST(capture_helper_exit_codes, every_cause_of_a_capture_s_end_has_a_code_of_its_own) {
  std::set<int> codes;
  std::set<std::string_view> names;
  for (const auto& row : kExitCodes) {
    // insert().second is false when the value was already there, so a repeated code or name fails
    // with the name of its row.
    EXPECT_TRUE(codes.insert(exit_status(row.code)).second) << row.name;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_FALSE(row.meaning.empty()) << row.name;
  }
  EXPECT_EQ(codes.count(3), 0u) << "abort() and an uncaught exception end a Windows program with 3";

  std::set<int> cause_codes;
  for (const CaptureEnd end :
       {CaptureEnd::device_lost, CaptureEnd::capture_item_closed, CaptureEnd::content_size_changed,
        CaptureEnd::keyed_mutex_abandoned, CaptureEnd::capture_failed}) {
    const int code = exit_status(exit_code_for(end));
    EXPECT_NE(code, exit_status(ExitCode::ok));
    EXPECT_NE(code, exit_status(ExitCode::failure)) << "a capture that ended is no set-up failure";
    EXPECT_EQ(codes.count(code), 1u) << "listed in the table";
    cause_codes.insert(code);
  }
  // Two causes that shared a code would leave fewer than five entries in the set.
  EXPECT_EQ(cause_codes.size(), 5u);
  EXPECT_EQ(exit_code_for(CaptureEnd::none), ExitCode::ok);
}

TEST(capture_helper_capture_end_latch, keeps_the_first_cause_and_tells_only_its_setter) {
  CaptureEndLatch latch;
  EXPECT_EQ(latch.get(), CaptureEnd::none);
  // none is the unset state, so setting it neither wins nor blocks the real cause that follows.
  EXPECT_FALSE(latch.set(CaptureEnd::none));
  EXPECT_TRUE(latch.set(CaptureEnd::content_size_changed));
  EXPECT_FALSE(latch.set(CaptureEnd::device_lost));
  EXPECT_FALSE(latch.set(CaptureEnd::content_size_changed));
  EXPECT_EQ(latch.get(), CaptureEnd::content_size_changed);
}

TEST(capture_helper_capture_end_latch, callbacks_racing_to_end_the_capture_log_it_once) {
  for (int round = 0; round < 50; ++round) {
    CaptureEndLatch latch;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // device_lost appears twice on purpose: two callbacks reporting the same cause must not both
    // count as the first.
    for (const CaptureEnd end : {CaptureEnd::device_lost, CaptureEnd::capture_item_closed,
                                 CaptureEnd::content_size_changed, CaptureEnd::device_lost}) {
      // The cause is captured by value because the loop variable is gone before the thread may
      // run.
      threads.emplace_back([&latch, &winners, end] { winners += latch.set(end) ? 1 : 0; });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_NE(latch.get(), CaptureEnd::none);
  }
}

}  // namespace
}  // namespace capture_helper
