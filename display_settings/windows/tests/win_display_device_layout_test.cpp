#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "display_settings/testing/device_test_fixture.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/orientation_memory.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/win_display_device.h"

// What the display device keeps of the layout while it changes something else: the desktops of a
// whole layout move in one change, a topology built from fresh paths keeps every display's
// rotation and scaling (that the operation saw, where Windows keeps none), and an HDR switch
// leaves each display the mode it had.

namespace velkor {
namespace {

using testing::simDeviceId;
using Level = Logger::LogLevel;

const std::string A = simDeviceId(1);  // display 1
const std::string C = simDeviceId(0);  // display 0
const std::string D = simDeviceId(2);  // display 2

const DisplayMode kPortrait{{1080, 1920}, {60, 1}};
constexpr UINT32 kMoveOrigins = 0x84A0;

class DesktopLayout : public testing::DeviceOnMachine {};

// Three desktops in a row swap the second and third: moved one at a time, the first move would
// put two desktops on one place, which Windows rearranges; moved at once, the layout is kept.
TEST_F(DesktopLayout, WholeLayoutMovesInOneChange) {
  useMachine(testing::makeExtendedMachine(3));
  ASSERT_TRUE(device->moveDisplaysToOrigins({{A, {3840, 0}}, {D, {1920, 0}}}));
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{kMoveOrigins}));
  EXPECT_EQ(machine->display(1).position, (Point{3840, 0}));
  EXPECT_EQ(machine->display(2).position, (Point{1920, 0}));
  EXPECT_EQ(machine->display(0).position, (Point{0, 0}));

  // One at a time, the same swap does not come out.
  useMachine(testing::makeExtendedMachine(3));
  ASSERT_TRUE(device->moveDisplayToOrigin(D, {1920, 0}));
  ASSERT_TRUE(device->moveDisplayToOrigin(A, {3840, 0}));
  EXPECT_FALSE(machine->display(2).position == (Point{1920, 0}) && machine->display(1).position == (Point{3840, 0}));
}

// Clones show one desktop: one of them moved takes its partner along in the one change, and the
// pair given together moves once.
struct CloneMoveRow {
  const char* name;
  bool both_named;
};

class CloneMove : public DesktopLayout, public ::testing::WithParamInterface<CloneMoveRow> {};

TEST_P(CloneMove, PartnerMovesWithItsDesktopOnce) {
  useMachine(testing::makeClonedMachine(3));  // displays 0 and 1 at (0, 0), display 2 at (1920, 0)
  const Point below{0, 1080};
  if (GetParam().both_named) {
    ASSERT_TRUE(device->moveDisplaysToOrigins({{C, {1920, 0}}, {A, {1920, 0}}, {D, {0, 0}}}));
  } else {
    ASSERT_TRUE(device->setAsPrimary(D));  // the pair at (-1920, 0)
    machine->clearRecords();
    ASSERT_TRUE(device->moveDisplayToOrigin(C, below));
  }
  EXPECT_EQ(machine->setDisplayConfigFlags().size(), 1u);
  EXPECT_EQ(machine->display(0).position, machine->display(1).position);
  EXPECT_EQ(machine->display(0).source_id, machine->display(1).source_id);
  EXPECT_EQ(machine->display(0).position, (GetParam().both_named ? Point{1920, 0} : below));
}

