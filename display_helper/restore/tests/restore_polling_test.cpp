#include "display_helper/restore/restore_polling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/state/service_state.h"
#include "logging/testing/log_line_hook.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using win32::testing::wait_until;

// Restore polling with the attempt replaced by a script: each attempt records when it ran.
class RestorePolling : public testing::RestoreFixture {
 protected:
  RestorePolling() {
    platform = recording_platform();
    platform.attempt_restore = [this](ServiceState&, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
      std::lock_guard lock(attempts_mutex);
      attempt_times.push_back(clock->steady_ms());
      return succeed_at_attempt != 0 && static_cast<int>(attempt_times.size()) >= succeed_at_attempt;
    };
    testing::write_file(state->golden_snapshot_path, testing::servable_snapshot_text());
  }

  // What Revert, a lost host or restore mode do, here without a grace unless one is asked for.
  void start(std::uint64_t epoch = 0, std::int64_t grace_ms = 0) {
    arm_restore(*state, platform, RestoreArming{epoch, grace_ms, "disconnect", false});
  }

  std::function<void(const char*)> pump() {
    std::lock_guard lock(pump_mutex);
    return pump_callback;
  }

  // Delivers a display event on the polling thread the first time the loop sleeps at or after
  // `at_ms` (on the free-running clock); the event's time is kept in event_ms.
  void event_when_the_loop_sleeps_at(std::int64_t at_ms, const char* reason) {
    clock->on_sleep = [this, at_ms, reason] {
      if (event_ms == 0 && clock->steady_ms() >= at_ms) {
        event_ms = clock->steady_ms();
        on_display_event(*state, reason);
      }
    };
  }

  std::vector<std::int64_t> attempt_offsets(std::int64_t origin) {
    std::lock_guard lock(attempts_mutex);
    std::vector<std::int64_t> result;
    for (const auto at : attempt_times) {
      result.push_back(at - origin);
    }
    return result;
  }

  std::size_t attempts() {
    std::lock_guard lock(attempts_mutex);
    return attempt_times.size();
  }

  bool loop_ended() {
    return wait_until([this] { return !state->restore.polling(); });
  }
  bool paused() {
    return wait_until([this] { return state->restore.phase() == RestorePhase::paused; });
  }

  HelperPlatform platform;
  std::mutex attempts_mutex;
  std::vector<std::int64_t> attempt_times;
  int succeed_at_attempt{0};
  std::atomic<std::int64_t> event_ms{0};
};

TEST_F(RestorePolling, FailuresBackOffThroughTheScheduleAcrossThePrimaryWindow) {
  const auto origin = clock->steady_ms();
  start();
  ASSERT_TRUE(
      wait_until([&] { return log.count("2|Restore polling: waiting for event-driven topology changes.") >= 1; }));
  join_restore_poll(*state, platform, "a host connected");
  // 0 s, then 1, 3, 5, 10, 15, 20, 30, 30 s apart; the last attempt starts inside the window's
  // final back-off and nothing follows it without an event.
  EXPECT_EQ(attempt_offsets(origin),
            (std::vector<std::int64_t>{0, 1000, 4000, 9000, 19000, 34000, 54000, 84000, 114000, 144000}));
  EXPECT_EQ(log.count("2|Restore polling: scheduling next attempt in 30s."), 4u);
  EXPECT_EQ(log.count("1|Join completed for restore-poll after "), 1u);
  EXPECT_FALSE(state->restore.polling());
  EXPECT_EQ(calls.pump_starts.load(), 1);
  EXPECT_TRUE(running);
}

