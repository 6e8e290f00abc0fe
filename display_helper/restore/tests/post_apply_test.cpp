#include "display_helper/restore/post_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>

#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/state/service_state.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using testing::mode;
using ::testing::Return;
using win32::testing::wait_until;

class PostApply : public testing::RestoreFixture {
 protected:
  // The last applied configuration is what the worker holds the screen against; the two-display
  // scene already satisfies it, so a test has to alter the scene to provoke a re-apply.
  PostApply() {
    two_extended_displays();
    platform = recording_platform();
    velkor::SingleDisplayConfiguration config;
    config.device_id = "{a}";
    config.resolution = velkor::Resolution{1920, 1080};
    state->set_last_applied_config(config);
  }

  // Runs synchronously with a token nobody signals, so the worker returns by itself once its
  // delays are used up or it decides to quit.
  void run_worker(const std::vector<std::chrono::milliseconds>& delays) {
    std::stop_source source;
    delayed_reapply_worker(source.get_token(), *state, platform, delays);
  }

  void run_task(const PostApplyRequest& request) {
    std::stop_source source;
    post_apply_task(source.get_token(), *state, platform, request);
  }

  HelperPlatform platform;
};

TEST_F(PostApply, HoldingConfigurationIsCheckedTwicePerDelayAndNeverReapplied) {
  EXPECT_CALL(*manager, applySettings(_)).Times(0);
  // Three delays with two mode reads each, one before and one after the stability wait, make six.
  EXPECT_CALL(*display, getCurrentDisplayModes(_)).Times(6);
  run_worker({750ms, 2500ms, 5500ms});
  EXPECT_EQ(log.count("2|Delayed re-apply attempt after activation 213Q902"), 0u);
}

TEST_F(PostApply, ModeUndoneAfterOneSecondIsReappliedAtTheSecondCheck) {
  const auto start = clock->steady_ms();
  // The comparison is exact, so some sleep must land on 1050 ms. If the worker's sleep steps
  // change and skip that value, the mode is never undone and the expected re-apply does not
  // happen.
  clock->on_sleep = [&] {
    // After the first check's stability wait, before the second check.
    if (clock->steady_ms() - start == 1050) {
      scene.modes["{a}"] = mode(1024, 768, 60, 1);
    }
  };
  std::vector<std::int64_t> applied_at;
  EXPECT_CALL(*manager, applySettings(_)).WillOnce([&](const velkor::SingleDisplayConfiguration&) {
    applied_at.push_back(clock->steady_ms() - start);
    // Puts the wanted mode back as a real apply would, so the third check finds it holding; a
    // second applySettings call would break WillOnce.
    scene.modes["{a}"] = mode(1920, 1080, 60, 1);
    return velkor::ApplySettingsResult::Ok;
  });
  run_worker({750ms, 2500ms, 5500ms});
  ASSERT_EQ(applied_at.size(), 1u);
  // First check at 750 ms and its 250 ms stability wait pass; the second check comes at 3500 ms.
  EXPECT_EQ(applied_at[0], 3500);
  EXPECT_EQ(log.count("2|Delayed re-apply attempt after activation 213Q902"), 1u);
  EXPECT_EQ(log.count("2|ApplySettings result: 0"), 1u);
  EXPECT_EQ(calls.refresh_shell.load(), 1);
}

// The user's restore starts while the worker makes sure the configuration holds, and changes the
// display: the stream's configuration must not be applied over it.
TEST_F(PostApply, RestoreOwedDuringTheStabilityWaitEndsTheWorkerWithoutAReapply) {
  const auto start = clock->steady_ms();
  clock->on_sleep = [&] {
    // The first slice of the 250 ms stability wait after the check at 750 ms.
    if (clock->steady_ms() - start == 800) {
      state->restore.arm({}, clock->steady_ms());
      scene.modes["{a}"] = mode(1024, 768, 60, 1);
    }
  };
  EXPECT_CALL(*manager, applySettings(_)).Times(0);
  std::stop_source source;
  EXPECT_FALSE(delayed_reapply_worker(source.get_token(), *state, platform, {750ms, 2500ms}));
  EXPECT_EQ(log.count("2|Delayed re-apply attempt after activation 213Q902"), 0u);
  EXPECT_EQ(clock->steady_ms() - start, 1000);
}

TEST_F(PostApply, PendingRestoreEndsTheWorkerBeforeAnyCheck) {
  state->restore.arm({}, clock->steady_ms());
  EXPECT_CALL(*display, getCurrentDisplayModes(_)).Times(0);
  EXPECT_CALL(*manager, applySettings(_)).Times(0);
  run_worker({250ms, 750ms});
}

TEST_F(PostApply, StopRequestEndsTheWorkerWithinASlice) {
  std::stop_source source;
  int sleeps = 0;
  // The stop arrives during the third sleep and no fourth may follow, which shows that the 750 ms
  // delay is slept in short slices with the token checked between them.
  clock->on_sleep = [&] {
    if (++sleeps == 3) {
      source.request_stop();
    }
  };
  EXPECT_CALL(*display, getCurrentDisplayModes(_)).Times(0);
  delayed_reapply_worker(source.get_token(), *state, platform, {750ms});
  EXPECT_EQ(sleeps, 3);
}

