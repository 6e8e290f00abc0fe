// Scenarios of a logon restore that waits for a TV which is off, and the helper the host starts
// taking the displays over from it: the stream that helper serves ends with the present displays
// back as they were before it, the user's own files stay owed until they can serve, whichever
// folder the new helper keeps its snapshots in and whichever files are left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "display_helper/service/tests/scenario_support.h"
#include "display_helper/service/tests/scenario_two_helpers.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ScreenLayout;
using testing::TwoHelpers;

class TvOffAtLogon : public TwoHelpers {
 protected:
  // The user's layout is both displays; a stream on display 0 is left on screen by a helper that
  // is killed (a reboot), with the snapshots its host saved (the session one only when asked).
  void stream_left_behind(bool session_snapshot) {
    users_layout = screen();
    serve();
    ASSERT_TRUE(connect_host());
    if (session_snapshot) {
      ASSERT_TRUE(command(MessageType::SnapshotOnly));
    }
    ASSERT_TRUE(command(MessageType::ExportGolden));
    ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
    build(machine);
    // At logon the TV (display 1) is off, and Windows shows display 0 alone as the user has it.
    {
      const auto use = state->use_display_stack(ServiceState::StackAccess::change);
      machine->unplug(1);
      machine->activate(0, 0, {{1920, 1080}, {60, 1}}, {0, 0});
    }
    tv_off_layout = screen();
    current_text = file_text(state->current_snapshot_path);
    golden_text = file_text(state->golden_snapshot_path);
  }

  // The logon restore waits past its primary window; the host's helper takes over from it.
  void logon_restore_waits_and_hands_over() {
    start_logon_helper();
    EXPECT_FALSE(run_until([this] { return logon_ended.load(); }, 150s));
    ASSERT_EQ(logon_claim.load(), InstanceClaim::sole);
    start_host_helper();
    ASSERT_TRUE(run_until([this] { return logon_ended.load() && claimed_by_host().has_value(); }, 60s)) << log.text();
    ASSERT_EQ(claimed_by_host(), InstanceClaim::took_over) << log.text();
    ASSERT_TRUE(connect_host());
    ASSERT_TRUE(heartbeat_round_trip());
  }

  void tv_comes_back() {
    {
      const auto use = state->use_display_stack(ServiceState::StackAccess::change);
      machine->plug(1);
    }
    pump_event("wm_devicechange");
  }

  ScreenLayout users_layout;
  ScreenLayout tv_off_layout;
  std::optional<std::string> current_text;
  std::optional<std::string> golden_text;
};

TEST_F(TvOffAtLogon, AStreamAfterTheTakeoverEndsWithThePresentDisplaysBackAndTheTvsLayoutFollows) {
  stream_left_behind(true);
  logon_restore_waits_and_hands_over();
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::ExportGolden));
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
  ASSERT_NE(screen(), tv_off_layout);
  ASSERT_TRUE(command(MessageType::Revert));

  // The TV is still off: the display left comes back as it was before this stream.
  EXPECT_TRUE(run_until([this] { return screen() == tv_off_layout; }, 60s)) << log.text();
  EXPECT_FALSE(loop_ended.load());
  EXPECT_EQ(file_text(state->current_snapshot_path), current_text);
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden_text);

  // The user's own layout is still owed, and comes back with the TV.
  tv_comes_back();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(file_text(state->previous_snapshot_path), current_text);
}

// A stream's golden snapshot is all the logon restore has: the host never took a session one (or
// start-up removed it). Whether the folder keeps the restore record the stream's Apply wrote, or is
// one from before the helper kept a record, the restore stays owed through the hand-over and through
// every helper the host starts after it (here once the first is stopped before the TV is back), so
// no SnapshotOnly or ExportGolden records the layout without the TV as the user's.
struct GoldenOnlyRow {
  const char* name;
  bool record_kept;
  bool host_restarts_its_helper;
};

class GoldenOnlyHandOver : public TvOffAtLogon, public ::testing::WithParamInterface<GoldenOnlyRow> {
 protected:
  // The host stops the helper that took over and, later, starts one again: nothing waits for the
  // TV any more, so the new helper claims the displays alone over the same folder.
  void host_restarts_its_helper() {
    ASSERT_TRUE(host.send(MessageType::Stop));
    ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
    host.vanish();
    build(machine);
    adopt_left_snapshots();
    serve();
    ASSERT_TRUE(connect_host());
    ASSERT_TRUE(heartbeat_round_trip());
  }
};

TEST_P(GoldenOnlyHandOver, KeepsTheGoldenSnapshotOwedAndRestoresTheUsersLayout) {
  stream_left_behind(false);
  ASSERT_FALSE(current_text);
  ASSERT_TRUE(golden_text);
  if (!GetParam().record_kept) {
    std::filesystem::remove(state->restore_record_path);
  }
  logon_restore_waits_and_hands_over();
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::ExportGolden));
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden_text);
  if (GetParam().host_restarts_its_helper) {
    host_restarts_its_helper();
    ASSERT_TRUE(command(MessageType::SnapshotOnly));
    ASSERT_TRUE(command(MessageType::ExportGolden));
    EXPECT_EQ(file_text(state->golden_snapshot_path), golden_text);
  }
  EXPECT_FALSE(file_text(state->current_snapshot_path));

  tv_comes_back();
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
  ASSERT_TRUE(command(MessageType::Revert));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Folders, GoldenOnlyHandOver,
                         ::testing::Values(GoldenOnlyRow{"RecordKept", true, false},
                                           GoldenOnlyRow{"NoRecord", false, false},
                                           GoldenOnlyRow{"RecordKeptHelperRestarted", true, true},
                                           GoldenOnlyRow{"NoRecordHelperRestarted", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A helper running as LocalSystem keeps its snapshots in a folder of its own: what it takes over
// from the user's logon helper stays in the user's folder, owed to the user's next restore.
TEST_F(TvOffAtLogon, LocalSystemTakeoverOwesOnlyWhatItsOwnFolderHolds) {
  stream_left_behind(true);
  logging::testing::TempFolder system_folder;
  snapshot_folder = system_folder.path();
  state = make_state();
  logon_restore_waits_and_hands_over();

  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::ExportGolden));
  const auto system_paths = make_snapshot_paths(system_folder.path());
  EXPECT_TRUE(file_text(system_paths.current));
  EXPECT_TRUE(file_text(system_paths.golden));
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
  ASSERT_TRUE(command(MessageType::Revert));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), tv_off_layout) << log.text();
  EXPECT_EQ(log.count("2|Restore confirmed"), 1u);

  // The user's files are as the logon helper left them.
  const auto user_paths = make_snapshot_paths(folder.path());
  EXPECT_EQ(file_text(user_paths.current), current_text);
  EXPECT_EQ(file_text(user_paths.golden), golden_text);
}

}  // namespace
}  // namespace display_helper
