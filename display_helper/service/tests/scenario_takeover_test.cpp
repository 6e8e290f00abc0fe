// Scenarios of helpers that follow one another over one snapshot folder: a logon restore that
// waits for a display hands the displays over to the helper the host starts, a logon restore with
// no snapshot that could ever serve ends, a host that restarts mid-stream and a helper killed
// after an Apply still get the user's layout back, and no snapshot file is lost on the way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "display_helper/service/tests/scenario_support.h"
#include "display_helper/service/tests/scenario_two_helpers.h"
#include "display_helper/snapshots/device_exclusions.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ServiceScenario;
using testing::TwoHelpers;

// ---- The logon restore that waits, and the helper the host starts ----

TEST_F(TwoHelpers, LogonRestoreWaitingForADisplayHandsOverAndTheHostsHelperRestoresIt) {
  const auto users_layout = screen();
  ASSERT_TRUE(save_display_snapshot(*state, state->current_snapshot_path));
  const auto session_snapshot = file_text(state->current_snapshot_path);
  // What a stream left behind before the reboot, and a TV that is off at logon.
  machine->deactivate(1);
  machine->unplug(1);

  start_logon_helper();
  // Past the two minutes of the primary window: the logon restore waits for the TV.
  EXPECT_FALSE(run_until([this] { return logon_ended.load(); }, 150s));
  ASSERT_EQ(logon_claim.load(), InstanceClaim::sole);
  ASSERT_TRUE(logon_listening.load());
  EXPECT_GE(log.count("2|current snapshot skipped (missing devices): [" + velkor::testing::simDeviceId(1) + "]"), 1u);

  start_host_helper();
  ASSERT_TRUE(run_until([this] { return logon_ended.load() && claimed_by_host().has_value(); }, 60s)) << log.text();
  EXPECT_EQ(claimed_by_host(), InstanceClaim::took_over) << log.text();
  EXPECT_EQ(log.count("2|A display helper started by the host takes over the displays"), 1u);
  EXPECT_EQ(log.count("2|Took over the displays from a restore-mode helper that was waiting"), 1u);
  EXPECT_EQ(file_text(state->current_snapshot_path), session_snapshot);

  ASSERT_TRUE(connect_host());
  ASSERT_TRUE(heartbeat_round_trip());
  // The host's usual start keeps the files: the handed-over restore is still owed.
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::ExportGolden));
  EXPECT_EQ(file_text(state->current_snapshot_path), session_snapshot);
  EXPECT_FALSE(file_text(state->golden_snapshot_path));

  {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    machine->plug(1);
  }
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
  ASSERT_TRUE(command(MessageType::Revert));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(file_text(state->previous_snapshot_path), session_snapshot);
}

// ---- A logon restore with nothing that could ever serve ----

struct UnservableRow {
  const char* name;
  const char* golden;  // the file's text; {0} and {1} stand for the two displays' ids
  bool exclude_both;   // the state file excludes both displays
};

class UnservableGolden : public ServiceScenario, public ::testing::WithParamInterface<UnservableRow> {
 protected:
  static std::string with_ids(std::string text) {
    for (const auto& [mark, display] : {std::pair{"{0}", 0}, std::pair{"{1}", 1}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
        text.replace(at, 3, velkor::testing::simDeviceId(static_cast<std::size_t>(display)));
      }
    }
    return text;
  }
};

