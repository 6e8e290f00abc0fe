// Scenarios of the whole helper on the simulated display machine. Each ends with the user's
// layout back on the screen and no snapshot lost: the host vanishing at every stage of an Apply,
// silent heartbeats, a display unplugged and plugged back while a restore is owed, a display
// absent at logon, damaged and oversize snapshot files, a snapshot write that fails and a snapshot
// folder that cannot be written at all.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "display_helper/service/tests/scenario_support.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ServiceScenario;

// ---- The host lost before, during and after each stage of an Apply ----

enum class Stage { before_apply, validation, apply, verification, post_apply, after_100ms, after_1s, after_10s };

struct LostHostRow {
  const char* name;
  Stage stage;
};

class HostLost : public ServiceScenario, public ::testing::WithParamInterface<LostHostRow> {
 protected:
  // Makes the host vanish from inside the helper the first time `stage` is reached.
  void vanish_at(Stage stage) {
    const auto once = [this] {
      if (!vanished.exchange(true)) {
        host.vanish();
      }
    };
    layer->before_set = [this, stage, once](UINT32 flags) {
      if (stage == Stage::validation && (flags & SDC_VALIDATE) != 0) {
        once();
      }
      if ((flags & SDC_APPLY) != 0) {
        if (stage == Stage::apply) {
          once();
        }
        applied = true;
      }
    };
    // The synchronous verification is the command worker's first sliced wait after the apply.
    clock->on_sleep([this, stage, once](std::chrono::milliseconds duration) {
      if (stage == Stage::verification && applied && duration == 50ms) {
        once();
      }
    });
    on_refresh_shell = [stage, once] {
      if (stage == Stage::post_apply) {
        once();
      }
    };
  }

  std::atomic<bool> vanished{false};
  std::atomic<bool> applied{false};
};

TEST_P(HostLost, TheUsersLayoutComesBackAndNoSnapshotIsLost) {
  const auto stage = GetParam().stage;
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_EQ(log.count("2|Saved current session snapshot (snapshot-only): true"), 1u);
  ASSERT_EQ(log.count("2|Export golden restore snapshot result=true"), 1u);
  const auto session_snapshot = file_text(state->current_snapshot_path);
  const auto golden_snapshot = file_text(state->golden_snapshot_path);
  ASSERT_TRUE(session_snapshot && golden_snapshot);

  if (stage == Stage::before_apply) {
    host.vanish();
    // Nothing was applied: the helper ends at once, and keeps both snapshots.
    ASSERT_TRUE(run_until([this] { return loop_ended.load(); }));
    EXPECT_EQ(screen(), users_layout);
    EXPECT_EQ(file_text(state->current_snapshot_path), session_snapshot);
    EXPECT_EQ(file_text(state->golden_snapshot_path), golden_snapshot);
    return;
  }

  vanish_at(stage);
  const bool replied = command(MessageType::Apply, stream_apply(1));
  if (stage >= Stage::after_100ms) {
    ASSERT_TRUE(replied);
    ASSERT_NE(screen(), users_layout);
    clock->advance(stage == Stage::after_100ms ? 100ms : stage == Stage::after_1s ? 1s : 10s);
    host.vanish();
  }
  ASSERT_TRUE(vanished || stage >= Stage::after_100ms) << "the stage was never reached";

  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_FALSE(running);
  EXPECT_EQ(screen(), users_layout) << log.text();
  // The session snapshot was restored and moved on to the previous one; the golden one stays.
  EXPECT_FALSE(file_text(state->current_snapshot_path));
  EXPECT_EQ(file_text(state->previous_snapshot_path), session_snapshot);
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden_snapshot);
  EXPECT_EQ(log.count("2|Restore confirmed"), 1u);
  EXPECT_GE(tasks_deleted.load(), 1);
  // Lost within five seconds of the Apply, the restore was deferred, and still came.
  EXPECT_EQ(log.count("2|Client disconnected "), stage == Stage::after_10s ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HostLost,
    ::testing::Values(LostHostRow{"BeforeTheApply", Stage::before_apply},
                      LostHostRow{"DuringValidation", Stage::validation}, LostHostRow{"DuringTheApply", Stage::apply},
                      LostHostRow{"DuringVerification", Stage::verification},
                      LostHostRow{"DuringPostApply", Stage::post_apply}, LostHostRow{"After100ms", Stage::after_100ms},
                      LostHostRow{"After1s", Stage::after_1s}, LostHostRow{"After10s", Stage::after_10s}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A host that stays connected but stops sending heartbeats ----

TEST_F(ServiceScenario, SilentHostGetsItsLayoutRestoredAfterTheCountdown) {
  const auto users_layout = screen();
  serve();
  ASSERT_TRUE(connect_host());
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  heartbeats = false;
  const auto silent_since = clock->steady_ms();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_GE(clock->steady_ms() - silent_since, 150'000);
  EXPECT_EQ(log.count("3|Heartbeat timeout exceeded; applying revert policy."), 1u);
  EXPECT_EQ(screen(), users_layout);
}

// ---- A display unplugged while a restore is owed, and plugged back ----

TEST_F(ServiceScenario, DisplayUnpluggedDuringRestorePollingIsRestoredWhenItComesBack) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(10s);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return state->restore.polling(); }));
  {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    machine->unplug(0);
  }
  // Without the display the layout cannot come back: nothing is applied in part, nothing lost.
  EXPECT_FALSE(run_until([this] { return loop_ended.load(); }, 60s));
  EXPECT_GE(log.count("2|current snapshot skipped (missing devices)"), 1u);
  EXPECT_TRUE(file_text(state->current_snapshot_path));

  {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    machine->plug(0);
  }
  pump_event("wm_devicechange");
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout);
  EXPECT_TRUE(file_text(state->previous_snapshot_path));
  EXPECT_TRUE(file_text(state->golden_snapshot_path));
}

