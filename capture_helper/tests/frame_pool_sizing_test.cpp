#include "capture_helper/frame_pool_sizing.h"

#include "ipc/testing/pipes_test_log.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;

// Times are in nanoseconds. The latest one used, 70 s, is 70,000,000,000 and needs more than 32
// bits.
constexpr std::int64_t kSecond = 1'000'000'000;

// A manager's bookkeeping started at t = 0, with its buffer count kept as the manager would.
class capture_helper_frame_pool_sizing : public ::testing::Test {
 protected:
  // The new count is stored so that the next check starts from it; an empty answer leaves the
  // count alone.
  std::optional<std::uint32_t> check_at(std::int64_t t) {
    auto next = _sizing.check(t, _buffers, _gauge);
    if (next) {
      _buffers = *next;
    }
    return next;
  }
  // One callback running, as during a real check.
  void callback_running() {
    // Leaving brings the current number back down, but the peak keeps the 1.
    _gauge.enter();
    _gauge.leave();
  }

  FramePoolSizing _sizing{0};
  InFlightGauge _gauge;
  std::uint32_t _buffers = 1;
  LogCapture _log;
};

// Growing empties the window. Otherwise the drop at 3 s would be the third within five seconds and
// add another buffer.
TEST_F(capture_helper_frame_pool_sizing, two_drops_within_five_seconds_add_a_buffer_at_the_next_check) {
  _sizing.record_drop(1 * kSecond);
  _sizing.record_drop(1 * kSecond + 10);
  EXPECT_EQ(_log.count("2|Frame drop detected (total drops in 5s window: 2)"), 1u);
  EXPECT_EQ(check_at(kSecond + 20), 2u);
  EXPECT_EQ(_log.count("2|Detected 2 frame drops in 5s window, increasing buffer from 1 to 2"), 1u);
  EXPECT_EQ(_sizing.drops_in_window(), 0u);

  // The window starts empty again: one more drop is not enough.
  _sizing.record_drop(3 * kSecond);
  EXPECT_EQ(check_at(3 * kSecond), std::nullopt);
  EXPECT_EQ(_buffers, 2u);
}

// At one nanosecond short of a second since the last check nothing is evaluated, though two drops
// are waiting. They are kept, and the check at exactly one second acts on them.
TEST_F(capture_helper_frame_pool_sizing, checks_run_at_most_once_a_second) {
  EXPECT_EQ(check_at(2 * kSecond), std::nullopt);
  _sizing.record_drop(2 * kSecond + 1);
  _sizing.record_drop(2 * kSecond + 2);
  EXPECT_EQ(check_at(3 * kSecond - 1), std::nullopt);
  EXPECT_EQ(check_at(3 * kSecond), 2u);
}

// The drops are 6 s apart, so the first has left the window when the second is counted: one
// remains, and two are needed.
TEST_F(capture_helper_frame_pool_sizing, drops_older_than_five_seconds_are_forgotten) {
  _sizing.record_drop(1 * kSecond);
  EXPECT_EQ(check_at(1 * kSecond), std::nullopt);
  _sizing.record_drop(7 * kSecond);
  EXPECT_EQ(check_at(7 * kSecond), std::nullopt);
  EXPECT_EQ(_sizing.drops_in_window(), 1u);
  EXPECT_EQ(_buffers, 1u);
}

TEST_F(capture_helper_frame_pool_sizing, four_buffers_never_grow_and_drops_restart_the_quiet_period) {
  _buffers = 4;
  _sizing.record_drop(1 * kSecond);
  _sizing.record_drop(1 * kSecond + 1);
  // Four is the ceiling. The check still notes the drops at 2 s, so the earliest decrease is at 2
  // + 30 = 32 s.
  EXPECT_EQ(check_at(2 * kSecond), std::nullopt);
  EXPECT_EQ(_buffers, 4u);
  callback_running();
  _gauge.reset_peak();
  _gauge.enter();  // peak 1 from here on
  _gauge.leave();
  // 30 s after the start but only 29 s after the drops were last seen: no decrease yet.
  EXPECT_EQ(check_at(31 * kSecond), std::nullopt);
  EXPECT_EQ(check_at(32 * kSecond), 3u);
}

// A buffer goes when the peak is at most the count less one: with two buffers, a peak of 1 is low
// enough. The decrease also clears the peak, so the next period is judged on its own callbacks.
TEST_F(capture_helper_frame_pool_sizing, a_quiet_period_with_low_peak_removes_a_buffer) {
  _buffers = 2;
  callback_running();
  EXPECT_EQ(check_at(29 * kSecond), std::nullopt);
  EXPECT_EQ(check_at(30 * kSecond), 1u);
  EXPECT_EQ(_log.count("2|Sustained quiet period (30s) with peak occupancy 1 \u2264 1, decreasing buffer from 2 to 1"),
            1u);
  EXPECT_EQ(_gauge.peak(), 0);
  // One buffer is the floor.
  callback_running();
  EXPECT_EQ(check_at(70 * kSecond), std::nullopt);
  EXPECT_EQ(_buffers, 1u);
}

TEST_F(capture_helper_frame_pool_sizing, a_peak_equal_to_the_count_restarts_the_quiet_period) {
  _buffers = 2;
  // Two callbacks overlap, so the peak is 2 and both buffers were needed. The check at 20 s
  // therefore starts the 30 s anew, and 20 + 30 = 50.
  _gauge.enter();
  _gauge.enter();
  _gauge.leave();
  _gauge.leave();
  EXPECT_EQ(check_at(20 * kSecond), std::nullopt);
  _gauge.reset_peak();
  callback_running();
  // Counted from the check at 20 s, not from the start.
  EXPECT_EQ(check_at(49 * kSecond), std::nullopt);
  EXPECT_EQ(check_at(50 * kSecond), 1u);
}

TEST(capture_helper_in_flight_gauge, concurrent_callbacks_never_lower_the_peak) {
  InFlightGauge gauge;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      gauge.enter();
      ++entered;
      while (!release.load()) {
        std::this_thread::yield();
      }
      gauge.leave();
    });
  }
  EXPECT_TRUE(win32::testing::wait_until([&] { return entered.load() == kThreads; }));
  EXPECT_EQ(gauge.current(), kThreads);
  release = true;
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(gauge.current(), 0);
  EXPECT_EQ(gauge.peak(), kThreads);
}

}  // namespace
}  // namespace capture_helper