// In an open window the loop looks for events every 500 ms; once the window has passed it waits
// 3000 ms more and pauses: 30 s + 500 ms + 3000 ms after an event window opened (here once the
// primary window and its last back-off are over).
TEST_F(RestorePolling, EventWindowIsWatchedEveryHalfSecondAndPausesThreeSecondsAfterItPassed) {
  const auto origin = clock->steady_ms();
  event_when_the_loop_sleeps_at(origin + 150'000, "wm_devicechange");
  start();
  ASSERT_TRUE(paused());
  ASSERT_NE(event_ms.load(), 0);
  EXPECT_EQ(clock->steady_ms() - event_ms.load(), 33'500);
  const auto offsets = attempt_offsets(event_ms.load());
  EXPECT_EQ(offsets.back(), 0) << "the event's own attempt, and none after it";
  EXPECT_EQ(log.count("2|Restore polling: event window exhausted; pausing attempts until next event."), 1u);
}

TEST_F(RestorePolling, GraceArmedWithTheRestoreDelaysTheFirstAttempt) {
  state->connection_epoch = 1;
  const auto origin = clock->steady_ms();
  succeed_at_attempt = 1;
  start(1, 5000);
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(attempt_offsets(origin), std::vector<std::int64_t>{5000});
  EXPECT_EQ(log.count("1|Restore grace armed for 5000ms (disconnect)"), 1u);
  EXPECT_EQ(log.count("2|Restore confirmed (initial attempt); exiting helper."), 1u);
  EXPECT_FALSE(running);
}

TEST_F(RestorePolling, ConfirmedRestoreCleansUpAndEndsTheHelper) {
  state->restore.begin_stream_change();
  succeed_at_attempt = 2;
  start();
  ASSERT_TRUE(wait_until([&] { return !running.load(); }));
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(log.count("2|Restore confirmed; exiting helper."), 1u);
  EXPECT_EQ(calls.refresh_shell.load(), 1);
  EXPECT_EQ(calls.delete_tasks.load(), 1);
  EXPECT_EQ(calls.pump_stops.load(), 1);
  EXPECT_FALSE(state->restore.polling());
  EXPECT_FALSE(state->restore.requested());
  EXPECT_FALSE(state->restore.owed());
}

// An attempt that fails with something that is no exception of the standard library is said as
// such and counted as a failed attempt: the back-off goes on.
TEST_F(RestorePolling, AnAttemptFailingWithAnUnknownErrorIsLoggedAndCountsAsFailed) {
  platform.attempt_restore = [this](ServiceState&, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
    std::size_t made = 0;
    {
      std::lock_guard lock(attempts_mutex);
      attempt_times.push_back(clock->steady_ms());
      made = attempt_times.size();
    }
    if (made == 1) {
      throw 42;
    }
    return true;
  };
  start();
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(log.count("3|Restore polling: attempt failed with an unknown error; counted as a failed attempt."), 1u)
      << log.text();
  EXPECT_EQ(log.count("2|Restore polling: scheduling next attempt in 1s."), 1u);
}

TEST_F(RestorePolling, NewerConnectionKeepsTheHelperRunning) {
  state->connection_epoch = 2;
  succeed_at_attempt = 1;
  start(1);
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(log.count("2|Restore confirmed (initial attempt); keeping helper alive for newer connection."), 1u);
  EXPECT_TRUE(running);
  EXPECT_EQ(calls.delete_tasks.load(), 1);
}

// No file, or only files that can never serve: nothing to wait for.
struct NothingCase {
  const char* name;
  const char* golden;  // null: no golden file
  const char* line;
};

class NothingToRestore : public RestorePolling, public ::testing::WithParamInterface<NothingCase> {};

TEST_P(NothingToRestore, EndsTheHelperAtOnce) {
  std::filesystem::remove(state->golden_snapshot_path);
  if (GetParam().golden != nullptr) {
    testing::write_file(state->golden_snapshot_path, GetParam().golden);
  }
  start();
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(log.count(std::string("2|") + GetParam().line), 1u) << log.text();
  EXPECT_FALSE(running);
  EXPECT_EQ(attempts(), 0u);
  EXPECT_EQ(calls.pump_stops.load(), 1);
  if (GetParam().golden != nullptr) {
    EXPECT_EQ(testing::read_file(state->golden_snapshot_path), GetParam().golden);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, NothingToRestore,
    ::testing::Values(NothingCase{"NoFile", nullptr,
                                  "Restore polling: no session/previous or golden snapshot present; exiting helper."},
                      NothingCase{"NoDisplayNamed", "{}",
                                  "Restore polling: no snapshot left that could ever serve; exiting helper."},
                      NothingCase{"TextThatDoesNotRead", R"({ "topology": [["{a}"]], "modes": { "{a}": { "w": x } } })",
                                  "Restore polling: no snapshot left that could ever serve; exiting helper."}),
    [](const auto& info) { return std::string(info.param.name); });

// A snapshot that an attempt finds it can never serve (the host changed the exclusions, say) ends
// the loop then, not after the window.
TEST_F(RestorePolling, TheLastSnapshotTurningUnservableEndsTheHelperAfterTheAttempt) {
  platform.attempt_restore = [this](ServiceState&, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
    std::lock_guard lock(attempts_mutex);
    attempt_times.push_back(clock->steady_ms());
    testing::write_file(state->golden_snapshot_path, "{}");
    return false;
  };
  start();
  ASSERT_TRUE(loop_ended());
  EXPECT_EQ(log.count("2|Restore polling: no snapshot left that could ever serve; exiting helper."), 1u);
  EXPECT_EQ(log.count("2|Restore polling: scheduling next attempt"), 0u);
  EXPECT_FALSE(running);
  EXPECT_EQ(attempts(), 1u);
}

TEST_F(RestorePolling, EventWindowPausesAndTheNextEventStartsAgain) {
  event_when_the_loop_sleeps_at(clock->steady_ms() + 150'000, "wm_devicechange");
  start();
  ASSERT_TRUE(paused());
  EXPECT_EQ(log.count("2|Restore polling: event window exhausted"), 1u);
  const auto attempts_then = attempts();
  EXPECT_EQ(calls.pump_stops.load(), 0);

  succeed_at_attempt = static_cast<int>(attempts_then) + 1;
  const auto callback = pump();
  ASSERT_TRUE(callback);
  callback("power_monitor_on");
  ASSERT_TRUE(wait_until([&] { return !running.load(); }));
  EXPECT_EQ(attempts(), attempts_then + 1);
  EXPECT_EQ(calls.pump_starts.load(), 1);
  EXPECT_EQ(calls.pump_stops.load(), 1);
}

TEST_F(RestorePolling, JoinCancelsARunningLoopQuickly) {
  start(4);
  ASSERT_TRUE(wait_until([&] { return attempts() >= 2; }));
  join_restore_poll(*state, platform, "a host connected");
  EXPECT_EQ(log.count("2|Restore polling cancelled: a host connected."), 1u);
  const auto seen = attempts();
  EXPECT_FALSE(state->restore.polling());
  EXPECT_EQ(state->restore.armed_by(), 0u);
  EXPECT_GE(calls.pump_stops.load(), 1);
  on_display_event(*state, "wm_displaychange");
  EXPECT_EQ(attempts(), seen);
  EXPECT_FALSE(state->restore_poll_thread.joinable());
}

TEST_F(RestorePolling, JoinWithoutAThreadWritesNoJoinLine) {
  join_restore_poll(*state, platform, "a host connected");
  EXPECT_EQ(log.count("1|Join completed for restore-poll"), 0u);
  EXPECT_EQ(log.count("2|Restore polling cancelled"), 0u);
  EXPECT_EQ(state->restore.generation(), 1u);
  EXPECT_EQ(calls.pump_stops.load(), 0);
}

// A display event that arrives while a join waits for the polling thread must not start a loop
// behind the join's back: its attempt would drive the displays after the join returned, under the
// Apply that called it. A loop it started would be in the thread slot or active after the join.
TEST_F(RestorePolling, EventWhileAJoinWaitsForTheLoopStartsNothing) {
  std::atomic<int> attempts_started{0};
  std::atomic<bool> event_sent{false};
  platform.attempt_restore = [&](ServiceState& s, const HelperPlatform&, const RestoreCancelled& cancelled,
                                 std::stop_token) {
    if (++attempts_started == 1) {
      // Cancelled means the join is under way and waits for this thread.
      wait_until(cancelled);
      on_display_event(s, "wm_devicechange");
      event_sent = true;
    }
    return false;
  };
  start();
  ASSERT_TRUE(wait_until([&] { return attempts_started.load() >= 1; }));
  join_restore_poll(*state, platform, "an Apply");
  ASSERT_TRUE(event_sent);
  EXPECT_EQ(attempts_started.load(), 1);
  EXPECT_FALSE(state->restore.polling());
  EXPECT_FALSE(state->restore_poll_thread.joinable());
  EXPECT_EQ(calls.pump_starts.load(), 1);
}

// Starting polling claims the loop, starts the pump and the thread under one lock: a join asked
// for meanwhile (here from inside the pump's start) waits for the start and then ends what it
// started, leaving no loop, thread or owed restore behind.
TEST_F(RestorePolling, JoinAskedForDuringAStartEndsWhatTheStartStarted) {
  std::jthread joiner;
  std::atomic<bool> joined{false};
  platform.start_event_pump = [&](std::function<void(const char*)>) {
    ++calls.pump_starts;
    joiner = std::jthread([&] {
      join_restore_poll(*state, platform, "an Apply");
      joined = true;
    });
  };
  start();
  ASSERT_TRUE(wait_until([&] { return joined.load(); }));
  EXPECT_FALSE(state->restore_poll_thread.joinable());
  EXPECT_FALSE(state->restore.polling());
  EXPECT_EQ(calls.pump_stops.load(), 1);
}

// The pump runs exactly while a restore is polled: a loop stopped before its first step (the
// helper ends just as polling starts) ends polling with the pump it was started with.
TEST_F(RestorePolling, ALoopStoppedBeforeItsFirstStepStopsItsEventPump) {
  std::jthread loop;
  {
    // The loop's first step reads the exclusions to judge the snapshot files: it waits here.
    const std::lock_guard exclusions(state->exclusions_mutex);
    start();
    const std::lock_guard control(state->restore_control_mutex);
    loop = std::move(state->restore_poll_thread);
    loop.request_stop();
  }
  loop.join();
  EXPECT_EQ(attempts(), 0u);
  EXPECT_FALSE(state->restore.polling());
  EXPECT_EQ(calls.pump_starts.load(), 1);
  EXPECT_EQ(calls.pump_stops.load(), 1);
}

// A display event that lands just as the loop finds its event window passed opens a window of its
// own: the loop makes the event's attempt and pauses 30 s + 500 ms + 3000 ms after it, instead of
// waiting for events without a window.
TEST_F(RestorePolling, AnEventAsItsWindowPassesGetsAWindowOfItsOwn) {
  std::atomic<std::int64_t> first_event_ms{0};
  std::atomic<std::int64_t> second_event_ms{0};
  clock->on_sleep = [&, origin = clock->steady_ms()] {
    const auto now = clock->steady_ms();
    if (first_event_ms == 0 && now >= origin + 150'000) {
      first_event_ms = now;
      on_display_event(*state, "wm_devicechange");
    } else if (first_event_ms != 0 && second_event_ms == 0 && now >= first_event_ms + kEventWindowMs + 500) {
      second_event_ms = now;
      on_display_event(*state, "power_monitor_on");
    }
  };
  start();
  ASSERT_TRUE(paused()) << log.text();
  ASSERT_NE(second_event_ms.load(), 0);
  EXPECT_EQ(clock->steady_ms() - second_event_ms.load(), 33'500);
  EXPECT_EQ(attempt_offsets(second_event_ms.load()).back(), 0);
}

// A Revert that arrives as polling pauses gets what every arming gets: the first attempt after
// its grace, and failed ones backing off through a primary window.
TEST_F(RestorePolling, AnArmingAsPollingPausesGetsItsGraceAndPrimaryWindow) {
  std::atomic<std::int64_t> armed_at{0};
  const logging::testing::log_line_hook revert_as_it_pauses("Restore polling: event window exhausted", [&] {
    armed_at = clock->steady_ms();
    arm_restore(*state, platform, RestoreArming{0, 5000, "revert", true});
    return true;
  });
  event_when_the_loop_sleeps_at(clock->steady_ms() + 150'000, "wm_devicechange");
  start();
  ASSERT_TRUE(wait_until([&] {
    return armed_at.load() != 0 && attempts() >= 1 && [&] {
      const auto offsets = attempt_offsets(armed_at.load());
      return std::count_if(offsets.begin(), offsets.end(), [](std::int64_t at) { return at >= 0; }) >= 3;
    }();
  })) << log.text();
  join_restore_poll(*state, platform, "a host connected");
  std::vector<std::int64_t> after;
  for (const auto at : attempt_offsets(armed_at.load())) {
    if (at >= 0) {
      after.push_back(at);
    }
  }
  ASSERT_GE(after.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(after.begin(), after.begin() + 3), (std::vector<std::int64_t>{5000, 6000, 9000}));
}

// The attempt that starts as the primary window ends (after its last back-off) fails, having read
// the displays before a monitor arrived during it: the monitor's event leads to another attempt,
// which restores.
TEST_F(RestorePolling, AnEventDuringTheLastAttemptOfAWindowLeadsToAnother) {
  platform.attempt_restore = [this](ServiceState& s, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
    std::size_t made = 0;
    {
      std::lock_guard lock(attempts_mutex);
      attempt_times.push_back(clock->steady_ms());
      made = attempt_times.size();
    }
    if (made == 10) {
      on_display_event(s, "wm_devicechange");
    }
    return made == 11;
  };
  const auto origin = clock->steady_ms();
  start();
  ASSERT_TRUE(wait_until([&] { return !running.load(); })) << log.text();
  const auto offsets = attempt_offsets(origin);
  ASSERT_EQ(offsets.size(), 11u);
  EXPECT_EQ(offsets[9], 144'000);
  EXPECT_EQ(offsets[10], 145'000) << "one second of back-off after the failed attempt";
  EXPECT_EQ(log.count("2|Restore event signalled during an attempt: wm_devicechange; another attempt follows if this "
                      "one fails."),
            1u);
}

// The helper's own applies and broadcasts reach its event window: taken as events they would
// reset the back-off after every failed attempt and the loop would retry for ever at once.
TEST_F(RestorePolling, OwnDisplayChangesDoNotResetTheBackOff) {
  platform.attempt_restore = [this](ServiceState& s, const HelperPlatform&, const RestoreCancelled&, std::stop_token) {
    {
      std::lock_guard lock(attempts_mutex);
      attempt_times.push_back(clock->steady_ms());
    }
    // What applying a snapshot makes Windows send, while the apply runs and just after it.
    const ServiceState::OwnDisplayChange own(s);
    if (const auto callback = pump()) {
      callback("wm_displaychange");
    }
    return false;
  };
  const auto origin = clock->steady_ms();
  start();
  ASSERT_TRUE(wait_until([&] { return attempts() >= 4; }));
  join_restore_poll(*state, platform, "a host connected");
  const auto offsets = attempt_offsets(origin);
  ASSERT_GE(offsets.size(), 4u);
  EXPECT_EQ(std::vector<std::int64_t>(offsets.begin(), offsets.begin() + 4),
            (std::vector<std::int64_t>{0, 1000, 4000, 9000}));
  EXPECT_EQ(log.count("1|Ignoring display event caused by the helper's own change: wm_displaychange"), offsets.size());
}

struct EchoRow {
  const char* name;
  const char* reason;
  std::int64_t after_own_change_ms;  // negative: while the change is still under way
  bool counts;
};

class EventsAndTheEcho : public RestorePolling, public ::testing::WithParamInterface<EchoRow> {};

// Within 2 s of the helper's own change a display change is its echo; a monitor plugged in or
// coming out of power saving is never the helper's doing and always counts.
TEST_P(EventsAndTheEcho, OnlyDisplayChangesAreTakenForTheEcho) {
  // Only the event intake: the restore is armed well before, and no loop runs.
  const auto generation = state->restore.arm({}, clock->steady_ms() - 10'000).generation;
  state->restore.back_off(generation, clock->steady_ms());
  const auto backed_off = state->restore.next_attempt_ms();
  {
    const ServiceState::OwnDisplayChange own(*state);
    if (GetParam().after_own_change_ms < 0) {
      on_display_event(*state, GetParam().reason);
    }
  }
  if (GetParam().after_own_change_ms >= 0) {
    clock->sleep_for(std::chrono::milliseconds(GetParam().after_own_change_ms));
    on_display_event(*state, GetParam().reason);
  }
  EXPECT_EQ(state->restore.next_attempt_ms(), GetParam().counts ? 0 : backed_off);
  EXPECT_EQ(log.count(std::string("2|Restore event signalled: ") + GetParam().reason), GetParam().counts ? 1u : 0u);
  state->restore.cancel();
}

INSTANTIATE_TEST_SUITE_P(Events, EventsAndTheEcho,
                         ::testing::Values(EchoRow{"DisplayChangeDuringTheChange", "wm_displaychange", -1, false},
                                           EchoRow{"DisplayChangeInTheEcho", "wm_displaychange", 1999, false},
                                           EchoRow{"DisplayChangeAfterTheEcho", "wm_displaychange", 2000, true},
                                           EchoRow{"MonitorArrivalDuringTheChange", "wm_devicechange", -1, true},
                                           EchoRow{"MonitorArrivalInTheEcho", "wm_devicechange", 1999, true},
                                           EchoRow{"MonitorOnInTheEcho", "power_monitor_on", 600, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The real clock, counting the sleeps so that a test can tell when the loop has gone to wait.
class CountingSteadyClock final : public ServiceClock {
 public:
  [[nodiscard]] std::int64_t steady_ms() const override { return real_steady_ms(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    ++sleeps;
    std::this_thread::sleep_for(duration);
  }
  std::atomic<int> sleeps{0};
};

// With the real clock: wherever the loop waits (a 30 s grace, or 30 s of back-off after a
// failure), a join ends it within its 200 ms slices, nowhere near the wait's end.
struct RealWaitCase {
  const char* name;
  std::int64_t grace_ms;
  std::size_t attempts_before_the_wait;
};

class RealTimeJoin : public RestorePolling, public ::testing::WithParamInterface<RealWaitCase> {};

TEST_P(RealTimeJoin, EndsTheWaitQuickly) {
  const auto real_clock = std::make_shared<CountingSteadyClock>();
  auto real = std::make_unique<ServiceState>(DisplayStackFactory{}, real_clock);
  real->golden_snapshot_path = state->golden_snapshot_path;
  real->running_flag = &running;
  if (GetParam().grace_ms == 0) {
    // The failed attempt has failed six times before: the next back-off is 30 s.
    platform.attempt_restore = [this, &real](ServiceState&, const HelperPlatform&, const RestoreCancelled&,
                                             std::stop_token) {
      {
        std::lock_guard lock(attempts_mutex);
        attempt_times.push_back(clock->steady_ms());
      }
      for (int failure = 0; failure < 6; ++failure) {
        real->restore.back_off(real->restore.generation(), real->now_ms());
      }
      return false;
    };
  }
  arm_restore(*real, platform, RestoreArming{0, GetParam().grace_ms, "disconnect", false});
  ASSERT_TRUE(wait_until([&] { return attempts() == GetParam().attempts_before_the_wait; }));
  const int sleeps_then = real_clock->sleeps.load();
  ASSERT_TRUE(wait_until([&] { return real_clock->sleeps.load() > sleeps_then + 1; }));
  const auto start = std::chrono::steady_clock::now();
  join_restore_poll(*real, platform, "a host connected");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_FALSE(real->restore_poll_thread.joinable());
  EXPECT_EQ(attempts(), GetParam().attempts_before_the_wait);
}

INSTANTIATE_TEST_SUITE_P(Waits, RealTimeJoin,
                         ::testing::Values(RealWaitCase{"InTheGrace", 30'000, 0}, RealWaitCase{"InTheBackOff", 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The event intake without a restore (the owner's own tests hold the rest) ----

TEST_F(RestorePolling, DisplayEventsWithoutARestoreDoNothing) {
  on_display_event(*state, "wm_displaychange");
  on_display_event(*state, nullptr);
  EXPECT_FALSE(state->restore.polling());
  EXPECT_FALSE(state->restore_poll_thread.joinable());
  EXPECT_EQ(log.count("2|Restore event signalled"), 0u);
}

}  // namespace
}  // namespace display_helper
