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

class SnapshotOnMachine : public ::testing::Test {
 protected:
  void use(std::shared_ptr<velkor::testing::SimulatedDisplayMachine> sim) {
    machine = std::move(sim);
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

TEST_F(SnapshotOnMachine, SavedLayoutIsPutBackAfterADisplayWasSwitchedOff) {
  use(velkor::testing::makeExtendedMachine(2));
  const auto path = make_snapshot_paths(folder.path()).golden;
  ASSERT_TRUE(save_display_snapshot(*state, path));
  const auto saved = capture_display_snapshot(*state);

  machine->deactivate(1);
  ASSERT_FALSE(capture_display_snapshot(*state) == saved);

  const auto golden = load_display_snapshot(*state, path);
  ASSERT_TRUE(golden.has_value());
  EXPECT_EQ(*golden, saved);
  EXPECT_TRUE(snapshot_device_ids(*state, golden->topology).empty());
  apply_snapshot(*state, *golden);
  DisplaySnapshot settled;
  ASSERT_TRUE(wait_for_snapshot_match(*state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, {}));
  EXPECT_EQ(settled, *golden);
  EXPECT_TRUE(confirm_snapshot_stable(*state, kSnapshotStableTime, kSnapshotPollInterval, {}));
}

TEST_F(SnapshotOnMachine, AnUnpluggedDisplayIsMissingAndDroppedByTheLoader) {
  use(velkor::testing::makeExtendedMachine(2));
  const auto path = make_snapshot_paths(folder.path()).current;
  ASSERT_TRUE(save_display_snapshot(*state, path));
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
