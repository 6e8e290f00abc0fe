// Scenarios of the whole helper on the simulated display machine around the end of a restore: a
// TV that comes back right after one of the helper's own changes or during an attempt, a
// confirmed restore that ends the helper at once although it is waiting for a host, and polling
// that paused being woken.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "display_helper/service/tests/scenario_support.h"
#include "logging/testing/log_line_hook.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ServiceScenario;

// The user's TV (display 0) is in standby while a restore is owed: the driver puts back every
// configuration applied meanwhile, so every attempt fails. After the primary window only events
// start attempts; something outside wakes polling (the TV starting up), its attempt fails again,
// and right after that attempt's own changes the TV is fully on and arrives as a monitor again.
TEST_F(ServiceScenario, TvArrivingRightAfterTheHelpersOwnChangeIsRestored) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(10s);
  std::atomic<bool> tv_in_standby{true};
  layer->before_set = [this, &tv_in_standby](UINT32 flags) {
    if (tv_in_standby && (flags & SDC_APPLY) != 0) {
      machine->revertNextApplyAfterReads(1);
    }
  };
  host.vanish();
  // Past the primary window: attempts now start on events alone.
  ASSERT_TRUE(run_until([this] {
    return log.count("2|Restore polling: primary window exhausted") == 1 ||
           log.count("2|Restore polling: waiting for event-driven topology changes.") == 1;
  })) << log.text();

  const auto failures = log.count("2|Restore polling: scheduling next attempt in ");
  pump_event("wm_displaychange");
  ASSERT_TRUE(run_until([&] { return log.count("2|Restore polling: scheduling next attempt in ") > failures; }));
  tv_in_standby = false;
  ASSERT_TRUE(state->display_change_is_own()) << "the arrival must come within the echo of the attempt";
  pump_event("wm_devicechange");
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); }, 5min)) << log.text();
  EXPECT_EQ(screen(), users_layout);
}

// The host is gone for good; the helper restores while it waits for a new host in its usual
// 15 s waits, and ends within a second of the confirmation.
TEST_F(ServiceScenario, ConfirmedRestoreEndsTheHelperWithinASecond) {
  const auto users_layout = screen();
  serve(15'000);
  ASSERT_TRUE(connect_host());
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(10s);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return !running.load(); })) << log.text();
  const auto confirmed = std::chrono::steady_clock::now();
  EXPECT_EQ(log.count("2|Restore confirmed"), 1u);
  // Only real time passes now: nothing the main thread waits for runs on the scenario clock.
  win32::testing::wait_until([this] { return loop_ended.load(); }, 30s);
  EXPECT_LT(std::chrono::steady_clock::now() - confirmed, 1s);
  EXPECT_TRUE(loop_ended.load());
  EXPECT_EQ(screen(), users_layout);
}

// ---- A TV that arrives during an attempt ----

// Display 0 (the user's TV) is unplugged while the stream on display 1 runs. The attempt that
// starts after the primary window's last back-off has read the displays, and the TV arrives as it
// ends (while it logs its last skip): the attempt fails without it, and the TV's arrival leads to
// another attempt.
TEST_F(ServiceScenario, TvArrivingDuringTheAttemptAtTheEndOfTheWindowIsRestored) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(10s);
  {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    machine->unplug(0);
  }
  std::atomic<std::int64_t> window_end{0};
  const logging::testing::log_line_hook tv_arrives("Golden snapshot skipped (missing devices)", [&] {
    if (window_end == 0 || clock->steady_ms() <= window_end) {
      return false;
    }
    {
      const auto use = state->use_display_stack(ServiceState::StackAccess::change);
      machine->plug(0);
    }
    pump_event("wm_devicechange");
    return true;
  });
  host.vanish();
  ASSERT_TRUE(run_until([this] { return state->restore.polling(); })) << log.text();
  window_end = clock->steady_ms() + kPrimaryWindowMs;
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); }, 5min)) << log.text();
  EXPECT_TRUE(tv_arrives.ran());
  EXPECT_EQ(screen(), users_layout) << log.text();
}

// ---- Polling that paused after its window, woken again ----

enum class Wake { display_event, revert, host_lost };

struct WakeRow {
  const char* name;
  Wake wake;
};

class PausedPolling : public ServiceScenario, public ::testing::WithParamInterface<WakeRow> {
 protected:
  void set_display_0(bool plugged) {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    if (plugged) {
      machine->plug(0);
    } else {
      machine->unplug(0);
    }
  }
};

// Display 0 is unplugged while the stream on display 1 runs: every attempt of the Revert's
// restore fails, through the primary window and an event's window, until polling pauses. What wakes it must leave the
// restore heard: display 0 plugged back later brings the user's layout back.
TEST_P(PausedPolling, WokenPollingStillHearsTheDisplayComeBack) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(10s);
  set_display_0(false);
  ASSERT_TRUE(command(MessageType::Revert));
  ASSERT_TRUE(run_until([this] {
    return log.count("2|Restore polling: waiting for event-driven topology changes.") == 1;
  })) << log.text();
  // An event with display 0 still away: its window passes without a restore, and polling pauses.
  pump_event("wm_displaychange");
  ASSERT_TRUE(run_until([this] {
    return log.count("2|Restore polling: event window exhausted; pausing attempts until next event.") == 1;
  })) << log.text();
  const auto attempts_before = log.count("2|current snapshot skipped (missing devices)");

  switch (GetParam().wake) {
    case Wake::display_event:
      pump_event("wm_devicechange");
      break;
    case Wake::revert:
      ASSERT_TRUE(command(MessageType::Revert));
      break;
    case Wake::host_lost:
      host.vanish();
      break;
  }
  ASSERT_TRUE(run_until([&] { return log.count("2|current snapshot skipped (missing devices)") > attempts_before; }))
      << log.text();
  // Long past any window the wake-up opened: polling has paused again, or waits.
  clock->advance(10min);
  EXPECT_FALSE(loop_ended.load());

  set_display_0(true);
  pump_event("wm_devicechange");
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Wakes, PausedPolling,
                         ::testing::Values(WakeRow{"ByADisplayEvent", Wake::display_event},
                                           WakeRow{"ByARevert", Wake::revert},
                                           WakeRow{"ByTheHostLost", Wake::host_lost}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