TEST_P(UnservableGolden, LogonRestoreEndsAndKeepsTheFile) {
  const auto& row = GetParam();
  const auto users_layout = screen();
  std::string golden = row.golden;
  if (golden.empty()) {
    ASSERT_TRUE(save_display_snapshot(*state, state->golden_snapshot_path));
    golden = *file_text(state->golden_snapshot_path);
  } else {
    golden = with_ids(golden);
    logging::testing::write_file(state->golden_snapshot_path, golden);
  }
  if (row.exclude_both) {
    set_snapshot_exclusions(*state, {velkor::testing::simDeviceId(0), velkor::testing::simDeviceId(1)});
  }

  restore_at_logon();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); }, 30s)) << log.text();
  EXPECT_EQ(log.count("2|Restore polling: no snapshot left that could ever serve; exiting helper."), 1u) << log.text();
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden);
  EXPECT_EQ(screen(), users_layout);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnservableGolden,
    ::testing::Values(UnservableRow{"TextThatDoesNotRead",
                                    R"({ "topology": [["{0}"]], "modes": { "{0}": { "w": x } } })", false},
                      UnservableRow{"NoDisplayAtAll", R"({ "topology": [], "modes": {}, "primary": "" })", false},
                      UnservableRow{"EveryDisplayExcluded", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A host that restarts mid-stream ----

struct RestartRow {
  const char* name;
  std::chrono::milliseconds lost_after;  // after the Apply's reply
};

class HostRestart : public ServiceScenario, public ::testing::WithParamInterface<RestartRow> {};

TEST_P(HostRestart, TheNewHostsStartKeepsTheUsersSnapshotsAndItsRevertRestoresThem) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  const auto session_snapshot = file_text(state->current_snapshot_path);
  const auto golden_snapshot = file_text(state->golden_snapshot_path);
  ASSERT_TRUE(session_snapshot && golden_snapshot);
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  const auto stream_layout = screen();
  clock->advance(GetParam().lost_after);
  host.vanish();

  // The new host connects well inside the helper's 5 s before it would restore, and starts as
  // every host does.
  ASSERT_TRUE(reconnect_within(2s));
  ASSERT_EQ(log.count("2|Restore confirmed"), 0u);
  ASSERT_EQ(screen(), stream_layout);
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  ASSERT_TRUE(command(MessageType::ExportGolden));
  EXPECT_EQ(log.count("3|Keeping the existing session snapshot: a restore of the user's layout is still owed"), 1u);
  EXPECT_EQ(log.count("3|Keeping the existing golden restore snapshot: a restore of the user's layout is still owed"),
            1u);
  EXPECT_EQ(file_text(state->current_snapshot_path), session_snapshot);
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden_snapshot);

  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  ASSERT_TRUE(command(MessageType::Revert));
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(file_text(state->previous_snapshot_path), session_snapshot);
  EXPECT_EQ(file_text(state->golden_snapshot_path), golden_snapshot);
}

INSTANTIATE_TEST_SUITE_P(Moments, HostRestart,
                         ::testing::Values(RestartRow{"WithinTheDeferral", 100ms}, RestartRow{"AfterTheDeferral", 10s}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Revert belongs to the connection that sent it: the next host's stream, lost right after its
// Apply, gets the re-checks before its restore, as every stream does.
TEST_F(ServiceScenario, ARevertOnOneConnectionLeavesTheNextConnectionsDeferral) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  ASSERT_TRUE(command(MessageType::Revert));
  host.vanish();
  // The host restarts within the Revert's 5 s grace, and streams again.
  ASSERT_TRUE(reconnect_within(2s));
  ASSERT_EQ(log.count("2|Restore confirmed"), 0u);
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  clock->advance(1s);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("2|Client disconnected ") &&
                                   line.ends_with("ms after APPLY; deferring restore to avoid thrash.");
                          }),
            1)
      << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
}

// ---- A helper killed after an Apply and started again by the host ----

TEST_F(ServiceScenario, HelperKilledAfterAnApplyRestoresTheUsersLayoutWhenItsNextHostGoes) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  const auto session_snapshot = file_text(state->current_snapshot_path);
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  const auto stream_layout = screen();
  ASSERT_NE(stream_layout, users_layout);

  // Killed where it stood: no restore ran, the displays and the files stay as they are.
  build(machine);
  ASSERT_EQ(screen(), stream_layout);
  adopt_left_snapshots();
  ASSERT_TRUE(start_host_session());
  EXPECT_EQ(file_text(state->current_snapshot_path), session_snapshot);
  host.vanish();

  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_layout) << log.text();
  EXPECT_EQ(file_text(state->previous_snapshot_path), session_snapshot);
  EXPECT_FALSE(file_text(state->current_snapshot_path));
}

}  // namespace
}  // namespace display_helper
