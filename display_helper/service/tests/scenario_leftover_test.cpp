// Scenarios of a session snapshot that an earlier helper left behind although no stream's change
// of the displays is still owed: the user changes the layout afterwards, and the next helper
// keeps that layout and lets its host record it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "display_helper/service/tests/scenario_support.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ServiceScenario;

// Ways a first helper can end with its session snapshot still on disk. In the first three no
// stream changed the displays; in the last one a stream did, and its Revert was confirmed from
// another snapshot.
enum class Leftover { host_gone_before_an_apply, apply_refused, verify_only, tv_off_during_a_stream };

struct LeftoverRow {
  const char* name;
  Leftover leftover;
};

class LeftoverSnapshot : public ServiceScenario, public ::testing::WithParamInterface<LeftoverRow> {
 protected:
  static std::string verify_only_apply() {
    return R"({"device_id":")" + velkor::testing::simDeviceId(0) +
           R"(","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":null})";
  }
  // The id matches no display of the machine, so the Apply is answered with a failure and
  // command() returns false.
  static std::string unknown_display_apply() {
    return R"({"device_id":"{no-such-display}","device_prep":"EnsureOnlyDisplay","hdr_state":null,)"
           R"("refresh_rate":null,"resolution":null})";
  }

  // Holds the display stack for change because the helper's loop may be running on its own thread.
  // The TV is plugged in before it is activated and deactivated before it is unplugged; it returns
  // to 1920x1080 at (1920, 0), right of display 0.
  void set_tv(bool on) {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    if (on) {
      machine->plug(1);
      machine->activate(1, 1, {{1920, 1080}, {60, 1}}, {1920, 0});
    } else {
      machine->deactivate(1);
      machine->unplug(1);
    }
  }

  // The user's own change after the session: display 1 at 1280x720.
  void user_changes_the_layout() {
    const auto use = state->use_display_stack(ServiceState::StackAccess::change);
    machine->activate(1, 1, {{1280, 720}, {60, 1}}, {1920, 0});
  }
};

TEST_P(LeftoverSnapshot, TheNextHelperKeepsTheUsersNewLayout) {
  const auto leftover = GetParam().leftover;
  if (leftover == Leftover::tv_off_during_a_stream) {
    // An earlier session's snapshot, taken while the TV was off.
    set_tv(false);
    // Written straight to the previous path before any helper serves. With the TV off later, the
    // session and golden snapshots both name a missing display, so this one is what the Revert can
    // restore.
    ASSERT_TRUE(save_display_snapshot(*state, state->previous_snapshot_path));
    set_tv(true);
  }
  ASSERT_TRUE(start_host_session());
  switch (leftover) {
    case Leftover::host_gone_before_an_apply:
      host.vanish();
      break;
    case Leftover::apply_refused:
      ASSERT_FALSE(command(MessageType::Apply, unknown_display_apply()));
      host.vanish();
      break;
    case Leftover::verify_only:
      ASSERT_TRUE(command(MessageType::Apply, verify_only_apply()));
      ASSERT_TRUE(host.send(MessageType::Stop));
      break;
    case Leftover::tv_off_during_a_stream:
      set_tv(false);
      // The stream sets display 0 to 2560x1440, so the Revert has a real change to undo.
      ASSERT_TRUE(command(MessageType::Apply, stream_apply(0)));
      ASSERT_TRUE(command(MessageType::Revert));
      break;
  }
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  if (leftover == Leftover::tv_off_during_a_stream) {
    // Only after the loop has ended, so the first helper cannot restore the session snapshot with
    // the TV back.
    set_tv(true);
  }
  // Without this file the next helper would have nothing to adopt, and the checks below would
  // prove nothing.
  ASSERT_TRUE(file_text(state->current_snapshot_path)) << "the case leaves no session snapshot behind";

  user_changes_the_layout();
  const auto users_new_layout = screen();
  // Same machine and snapshot folder, but new state and clock. Adoption comes before serving, as
  // at the program's start-up.
  build(machine);
  adopt_left_snapshots();
  ASSERT_TRUE(start_host_session());
  // The log outlives build(), so both counts cover the two helpers: one save and one export each.
  EXPECT_EQ(log.count("2|Saved current session snapshot (snapshot-only): true"), 2u) << log.text();
  EXPECT_EQ(log.count("2|Export golden restore snapshot result=true"), 2u);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(screen(), users_new_layout) << log.text();
  // The single confirmation belongs to the first helper's Revert; the second helper saw no Apply,
  // so losing its host restores nothing.
  EXPECT_EQ(log.count("2|Restore confirmed"), leftover == Leftover::tv_off_during_a_stream ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, LeftoverSnapshot,
                         ::testing::Values(LeftoverRow{"HostGoneBeforeAnApply", Leftover::host_gone_before_an_apply},
                                           LeftoverRow{"ApplyRefused", Leftover::apply_refused},
                                           LeftoverRow{"VerifyOnly", Leftover::verify_only},
                                           LeftoverRow{"TvOffDuringAStream", Leftover::tv_off_during_a_stream}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
