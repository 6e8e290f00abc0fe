// Snapshots over the real display device on the simulated display machine: what is saved from
// the machine is what the loader reads back, and applying it puts the machine back as it was.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "display_helper/snapshots/signature.h"
#include "display_helper/snapshots/snapshot_apply.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"
#include "display_helper/state/display_stack.h"
#include "display_helper/state/service_state.h"
#include "display_settings/testing/simulated_machines.h"

namespace display_helper {
namespace {

using velkor::testing::simDeviceId;

// Each test must call use() first, because state and machine are null until then. The folder is a
// fresh scratch location, so a snapshot saved by one test is not read by another.
class SnapshotOnMachine : public ::testing::Test {
 protected:
  void use(std::shared_ptr<velkor::testing::SimulatedDisplayMachine> sim) {
    machine = std::move(sim);
    // The factory keeps its own shared pointer to the machine the test holds, so a later
    // deactivate() or unplug() on machine is seen through the stack. Nothing is built here:
    // ServiceState runs the factory on first use.
    state = std::make_unique<ServiceState>([layer = machine] { return build_display_stack(layer); }, clock);
  }

  std::shared_ptr<velkor::testing::SimulatedDisplayMachine> machine;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  std::unique_ptr<ServiceState> state;
  testing::TempFolder folder;
};

TEST_F(SnapshotOnMachine, CaptureOfTwoExtendedDisplaysNamesThePrimaryBothModesAndBothOrigins) {
  use(velkor::testing::makeExtendedMachine(2));
  const auto captured = capture_display_snapshot(*state);
  // Device ids sort apart from the plug order: display 0 is {dev-c}, display 1 {dev-a}.
  EXPECT_EQ(snapshot_signature(captured),
            "T:[" + simDeviceId(0) + "][" + simDeviceId(1) + "];M:" + simDeviceId(1) + "=1920x1080@60/1;" +
                simDeviceId(0) + "=1920x1080@60/1;;H:" + simDeviceId(1) + "=off;" + simDeviceId(0) +
                "=off;;P:" + simDeviceId(0) + ";O:" + simDeviceId(1) + "=1920,0;" + simDeviceId(0) + "=0,0;");
}

TEST_F(SnapshotOnMachine, SavedOriginsArePutBackAfterADisplayWasMoved) {
  use(velkor::testing::makeStackedMachine(2));
  const auto path = make_snapshot_paths(folder.path()).current;
  ASSERT_TRUE(save_display_snapshot(*state, path));
  const auto saved = load_display_snapshot(*state, path);
  ASSERT_TRUE(saved.has_value() && saved->origins.has_value());

  ASSERT_TRUE(state->display_control->moveDisplayToOrigin(simDeviceId(1), {1920, 0}));
  ASSERT_FALSE(capture_display_snapshot(*state) == *saved);
  apply_snapshot(*state, *saved);
  EXPECT_EQ(machine->display(1).position.x, 0);
  EXPECT_EQ(machine->display(1).position.y, 1080);
  EXPECT_EQ(capture_display_snapshot(*state), *saved);
}

// A small display at the origin, a landscape one beside it and a portrait one below that; since
// the snapshot both moved below the small one. Put back one display at a time (in the order of
// the snapshot), the portrait one would first land on the landscape one's place, and Windows
// would move displays out of the way as it likes; the restore puts the whole layout back in one
// change.
TEST_F(SnapshotOnMachine, DisplaysMovedAroundGoBackInOneChange) {
  auto sim = velkor::testing::makeExtendedMachine(3);
  const velkor::DisplayMode small{{1280, 1024}, {60, 1}};
  sim->monitor(0).supported_modes.push_back(small);
  sim->activate(0, 0, small, {0, 0});
  sim->activate(2, 2, {{1920, 1080}, {60, 1}}, {1280, 0});
  sim->activate(1, 1, {{1080, 1920}, {60, 1}}, {1280, 1080}, DISPLAYCONFIG_ROTATION_ROTATE90);
  use(sim);
  const auto saved = capture_display_snapshot(*state);
  ASSERT_TRUE(saved.origins.has_value());
  const velkor::DisplayOriginMap moved_below{{simDeviceId(2), {0, 1024}}, {simDeviceId(1), {0, 2104}}};

  ASSERT_TRUE(state->display_control->moveDisplaysToOrigins(moved_below));
  ASSERT_FALSE(capture_display_snapshot(*state) == saved);
  apply_snapshot(*state, saved);
  EXPECT_EQ(capture_display_snapshot(*state), saved);

  // The same restore one display at a time does not come out.
  ASSERT_TRUE(state->display_control->moveDisplaysToOrigins(moved_below));
  for (const auto& [id, origin] : *saved.origins) {
    static_cast<void>(state->display_control->moveDisplayToOrigin(id, origin));
  }
  EXPECT_FALSE(capture_display_snapshot(*state) == saved);
}

TEST_F(SnapshotOnMachine, SavedLayoutIsPutBackAfterADisplayWasSwitchedOff) {
  use(velkor::testing::makeExtendedMachine(2));
  const auto path = make_snapshot_paths(folder.path()).golden;
  ASSERT_TRUE(save_display_snapshot(*state, path));
  const auto saved = capture_display_snapshot(*state);

  // The display goes dark but stays plugged in. The assertion below proves that the layout really
  // moved away from the saved one; without it the restore could pass by doing nothing.
  machine->deactivate(1);
  ASSERT_FALSE(capture_display_snapshot(*state) == saved);

  const auto golden = load_display_snapshot(*state, path);
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(*golden, saved);
  // An empty result means no display of the saved topology is missing: one that is switched off
  // still counts as present, unlike the unplugged one in the next test.
  EXPECT_TRUE(snapshot_device_ids(*state, golden->topology).empty());
  apply_snapshot(*state, *golden);
  DisplaySnapshot settled;
  // The wait sleeps on the fake clock, so the settle limit costs no real time. On success, settled
  // holds the layout that was read back.
  ASSERT_TRUE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, {}));
  EXPECT_EQ(settled, *golden);
  EXPECT_TRUE(confirm_snapshot_stable(*state, kSnapshotStableTime, kSnapshotPollInterval, {}));
}

TEST_F(SnapshotOnMachine, AnUnpluggedDisplayIsMissingAndDroppedByTheLoader) {
  use(velkor::testing::makeExtendedMachine(2));
  const auto path = make_snapshot_paths(folder.path()).current;
  ASSERT_TRUE(save_display_snapshot(*state, path));
  // Unplugging comes after the save, so the file still names both displays and the filtering has
  // to happen on load. Of the two groups written, {display 0} and {display 1}, just the first
  // survives, and the mode entry of display 1 goes with its group.
  machine->unplug(1);
  EXPECT_EQ(snapshot_device_ids(*state, {{simDeviceId(0)}, {simDeviceId(1)}}),
            std::vector<std::string>{simDeviceId(1)});
  const auto loaded = load_display_snapshot(*state, path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->topology, (velkor::ActiveTopology{{simDeviceId(0)}}));
  EXPECT_FALSE(loaded->modes.contains(simDeviceId(1)));
}

}  // namespace
}  // namespace display_helper