// ---- A session snapshot whose display is off at logon and back at the next start ----

TEST_F(ServiceScenario, SnapshotOfADisplayAbsentAtLogonIsRestoredAtTheNextStart) {
  const auto users_layout = screen();
  ASSERT_TRUE(save_display_snapshot(*state, state->current_snapshot_path));
  const auto session_snapshot = file_text(state->current_snapshot_path);
  // What a stream left behind before the reboot, and a TV that is off at logon.
  machine->deactivate(1);
  machine->unplug(1);

  build(machine);
  adopt_left_snapshots();
  restore_at_logon();
  // Past the two minutes of the primary window: nothing restored in part, the helper waits.
  EXPECT_FALSE(run_until([this] { return loop_ended.load(); }, 150s));
  EXPECT_GE(log.count("2|current snapshot skipped (missing devices): [" + velkor::testing::simDeviceId(1) + "]"), 1u);
  // The user logs off; the snapshot waits on disk.
  shut_down();
  EXPECT_EQ(file_text(state ? state->current_snapshot_path : make_snapshot_paths(folder.path()).current),
            session_snapshot);

  machine->plug(1);
  build(machine);
  adopt_left_snapshots();
  restore_at_logon();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout);
  EXPECT_EQ(file_text(state->previous_snapshot_path), session_snapshot);
}

// ---- A current snapshot that cannot serve beside a good previous or golden one ----

enum class Damage {
  not_json,
  // A sound snapshot of another layout (the display the stream left alone), padded past the
  // bound of a snapshot file.
  oversize,
};

struct DamagedRow {
  const char* name;
  bool good_previous;  // else a good golden snapshot
  Damage damage;
  const char* startup_line;
};

class DamagedCurrentSnapshot : public ServiceScenario, public ::testing::WithParamInterface<DamagedRow> {
 protected:
  static std::string damaged_text(Damage damage) {
    const auto id = velkor::testing::simDeviceId(0);
    if (damage == Damage::not_json) {
      return "{ \"topology\": [[\"" + id + "\"]], \"modes\": { \"" + id + "\": { \"w\": x } } }";
    }
    DisplaySnapshot alone{{{id}}, {{id, velkor::DisplayMode{{1920, 1080}, {60, 1}}}}, {}, id, std::nullopt};
    auto text = snapshot_text(alone);
    text.resize(kSnapshotFileLimit + 1, ' ');
    return text;
  }
};

TEST_P(DamagedCurrentSnapshot, TheGoodOneRestoresAtLogon) {
  const auto& row = GetParam();
  const auto users_layout = screen();
  const auto good = row.good_previous ? state->previous_snapshot_path : state->golden_snapshot_path;
  ASSERT_TRUE(save_display_snapshot(*state, good));
  const auto good_text = file_text(good);
  const auto damaged = damaged_text(row.damage);
  logging::testing::write_file(state->current_snapshot_path, damaged);
  machine->deactivate(1);

  build(machine);
  adopt_left_snapshots();
  // Not read in part, and left for whoever can mend it.
  EXPECT_GE(log.count(std::string(row.startup_line)), 1u) << log.text();
  EXPECT_EQ(file_text(state->current_snapshot_path), damaged);
  restore_at_logon();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout);
  EXPECT_EQ(file_text(good), good_text);
}

