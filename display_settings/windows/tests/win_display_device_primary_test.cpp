/*
 * Checks which display is primary and how that is changed, along with moving a single display,
 * restoring the configuration Windows has stored, and reading or setting HDR. The tests run on a
 * simulated machine and compare its positions, states and recorded calls with what is expected.
 * Being primary means sitting at desktop position (0, 0), so making a display primary shifts all
 * the desktops, while a plain move touches one. HDR changes are made display by display and undone
 * if a later one fails.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "display_settings/testing/device_test_fixture.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {
namespace {

using testing::LogCapture;
using testing::simDeviceId;
using Level = Logger::LogLevel;

const std::string A = simDeviceId(1);  // display 1
const std::string C = simDeviceId(0);  // display 0
const std::string D = simDeviceId(2);  // display 2

const DisplayMode kFullHd{{1920, 1080}, {60, 1}};
const DisplayMode kHd{{1280, 720}, {60, 1}};

class PrimaryAndOrigin : public testing::DeviceOnMachine {};

// An unset error means more than no expectation: the test then demands that nothing at warning
// level or above was logged.
struct PrimaryRow {
  const char* name;
  std::string id;
  bool primary;
  std::optional<std::string> error;
};

class IsPrimary : public PrimaryAndOrigin, public ::testing::WithParamInterface<PrimaryRow> {};

// A false answer can mean two things, and only the log separates them. A is active at x = 1920 and
// is quietly not primary, while a switched-off display or an empty id is an error.
TEST_P(IsPrimary, OnlyTheDisplayAtTheOrigin) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(3));
  machine->deactivate(2);
  EXPECT_EQ(device->isPrimary(row.id), row.primary);
  if (row.error) {
    EXPECT_TRUE(log.contains(Level::Error, *row.error));
  } else {
    EXPECT_EQ(log.countAtOrAbove(Level::Warning), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IsPrimary,
    ::testing::Values(PrimaryRow{"at_origin", C, true, std::nullopt}, PrimaryRow{"right_of_it", A, false, std::nullopt},
                      PrimaryRow{"inactive", D, false, "Failed to find active device for " + D + "!"},
                      PrimaryRow{"empty_id", "", false, "Device id is empty!"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(PrimaryAndOrigin, NewPrimaryShiftsEveryDesktopAlike) {
  useMachine(testing::makeExtendedMachine(3));
  // Placed left of the origin, so that the shift is positive and differs from the default layout.
  machine->activate(2, 2, kHd, {-1280, 0});
  ASSERT_TRUE(device->setAsPrimary(D));
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x80A0}));
  // The new primary's old position is subtracted from every desktop: 0 - (-1280) = 1280, 1920 +
  // 1280 = 3200, and -1280 + 1280 = 0. The layout stays the same relative to itself, and
  // everything goes out in a single set call.
  EXPECT_EQ(machine->display(0).position, (Point{1280, 0}));
  EXPECT_EQ(machine->display(1).position, (Point{3200, 0}));
  EXPECT_EQ(machine->display(2).position, (Point{0, 0}));
  EXPECT_TRUE(device->isPrimary(D));
}

TEST_F(PrimaryAndOrigin, ClonedPairShiftsItsSharedSourceOnce) {
  auto sim = std::make_shared<testing::SimulatedDisplayMachine>();
  const auto adapter = sim->addAdapter(LUID{0x1000, 0}, 4);
  for (std::size_t display = 0; display < 3; ++display) {
    sim->addDisplay(adapter, testing::simMonitor(display));
  }
  sim->activate(0, 0, kFullHd, {0, 0});
  // Displays 1 and 2 are both activated on source 1, which makes them clones with one shared
  // position at x = 1920.
  sim->activate(1, 1, kFullHd, {1920, 0});
  sim->activate(2, 1, kFullHd, {1920, 0});
  useMachine(sim);

  ASSERT_TRUE(device->setAsPrimary(D));
  // The shared source must be moved once, not once per path. One shift by -1920 puts it at 0; a
  // second would leave it at -1920, and neither clone would be primary. D's path comes after its
  // partner's, so D is the one named as skipped.
  EXPECT_EQ(machine->display(0).position, (Point{-1920, 0}));
  EXPECT_EQ(machine->display(1).position, (Point{0, 0}));
  EXPECT_EQ(machine->display(2).position, (Point{0, 0}));
  EXPECT_TRUE(log.contains(Level::Debug, "Device " + D +
                                             " shares the same mode index as a previous device. Device is duplicated. "
                                             "Skipping."));
}

TEST_F(PrimaryAndOrigin, CurrentPrimaryAppliesNothing) {
  useMachine(testing::makeExtendedMachine(2));
  EXPECT_TRUE(device->setAsPrimary(C));
  EXPECT_TRUE(log.contains(Level::Debug, "Device " + C + " is already a primary device."));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
}

// Three different failures, each with its own message: a display that is off, an empty id, and a
// refused set call. After the last one C is still primary, so the refused request left the layout
// alone.
TEST_F(PrimaryAndOrigin, PrimaryFailuresSayWhy) {
  useMachine(testing::makeExtendedMachine(3));
  machine->deactivate(2);
  EXPECT_FALSE(device->setAsPrimary(D));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to find device for " + D + "!"));
  EXPECT_FALSE(device->setAsPrimary(""));
  EXPECT_TRUE(log.contains(Level::Error, "Device id is empty!"));

  machine->failSetDisplayConfigAfter(1, ERROR_GEN_FAILURE);
  EXPECT_FALSE(device->setAsPrimary(A));
  EXPECT_TRUE(log.contains(Level::Error,
                           "[code: ERROR_GEN_FAILURE, message: simulated] failed to set primary mode for " + A + "!"));
  EXPECT_TRUE(device->isPrimary(C));
}

// A is the one to become primary, yet a missing source mode on D stops everything. Every active
// desktop has to shift by the same amount, and D has no position to shift; leaving it out would
// break the layout.
TEST_F(PrimaryAndOrigin, PrimaryWithADisplayMissingItsSourceModeAppliesNothing) {
  useMachine(testing::makeExtendedMachine(3));
  machine->faults(2).no_source_mode = true;
  EXPECT_FALSE(device->setAsPrimary(A));
  EXPECT_TRUE(log.contains(Level::Error, "Active device does not have a source mode: " + D + "!"));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
}

// Origin here means the given position, not (0, 0). The other desktops keep their places, unlike
// with setAsPrimary, and the call carries 0x84A0 instead of 0x80A0.
TEST_F(PrimaryAndOrigin, MoveToOriginTouchesOnlyThatDisplay) {
  useMachine(testing::makeExtendedMachine(3));
  ASSERT_TRUE(device->moveDisplayToOrigin(D, {0, 1080}));
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x84A0}));
  EXPECT_EQ(machine->display(2).position, (Point{0, 1080}));
  EXPECT_EQ(machine->display(1).position, (Point{1920, 0}));
  EXPECT_EQ(machine->display(0).position, (Point{0, 0}));
}

// An apply_code of ERROR_SUCCESS means that no set failure is prepared. The queried flag tells
// whether the display configuration was read before the request failed; only the empty id is
// turned down earlier than that.
struct MoveFailureRow {
  const char* name;
  std::string id;
  bool missing_source_mode;
  LONG apply_code;
  std::string error;
  bool queried;
};

class MoveFailures : public PrimaryAndOrigin, public ::testing::WithParamInterface<MoveFailureRow> {};

TEST_P(MoveFailures, FailWithTheirMessage) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(2));
  machine->faults(1).no_source_mode = row.missing_source_mode;
  if (row.apply_code != ERROR_SUCCESS) {
    machine->failSetDisplayConfigAfter(1, row.apply_code);
  }
  EXPECT_FALSE(device->moveDisplayToOrigin(row.id, {3840, 0}));
  EXPECT_TRUE(log.contains(Level::Error, row.error));
  EXPECT_EQ(machine->queryCount(QueryType::Active) > 0, row.queried);
  // Whatever the reason for the failure, display 1 must still be where it started.
  EXPECT_EQ(machine->display(1).position, (Point{1920, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MoveFailures,
    ::testing::Values(
        MoveFailureRow{"empty_id", "", false, ERROR_SUCCESS, "Display id is empty; cannot move display.", false},
        MoveFailureRow{"unknown", "{nope}", false, ERROR_SUCCESS, "Failed to find path for device {nope}!", true},
        MoveFailureRow{"no_source_mode", A, true, ERROR_SUCCESS, "Device " + A + " is missing a source mode!", true},
        MoveFailureRow{
            "refused", A, false, ERROR_INVALID_PARAMETER,
            "[code: ERROR_INVALID_PARAMETER, message: simulated] failed to move device " + A + " to new origin!",
            true}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(PrimaryAndOrigin, DatabaseRestoreAppliesWhatWindowsRemembers) {
  useMachine(testing::makeExtendedMachine(3));
  // Leaves A as the only active display, so the restore has something to bring back. The records
  // are cleared afterwards, because the set calls made here would otherwise show up in the flag
  // comparison.
  ASSERT_TRUE(device->setTopology({{A}}));
  machine->clearRecords();
  ASSERT_TRUE(device->restoreFromWindowsDatabase());
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x8F}));
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1, 2}));

  machine->failSetDisplayConfigAfter(1, ERROR_ACCESS_DENIED);
  EXPECT_FALSE(device->restoreFromWindowsDatabase());
  EXPECT_TRUE(log.contains(Level::Error,
                           "[code: ERROR_ACCESS_DENIED, message: simulated] failed to restore monitor "
                           "settings from database!"));
}

// Starts each test with HDR off on displays 0 and 1 and unsupported on display 2, which is D. The
// records are cleared last, so the counts that tests check cover only their own calls.
class HdrStates : public PrimaryAndOrigin {
 protected:
  void SetUp() override {
    useMachine(testing::makeExtendedMachine(3));
    machine->setHdr(0, HdrState::Disabled);
    machine->setHdr(1, HdrState::Disabled);
    machine->monitor(2).hdr_supported = false;
    machine->clearRecords();
  }
};

// An active display without HDR support is reported as an unset state and does not spoil the
// answer. An inactive one does: asking for A and D then returns nothing, not even A's state.
TEST_F(HdrStates, ReadsKnownAndUnknownStates) {
  machine->setHdr(1, HdrState::Enabled);
  EXPECT_EQ(device->getCurrentHdrStates({A, C, D}),
            (HdrStateMap{{A, HdrState::Enabled}, {C, HdrState::Disabled}, {D, std::nullopt}}));
  machine->deactivate(2);
  EXPECT_TRUE(device->getCurrentHdrStates({A, D}).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Failed to find device for " + D + "!"));
  EXPECT_TRUE(device->getCurrentHdrStates({}).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Device id set is empty!"));
}

// An unset state means leave this display alone, so the map returned by getCurrentHdrStates can be
// passed back even when it has such entries. A map with nothing but unset states succeeds without
// a single query, whereas an empty map is an error.
TEST_F(HdrStates, UnknownEntriesAreLeftAlone) {
  EXPECT_TRUE(device->setHdrStates({{A, HdrState::Enabled}, {C, std::nullopt}}));
  EXPECT_EQ(machine->display(1).hdr, HdrState::Enabled);
  EXPECT_EQ(machine->display(0).hdr, HdrState::Disabled);
  EXPECT_EQ(machine->setHdrCalls(), 1u);

  machine->clearRecords();
  EXPECT_TRUE(device->setHdrStates({{C, std::nullopt}}));
  EXPECT_EQ(machine->queryCount(QueryType::Active), 0u);
  EXPECT_FALSE(device->setHdrStates({}));
  EXPECT_TRUE(log.contains(Level::Error, "States map is empty!"));
}

// The current state is not compared first, so a request for the state already in place still costs
// one set call and triggers it on the display.
TEST_F(HdrStates, SetsEvenWhenAlreadyInThatState) {
  EXPECT_TRUE(device->setHdrStates({{A, HdrState::Disabled}}));
  EXPECT_EQ(machine->setHdrCalls(), 1u);
}

struct HdrRollbackRow {
  const char* name;
  bool second_unsupported;  // else its set call fails
  std::optional<std::string> error;
};

class HdrRollback : public HdrStates, public ::testing::WithParamInterface<HdrRollbackRow> {};

TEST_P(HdrRollback, ChangedDisplaysAreSetBack) {
  const auto& row = GetParam();
  // "{dev-a}" (display 1) is changed first, "{dev-c}" (display 0) fails.
  if (row.second_unsupported) {
    machine->monitor(0).hdr_supported = false;
  } else {
    machine->faults(0).hdr_set_fails = true;
  }
  EXPECT_FALSE(device->setHdrStates({{A, HdrState::Enabled}, {C, HdrState::Enabled}}));
  EXPECT_EQ(machine->display(1).hdr, HdrState::Disabled);
  // Display 0 was off from the start and its change never took hold, so only A has to be undone.
  EXPECT_EQ(machine->display(0).hdr, HdrState::Disabled);
  // A on, (C's failed call,) A back.
  EXPECT_EQ(machine->setHdrCalls(), row.second_unsupported ? 2u : 3u);
  if (row.error) {
    EXPECT_TRUE(log.contains(Level::Error, *row.error));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HdrRollback,
                         ::testing::Values(HdrRollbackRow{"unsupported", true,
                                                          "HDR state cannot be changed for " + C + "!"},
                                           HdrRollbackRow{"set_fails", false, std::nullopt}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The map is walked in key order, and "{dev-0}" sorts before "{dev-a}", so the unknown display
// fails first. Nothing has been changed by then, so there is nothing to undo and no set call at
// all.
TEST_F(HdrStates, FirstFailureChangesNothing) {
  EXPECT_FALSE(device->setHdrStates({{A, HdrState::Enabled}, {D, HdrState::Enabled}, {"{dev-0}", HdrState::Enabled}}));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to find device for {dev-0}!"));
  EXPECT_EQ(machine->setHdrCalls(), 0u);
}

}  // namespace
}  // namespace velkor