TEST_F(PostApply, EmptyDeviceIdsMoveNothingAndReportTrue) {
  EXPECT_CALL(*display, moveDisplayToOrigin(_, _)).Times(0);
  PostApplyRequest request;
  // Entries without an id are skipped and do not count as failures, so the result stays true, and
  // the shell is still refreshed.
  request.monitor_positions = {{"", {0, 0}}, {"", {1920, 0}}};
  run_task(request);
  EXPECT_EQ(log.count("2|Display helper: monitor position overrides applied result=true"), 1u);
  EXPECT_EQ(calls.refresh_shell.load(), 1);
}

TEST_F(PostApply, EveryMoveIsTriedAfterAFailure) {
  ::testing::InSequence order;
  // Moves follow the request order, not the id order. A false return and an exception both turn
  // the overall result false, yet {c} is still tried and its success does not turn it back.
  EXPECT_CALL(*display, moveDisplayToOrigin("{b}", _)).WillOnce(Return(false));
  EXPECT_CALL(*display, moveDisplayToOrigin("{a}", _)).WillOnce(::testing::Throw(std::runtime_error("driver")));
  EXPECT_CALL(*display, moveDisplayToOrigin("{c}", _)).WillOnce(Return(true));
  PostApplyRequest request;
  request.monitor_positions = {{"{b}", {-1920, 0}}, {"{a}", {0, 0}}, {"{c}", {0, 1080}}};
  request.virtual_layout = "side-by-side";
  run_task(request);
  EXPECT_EQ(log.count("2|Display helper: requested virtual display layout=side-by-side"), 1u);
  EXPECT_EQ(log.count("2|Display helper: monitor position overrides applied result=false"), 1u);
}

TEST_F(PostApply, NewConnectionEndsTheTaskBeforeAnyMove) {
  // The shell refresh runs before the moves, so bumping the epoch here imitates a client
  // connecting while the task is under way. The task must notice and leave without moving anything
  // or logging a result.
  platform.refresh_shell = [this] { ++state->connection_epoch; };
  EXPECT_CALL(*display, moveDisplayToOrigin(_, _)).Times(0);
  PostApplyRequest request;
  request.monitor_positions = {{"{a}", {0, 0}}};
  run_task(request);
  EXPECT_EQ(log.count("2|Display helper: monitor position overrides applied"), 0u);
}

TEST_F(PostApply, StackThatFailedCountsMovesAsFailed) {
  // Unlike an empty id, a named monitor that cannot be moved because the stack is unavailable
  // makes the result false.
  build_state(false);
  PostApplyRequest request;
  request.monitor_positions = {{"{a}", {0, 0}}};
  run_task(request);
  EXPECT_EQ(log.count("2|Display helper: monitor position overrides applied result=false"), 1u);
}

// A wait needs both settle_first and a label; waited_ms is the exact time expected on the fake
// clock.
struct SettleCase {
  const char* name;
  bool settle_first;
  std::optional<std::string> label;
  bool empty_scene;
  std::int64_t waited_ms;
};

class SettleWait : public PostApply, public ::testing::WithParamInterface<SettleCase> {};

TEST_P(SettleWait, WaitsOnlyWhenAskedAndAtMostSixHundredMs) {
  if (GetParam().empty_scene) {
    // With no displays in the scene, captures come back empty and never count as settled, so the
    // wait runs to its limit.
    scene = {};
  }
  PostApplyRequest request;
  request.settle_first = GetParam().settle_first;
  request.settle_label = GetParam().label;
  // The request asks for no moves, follow-up delays or HDR toggle, so the elapsed time is the
  // settle wait alone.
  const auto start = clock->steady_ms();
  run_task(request);
  EXPECT_EQ(clock->steady_ms() - start, GetParam().waited_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, SettleWait,
                         ::testing::Values(SettleCase{"EmptyCapturesLastTheFullWait", true, "x", true, 600},
                                           SettleCase{"StableStateSettlesAfterOnePoll", true, "x", false, 75},
                                           SettleCase{"NoLabelNoWait", true, std::nullopt, false, 0},
                                           SettleCase{"NotAskedNoWait", false, "x", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PostApply, ScheduledTaskStartsTheDelayedReapplyWithItsDelays) {
  std::atomic<int> reads{0};
  EXPECT_CALL(*display, getCurrentDisplayModes(_)).Times(2).WillRepeatedly([&](const velkor::DeviceIdSet&) {
    ++reads;
    return scene.modes;
  });
  PostApplyRequest request;
  request.follow_up_delays = {750ms};
  schedule_post_apply_tasks(*state, platform, request);
  EXPECT_TRUE(wait_until([&] { return reads.load() == 2; }));
  join_post_apply(*state);
  EXPECT_EQ(log.count("1|Join completed for post-apply after "), 1u);
  state->stop_delayed_reapply();
  EXPECT_EQ(log.count("2|Delayed re-apply attempt"), 0u);
}

TEST_F(PostApply, HdrToggleRunsTheBlankWorkaroundOnce) {
  scene.hdr = {{"{a}", velkor::HdrState::Enabled}, {"{b}", velkor::HdrState::Disabled}};
  EXPECT_CALL(*display, setHdrStates(_)).Times(2).WillRepeatedly(Return(true));
  PostApplyRequest request;
  request.hdr_toggle = true;
  run_task(request);
  // The workaround runs on its own thread. Joining it lets both setHdrStates calls finish before
  // the mock is verified, and the assertion guards the join, which throws on a thread that was
  // never started.
  ASSERT_TRUE(state->hdr_blank_thread.joinable());
  state->hdr_blank_thread.join();
}

}  // namespace
}  // namespace display_helper
