#include "display_helper/state/restore_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <thread>
#include <vector>

namespace display_helper {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'000'000;

RestoreArming revert_on(std::uint64_t epoch) { return {epoch, 5000, "revert", true}; }

// A restore armed at kNow whose initial attempt has run and failed: the loop now waits.
class ArmedRestore : public ::testing::Test {
 protected:
  ArmedRestore() {
    const auto outcome = restore.arm(revert_on(3), kNow);
    generation = outcome.generation;
    restore.take_wake(generation);
  }

  RestoreState restore;
  std::uint64_t generation{0};
};

TEST(RestoreStateArming, AnIdleRestoreStartsAThreadOfANewGenerationOnce) {
  RestoreState restore;
  const auto first = restore.arm(revert_on(3), kNow);
  EXPECT_TRUE(first.start_thread);
  EXPECT_EQ(first.was, RestorePhase::idle);
  EXPECT_TRUE(first.grace_moved);
  EXPECT_EQ(restore.phase(), RestorePhase::running);
  EXPECT_EQ(restore.next_attempt_ms(), kNow + 5000);
  EXPECT_EQ(restore.armed_by(), 3u);
  EXPECT_TRUE(restore.requested());
  EXPECT_TRUE(restore.revert_requested_on(3));
  EXPECT_FALSE(restore.revert_requested_on(4));

  // Armed again while it runs: the same loop takes the new window, and the grace only moves later.
  const auto second = restore.arm({4, 5000, "disconnect", false}, kNow + 1000);
  EXPECT_FALSE(second.start_thread);
  EXPECT_EQ(second.generation, first.generation);
  EXPECT_EQ(second.was, RestorePhase::running);
  EXPECT_TRUE(second.grace_moved);
  EXPECT_EQ(restore.next_attempt_ms(), kNow + 6000);
  EXPECT_FALSE(restore.arm({4, 1000, "disconnect", false}, kNow + 2000).grace_moved);
  EXPECT_EQ(restore.next_attempt_ms(), kNow + 6000);
  EXPECT_EQ(restore.armed_by(), 4u);
  const auto plan = restore.plan_wait(first.generation, kNow + 2000);
  EXPECT_TRUE(plan.open);
  EXPECT_EQ(plan.kind, RestoreWindow::primary);
  EXPECT_EQ(plan.timeout_ms, kOpenWindowWaitMs);
}

TEST_F(ArmedRestore, ACancelEndsWhatTheOldGenerationMayDo) {
  EXPECT_EQ(restore.cancel(), RestorePhase::running);
  EXPECT_FALSE(restore.current(generation));
  EXPECT_EQ(restore.phase(), RestorePhase::idle);
  EXPECT_EQ(restore.armed_by(), 0u);
  EXPECT_EQ(restore.next_attempt_ms(), 0);
  EXPECT_FALSE(restore.begin_attempt(generation));
  EXPECT_FALSE(restore.take_wake(generation));
  EXPECT_EQ(restore.pause(generation), PauseOutcome::cancelled);
  EXPECT_FALSE(restore.finish(generation));
  // The cancel does not take back what was asked for: Apply and Disarm do.
  EXPECT_TRUE(restore.requested());

  // Armed again after a loop ended, the new loop's generation is not the old one's.
  const auto again = restore.arm(revert_on(5), kNow + 10);
  EXPECT_TRUE(again.start_thread);
  EXPECT_NE(again.generation, generation);
}

TEST_F(ArmedRestore, FinishingIsTheCurrentLoopsAndOnlyOnce) {
  EXPECT_TRUE(restore.finish(generation));
  EXPECT_EQ(restore.phase(), RestorePhase::idle);
  EXPECT_FALSE(restore.finish(generation));
  EXPECT_EQ(restore.take_event(kNow + 100), EventOutcome::ignored);
}

// Consecutive failures wait 1, 3, 5, 10, 15, 20, then 30 s for ever.
TEST_F(ArmedRestore, FailuresBackOffThroughTheSchedule) {
  std::vector<std::int64_t> delays;
  for (int failure = 0; failure < 9; ++failure) {
    ASSERT_TRUE(restore.begin_attempt(generation));
    EXPECT_EQ(restore.phase(), RestorePhase::attempting);
    const auto end = restore.end_attempt(generation, false, kNow);
    delays.push_back(end.delay_s);
    EXPECT_EQ(restore.next_attempt_ms(), kNow + end.delay_s * 1000);
  }
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 3, 5, 10, 15, 20, 30, 30, 30}));
  EXPECT_EQ(restore.phase(), RestorePhase::running);

  restore.reset_backoff(generation);
  EXPECT_EQ(restore.next_attempt_ms(), 0);
  EXPECT_EQ(restore.back_off(generation, kNow).delay_s, 1);
}