INSTANTIATE_TEST_SUITE_P(Rows, CloneMove,
                         ::testing::Values(CloneMoveRow{"one_of_the_pair", false}, CloneMoveRow{"the_pair", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

struct MovesRefusedRow {
  const char* name;
  DisplayOriginMap origins;
  std::string error;
};

class MovesRefused : public DesktopLayout, public ::testing::WithParamInterface<MovesRefusedRow> {};

TEST_P(MovesRefused, ApplyNothing) {
  useMachine(testing::makeClonedMachine(3));
  machine->deactivate(2);
  EXPECT_FALSE(device->moveDisplaysToOrigins(GetParam().origins));
  EXPECT_TRUE(log.contains(Level::Error, GetParam().error));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, MovesRefused,
                         ::testing::Values(MovesRefusedRow{"nothing", {}, "Origins map is empty!"},
                                           MovesRefusedRow{"inactive_display",
                                                           {{C, {0, 0}}, {D, {1920, 0}}},
                                                           "Failed to find path for device " + D + "!"},
                                           MovesRefusedRow{"clones_given_two_origins",
                                                           {{C, {0, 0}}, {A, {1920, 0}}},
                                                           "Devices " + A + " and " + C +
                                                               " show one desktop and cannot be given two origins!"}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A portrait monitor with a centred image is off; Windows remembers no layout of the topology
// that turns it on, and builds it from fresh paths. Display 1's path carries the rotation and
// scaling the display database keeps for it, not the unrotated defaults of an inactive path.
TEST_F(DesktopLayout, FreshPathsKeepTheRotationAndScalingOfADisplayTurnedOn) {
  auto sim = testing::makeExtendedMachine(2);
  sim->activate(1, 1, kPortrait, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
  const auto answer = sim->platformAnswer(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  auto request = *answer;
  request.paths[1].targetInfo.scaling = DISPLAYCONFIG_SCALING_CENTERED;
  ASSERT_EQ(sim->platformApply(
                request, SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE | SDC_SAVE_TO_DATABASE),
            ERROR_SUCCESS);
  sim->forgetTopologyDatabase();
  sim->deactivate(1);
  useMachine(sim);

  ASSERT_TRUE(device->setTopology({{C}, {A}}));
  const auto& fresh = machine->setDisplayConfigCalls().back();
  ASSERT_EQ(fresh.flags, 0x84A0u);
  const auto turned_on = std::find_if(fresh.paths.begin(), fresh.paths.end(), [&](const auto& path) {
    return win_utils::isPathActive(path) && machine->getDeviceId(path) == A;
  });
  ASSERT_NE(turned_on, fresh.paths.end());
  EXPECT_EQ(turned_on->targetInfo.rotation, DISPLAYCONFIG_ROTATION_ROTATE90);
  EXPECT_EQ(turned_on->targetInfo.scaling, DISPLAYCONFIG_SCALING_CENTERED);
  EXPECT_EQ(machine->display(1).rotation, DISPLAYCONFIG_ROTATION_ROTATE90);
  EXPECT_EQ(machine->display(1).mode, kPortrait);
}

// The display database keeps nothing for the monitors connected now (a set Windows has not seen,
// as while one of them drops off for a moment), and a portrait monitor with a centred image that
// an operation turned off is turned on again from fresh paths. Within the operation that saw it
// on, its path carries what it showed then; outside one, nothing is known of it, and Windows shows
// it as its inactive path says: unrotated.
struct RememberedRow {
  const char* name;
  bool in_the_operation;
  DISPLAYCONFIG_ROTATION rotation;
  DISPLAYCONFIG_SCALING scaling;
};

class RememberedOrientation : public DesktopLayout, public ::testing::WithParamInterface<RememberedRow> {};

TEST_P(RememberedOrientation, OfADisplayTheDatabaseKeepsNothingOf) {
  const auto& row = GetParam();
  auto sim = std::make_shared<testing::SimulatedDisplayMachine>();
  const auto adapter = sim->addAdapter(LUID{0x1000, 0}, 4);
  sim->activate(sim->addDisplay(adapter, testing::simMonitor(0)), 0, {{1920, 1080}, {60, 1}}, {0, 0});
  sim->activate(sim->addDisplay(adapter, testing::simMonitor(1)), 1, kPortrait, {1920, 0},
                DISPLAYCONFIG_ROTATION_ROTATE270);
  auto centred = *sim->platformAnswer(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE);
  centred.paths[1].targetInfo.scaling = DISPLAYCONFIG_SCALING_CENTERED;
  ASSERT_EQ(sim->platformApply(centred, SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE),
            ERROR_SUCCESS);
  useMachine(sim);

  std::optional<ScopedOrientationMemory> operation;
  if (row.in_the_operation) {
    operation.emplace();
  }
  ASSERT_EQ(device->getCurrentTopology().size(), 2u);
  ASSERT_TRUE(device->setTopology({{C}}));
  ASSERT_FALSE(machine->display(1).source_id);
  ASSERT_TRUE(device->setTopology({{C}, {A}}));
  EXPECT_EQ(machine->setDisplayConfigCalls().back().flags, 0x84A0u);
  ASSERT_TRUE(machine->display(1).source_id);
  EXPECT_EQ(machine->display(1).rotation, row.rotation);
  EXPECT_EQ(machine->display(1).scaling, row.scaling);
}

INSTANTIATE_TEST_SUITE_P(Rows, RememberedOrientation,
                         ::testing::Values(RememberedRow{"in_the_operation", true, DISPLAYCONFIG_ROTATION_ROTATE270,
                                                         DISPLAYCONFIG_SCALING_CENTERED},
                                           RememberedRow{"outside_an_operation", false, DISPLAYCONFIG_ROTATION_IDENTITY,
                                                         DISPLAYCONFIG_SCALING_IDENTITY}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A display that a path of another source is to show takes the rotation and scaling of its
// active path.
TEST(TargetOrientation, ComesFromTheActivePathOfTheSameTarget) {
  auto machine = testing::makeExtendedMachine(2);
  machine->activate(1, 1, kPortrait, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE270);
  const auto all = *machine->platformAnswer(QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE);
  std::vector<DISPLAYCONFIG_PATH_INFO> chosen;
  for (const auto& path : all.paths) {
    if (!win_utils::isPathActive(path) && path.targetInfo.id == all.paths[1].targetInfo.id) {
      chosen.push_back(path);
      win_utils::setPathActive(chosen.back());
      break;
    }
  }
  ASSERT_EQ(chosen.size(), 1u);
  ASSERT_EQ(chosen[0].targetInfo.rotation, DISPLAYCONFIG_ROTATION_IDENTITY);
  win_utils::takeTargetOrientation(chosen, all.paths);
  EXPECT_EQ(chosen[0].targetInfo.rotation, DISPLAYCONFIG_ROTATION_ROTATE270);
}

// Some displays take their highest refresh rate when HDR is switched: the mode each had goes back,
// also when the change is refused for another display and rolled back.
struct HdrRateRow {
  const char* name;
  bool other_refuses;
};

class HdrKeepsTheRate : public DesktopLayout, public ::testing::WithParamInterface<HdrRateRow> {};

TEST_P(HdrKeepsTheRate, OfEveryDisplaySwitched) {
  useMachine(testing::makeExtendedMachine(2));
  machine->monitor(1).hdr_switch_takes_highest_rate = true;
  machine->faults(0).hdr_set_fails = GetParam().other_refuses;
  const auto mode = machine->display(1).mode;
  EXPECT_EQ(device->setHdrStates({{A, HdrState::Enabled}, {C, HdrState::Enabled}}), !GetParam().other_refuses);
  EXPECT_EQ(machine->display(1).hdr, GetParam().other_refuses ? HdrState::Disabled : HdrState::Enabled);
  EXPECT_EQ(machine->display(1).mode, mode);
}

INSTANTIATE_TEST_SUITE_P(Rows, HdrKeepsTheRate,
                         ::testing::Values(HdrRateRow{"switched", false}, HdrRateRow{"rolled_back", true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A read of the displays fails for a moment, at any one of the device calls of the switch: a
// display whose mode before the switch is not known could not be given it back, so a switch
// that goes ahead has read it; whatever the answer, the display ends in the mode it had.
TEST_F(DesktopLayout, OneFailedDeviceCallNeverLeavesTheRateAnHdrSwitchMoved) {
  const auto use_rate_mover = [this]() {
    useMachine(testing::makeExtendedMachine(2));
    machine->monitor(1).hdr_switch_takes_highest_rate = true;
    return machine->display(1).mode;
  };
  static_cast<void>(use_rate_mover());
  const auto start = machine->deviceCallCount();
  ASSERT_TRUE(device->setHdrStates({{A, HdrState::Enabled}}));
  const auto calls = machine->deviceCallCount() - start;
  for (std::size_t call = 1; call <= calls; ++call) {
    const auto mode = use_rate_mover();
    machine->failDeviceCallAfter(call);
    static_cast<void>(device->setHdrStates({{A, HdrState::Enabled}}));
    EXPECT_EQ(machine->display(1).mode, mode) << "device call " << call << " of " << calls;
  }
}

}  // namespace
}  // namespace velkor