constexpr const char* kNotJsonLine = "3|Existing session snapshot is not a snapshot file (not JSON: ";
constexpr const char* kOversizeLine =
    "3|Snapshot file larger than any snapshot (over 1048576 bytes); kept and not read: path=";

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedCurrentSnapshot,
    ::testing::Values(DamagedRow{"NotJsonBesideAGoodPrevious", true, Damage::not_json, kNotJsonLine},
                      DamagedRow{"NotJsonBesideAGoodGolden", false, Damage::not_json, kNotJsonLine},
                      DamagedRow{"OversizeBesideAGoodPrevious", true, Damage::oversize, kOversizeLine},
                      DamagedRow{"OversizeBesideAGoodGolden", false, Damage::oversize, kOversizeLine}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A SnapshotOnly that has nothing to save ----

TEST_F(ServiceScenario, SnapshotOnlyWithEveryDisplayExcludedLeavesBothSessionSnapshotsAsTheyWere) {
  const auto users_layout = screen();
  // A previous snapshot of an earlier layout (display 0 alone), and the user's layout as the
  // current one.
  const auto id0 = velkor::testing::simDeviceId(0);
  const auto id1 = velkor::testing::simDeviceId(1);
  const auto previous_text = snapshot_text(
      DisplaySnapshot{{{id0}}, {{id0, velkor::DisplayMode{{1920, 1080}, {60, 1}}}}, {}, id0, std::nullopt});
  logging::testing::write_file(state->previous_snapshot_path, previous_text);
  serve();
  ASSERT_TRUE(connect_host());
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  const auto current_text = file_text(state->current_snapshot_path);
  ASSERT_TRUE(current_text);

  // The device list of the next SnapshotOnly names every display: nothing can be saved.
  ASSERT_TRUE(host.send(MessageType::SnapshotOnly, R"([")" + id0 + R"(", ")" + id1 + R"("])"));
  ASSERT_TRUE(heartbeat_round_trip());
  EXPECT_EQ(log.count("3|Skipping display snapshot save; all devices are excluded for path="), 1u) << log.text();
  EXPECT_EQ(log.count("2|Saved current session snapshot (snapshot-only): false"), 1u);
  EXPECT_EQ(file_text(state->current_snapshot_path), current_text);
  EXPECT_EQ(file_text(state->previous_snapshot_path), previous_text);

  // The list is emptied again, a stream runs and the host goes: the user's layout comes back from
  // the current snapshot, which moves on to the previous one.
  ASSERT_TRUE(host.send(MessageType::Heartbeat, "[]"));
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(10s);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(file_text(state->previous_snapshot_path), current_text);
}

// ---- A snapshot write that fails ----

TEST_F(ServiceScenario, FailedGoldenWriteKeepsTheOldGoldenAndTheRestoreStillWorks) {
  const auto users_layout = screen();
  ASSERT_TRUE(save_display_snapshot(*state, state->golden_snapshot_path));
  const auto golden = file_text(state->golden_snapshot_path);
  auto blocked = state->golden_snapshot_path;
  blocked += ".tmp";
  std::filesystem::create_directories(blocked / "in-the-way");

  ASSERT_TRUE(start_host_session());
  EXPECT_EQ(log.count("2|Export golden restore snapshot result=false"), 1u);
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden);
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
  clock->advance(10s);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout);
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden);
}

// ---- A snapshot folder that cannot be written ----

class UnwritableFolder : public ServiceScenario, public ::testing::WithParamInterface<testing::StreamEndRow> {
 protected:
  // The folder was replaced by a file: no snapshot can be kept there.
  UnwritableFolder() {
    snapshot_folder = folder.path() / "Tolvane";
    logging::testing::write_file(snapshot_folder, "a file where the folder should be");
    build(machine);
  }
};

TEST_P(UnwritableFolder, SaysSoAndTheLayoutReadBeforeTheApplyComesBackWithinTheRun) {
  const auto users_layout = screen();
  EXPECT_FALSE(check_snapshot_folder(snapshot_folder));
  ASSERT_TRUE(start_host_session());
  EXPECT_EQ(log.count("2|Saved current session snapshot (snapshot-only): false"), 1u);
  EXPECT_EQ(log.count("2|Export golden restore snapshot result=false"), 1u);
  EXPECT_EQ(log.count("4|Display snapshot could not be written: the snapshot folder " + path_to_utf8(snapshot_folder)),
            2u)
      << log.text();
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  ASSERT_NE(screen(), users_layout);
  clock->advance(10s);
  ASSERT_TRUE(end_stream(GetParam().end));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(log.count("2|Restore confirmed"), 1u);
  EXPECT_EQ(logging::testing::read_file(snapshot_folder), "a file where the folder should be");
}

INSTANTIATE_TEST_SUITE_P(Ends, UnwritableFolder,
                         ::testing::Values(testing::StreamEndRow{"Revert", testing::StreamEnd::revert},
                                           testing::StreamEndRow{"HostLost", testing::StreamEnd::host_lost}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