TEST_F(ArmedRestore, EventsOpenOrExtendAWindowAndResetTheBackOff) {
  restore.back_off(generation, kNow);
  // Within 500 ms of the arming's own event: debounced, but the back-off is reset.
  EXPECT_EQ(restore.take_event(kNow + 499), EventOutcome::debounced);
  EXPECT_EQ(restore.next_attempt_ms(), 0);
  EXPECT_FALSE(restore.take_wake(generation));

  // Early in the primary window an event leaves it as it is.
  EXPECT_EQ(restore.take_event(kNow + 1000), EventOutcome::accepted);
  EXPECT_TRUE(restore.take_wake(generation));
  EXPECT_EQ(restore.plan_wait(generation, kNow + 1000).kind, RestoreWindow::primary);

  // Less than 30 s of it left: the event window ends later and takes over.
  EXPECT_EQ(restore.take_event(kNow + 100'000), EventOutcome::accepted);
  const auto plan = restore.plan_wait(generation, kNow + 129'000);
  EXPECT_TRUE(plan.open);
  EXPECT_EQ(plan.kind, RestoreWindow::event);
  EXPECT_TRUE(restore.plan_wait(generation, kNow + 130'001).expired);
  const auto after = restore.plan_wait(generation, kNow + 130'002);
  EXPECT_FALSE(after.open || after.expired);
  EXPECT_EQ(after.timeout_ms, kIdleWaitMs);
}

// The attempt may have read the displays before the event's change: its failure is no answer to
// the event, so the event leaves a window and a wake-up for another attempt.
TEST_F(ArmedRestore, AnEventDuringAnAttemptLeadsToAnotherAttempt) {
  restore.back_off(generation, kNow);
  const std::int64_t late = kNow + kPrimaryWindowMs - 10;
  ASSERT_TRUE(restore.begin_attempt(generation));
  EXPECT_EQ(restore.take_event(late), EventOutcome::during_attempt);
  EXPECT_EQ(restore.take_event(late + 1), EventOutcome::debounced) << "reported once per attempt";
  EXPECT_EQ(restore.next_attempt_ms(), 0);
  // The attempt ends after the window it began in.
  const auto end = restore.end_attempt(generation, false, kNow + kPrimaryWindowMs + 100);
  EXPECT_EQ(end.delay_s, 1);
  EXPECT_TRUE(restore.take_wake(generation));
  const auto plan = restore.plan_wait(generation, kNow + kPrimaryWindowMs + 100);
  EXPECT_TRUE(plan.open);
  EXPECT_EQ(plan.kind, RestoreWindow::event);

  // The next attempt starts without an event of its own.
  ASSERT_TRUE(restore.begin_attempt(generation));
  restore.end_attempt(generation, false, kNow + kPrimaryWindowMs + 2000);
  EXPECT_FALSE(restore.take_wake(generation));
}

// The loop decides to pause under the same lock that events and armings take: whatever came
// after its last wait keeps it running.
struct PauseRow {
  const char* name;
  bool event_first;
  bool arm_first;
  PauseOutcome outcome;
};

class PauseDecision : public ArmedRestore, public ::testing::WithParamInterface<PauseRow> {};

TEST_P(PauseDecision, AWakeUpThatCameAsTheWindowPassedKeepsTheLoopRunning) {
  const auto& row = GetParam();
  const std::int64_t passed = kNow + kPrimaryWindowMs + 1;
  ASSERT_TRUE(restore.plan_wait(generation, passed).expired);
  if (row.event_first) {
    EXPECT_EQ(restore.take_event(passed + 1), EventOutcome::accepted);
  }
  if (row.arm_first) {
    EXPECT_FALSE(restore.arm(revert_on(3), passed + 1).start_thread);
  }
  EXPECT_EQ(restore.pause(generation), row.outcome);
  if (row.outcome == PauseOutcome::woken) {
    EXPECT_EQ(restore.phase(), RestorePhase::running);
    EXPECT_TRUE(restore.plan_wait(generation, passed + 2).open);
  } else {
    EXPECT_EQ(restore.phase(), RestorePhase::paused);
  }
}

INSTANTIATE_TEST_SUITE_P(Wakes, PauseDecision,
                         ::testing::Values(PauseRow{"Nothing", false, false, PauseOutcome::paused},
                                           PauseRow{"AnEvent", true, false, PauseOutcome::woken},
                                           PauseRow{"AnArming", false, true, PauseOutcome::woken}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ResumeRow {
  const char* name;
  int wake;  // 0: an event, 1: an arming, 2: a cancel, 3: a stop
  PausedWait outcome;
};

class PausedLoop : public ArmedRestore, public ::testing::WithParamInterface<ResumeRow> {};

// The paused loop waits on another thread while an event, an arming, a cancel or the service's
// stop comes; the wait ends with it, long before its bound.
TEST_P(PausedLoop, WakesForWhatEndsThePause) {
  const auto& row = GetParam();
  ASSERT_TRUE(restore.plan_wait(generation, kNow + kPrimaryWindowMs + 1).expired);
  ASSERT_EQ(restore.pause(generation), PauseOutcome::paused);
  std::stop_source stop;
  PausedWait outcome = PausedWait::still_paused;
  std::thread waiter([&] { outcome = restore.wait_while_paused(generation, stop.get_token(), 60s); });
  switch (row.wake) {
    case 0:
      EXPECT_EQ(restore.take_event(kNow + kPrimaryWindowMs + 10), EventOutcome::accepted);
      break;
    case 1:
      EXPECT_FALSE(restore.arm(revert_on(3), kNow + kPrimaryWindowMs + 10).start_thread);
      break;
    case 2:
      EXPECT_EQ(restore.cancel(), RestorePhase::paused);
      break;
    default:
      stop.request_stop();
      restore.interrupt();
      break;
  }
  const auto started = std::chrono::steady_clock::now();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(outcome, row.outcome);
}

INSTANTIATE_TEST_SUITE_P(Wakes, PausedLoop,
                         ::testing::Values(ResumeRow{"ByAnEvent", 0, PausedWait::resumed},
                                           ResumeRow{"ByAnArming", 1, PausedWait::resumed},
                                           ResumeRow{"ByACancel", 2, PausedWait::cancelled},
                                           ResumeRow{"ByTheServicesStop", 3, PausedWait::cancelled}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ArmedRestore, AWindowThatPassedDuringAnAttemptEndsUnlessAnArmingOpenedANewOne) {
  const std::int64_t passed = kNow + kPrimaryWindowMs + 1;
  ASSERT_TRUE(restore.begin_attempt(generation));
  restore.end_attempt(generation, false, passed);
  EXPECT_FALSE(restore.plan_wait(generation, passed).expired);

  restore.arm(revert_on(3), passed);
  ASSERT_TRUE(restore.take_wake(generation));
  const std::int64_t second_passed = passed + kPrimaryWindowMs + 1;
  ASSERT_TRUE(restore.begin_attempt(generation));
  restore.arm(revert_on(3), second_passed - 10);
  restore.end_attempt(generation, false, second_passed);
  EXPECT_TRUE(restore.plan_wait(generation, second_passed).open);
}

TEST(RestoreStateOwed, AStreamOwesFromItsFirstChangeUntilSettled) {
  RestoreState restore;
  EXPECT_FALSE(restore.owed());
  EXPECT_TRUE(restore.begin_stream_change());
  EXPECT_FALSE(restore.begin_stream_change());
  EXPECT_TRUE(restore.owed());
  EXPECT_FALSE(restore.owed_by_earlier_run());
  restore.settle();
  EXPECT_FALSE(restore.owed());
  EXPECT_TRUE(restore.begin_stream_change());

  restore.inherit();
  restore.arm(revert_on(2), kNow);
  restore.disarm();
  EXPECT_FALSE(restore.owed());
  EXPECT_FALSE(restore.requested());
  EXPECT_FALSE(restore.revert_requested_on(2));
}

}  // namespace
}  // namespace display_helper
