/*
 * Checks how WinDisplayDevice reads the active topology and changes it, run against a simulated
 * machine instead of real displays. The reading tests build a machine, take displays away or make
 * queries fail, and compare the groups returned. The changing tests install a machine through
 * useMachine, script its failures, call setTopology, and then examine the recorded calls, the log
 * and the displays' final state. Together they pin one path through setTopology: check the input,
 * read the current topology, stop if it is the same, ask for a remembered layout, create one if
 * that is refused, read back, and restore if the read-back fails. Scripting and clearing records
 * must come after the machine exists and before the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "display_settings/testing/device_test_fixture.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/types/json.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {
namespace {

using testing::LogCapture;
using testing::simDeviceId;
using Level = Logger::LogLevel;

// Ids deliberately sort differently from display numbers: by display the order is C, A, D, B, by
// id it is A, B, C, D. An expected value therefore shows which of the two orders a result follows.
const std::string A = simDeviceId(1);  // "{dev-a}", display 1
const std::string B = simDeviceId(3);  // "{dev-b}", display 3
const std::string C = simDeviceId(0);  // "{dev-c}", display 0
const std::string D = simDeviceId(2);  // "{dev-d}", display 2

enum class Layout { Extended, Cloned, Stacked };

// Rows are filled by position, so a new field belongs at the end or every row must change.
struct CurrentRow {
  // Becomes part of the generated test name, so it must be unique among the rows and use only
  // letters, digits and underscores.
  const char* name;
  std::size_t displays;
  Layout layout;
  ActiveTopology expected;
};

class CurrentTopology : public ::testing::TestWithParam<CurrentRow> {};

TEST_P(CurrentTopology, GroupsDisplaysByDesktopPosition) {
  const auto& row = GetParam();
  // A layout that is neither Cloned nor Stacked builds the extended machine, so a new enumerator
  // needs its own branch here. With three displays, Cloned gives {{C, A}, {D}}: only the first two
  // share a position.
  auto machine = row.layout == Layout::Cloned    ? testing::makeClonedMachine(row.displays)
                 : row.layout == Layout::Stacked ? testing::makeStackedMachine(row.displays)
                                                 : testing::makeExtendedMachine(row.displays);
  WinDisplayDevice device{machine};
  EXPECT_EQ(device.getCurrentTopology(), row.expected);
}

// Displays stacked above each other share their x: only a shared position in both axes makes
// a clone.
INSTANTIATE_TEST_SUITE_P(Rows, CurrentTopology,
                         ::testing::Values(CurrentRow{"one", 1, Layout::Extended, {{C}}},
                                           CurrentRow{"two", 2, Layout::Extended, {{C}, {A}}},
                                           CurrentRow{"three", 3, Layout::Extended, {{C}, {A}, {D}}},
                                           CurrentRow{"four", 4, Layout::Extended, {{C}, {A}, {D}, {B}}},
                                           CurrentRow{"clone_pair", 2, Layout::Cloned, {{C, A}}},
                                           CurrentRow{"clone_and_one", 3, Layout::Cloned, {{C, A}, {D}}},
                                           CurrentRow{"clone_and_two", 4, Layout::Cloned, {{C, A}, {D}, {B}}},
                                           CurrentRow{"stacked_two", 2, Layout::Stacked, {{C}, {A}}},
                                           CurrentRow{"stacked_three", 3, Layout::Stacked, {{C}, {A}, {D}}}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(CurrentTopologyFallback, NoActiveDisplayGivesEveryDisplayExtendedInIdOrder) {
  auto machine = testing::makeExtendedMachine(3);
  for (std::size_t display = 0; display < 3; ++display) {
    machine->deactivate(display);
  }
  WinDisplayDevice device{machine};
  EXPECT_EQ(device.getCurrentTopology(), (ActiveTopology{{A}, {C}, {D}}));
}

// Unplugging, unlike deactivating, leaves the fallback nothing to enumerate. The error in the log
// is what tells this empty result from other causes.
TEST(CurrentTopologyFallback, NothingAvailableIsEmptyWithError) {
  auto machine = testing::makeExtendedMachine(2);
  machine->unplug(0);
  machine->unplug(1);
  WinDisplayDevice device{machine};
  LogCapture log;
  EXPECT_TRUE(device.getCurrentTopology().empty());
  EXPECT_TRUE(log.contains(Level::Error, "Failed to enumerate available devices for full extended topology!"));
}

// A failed query is not the same as a query that finds no active display. If it led to the
// fallback, a caller would receive a made-up extended topology; the zero count of All queries
// shows that the enumeration is never started.
TEST(CurrentTopologyFallback, FailedActiveQueryIsEmptyWithoutFallback) {
  auto machine = testing::makeExtendedMachine(2);
  machine->failQueries(QueryType::Active);
  WinDisplayDevice device{machine};
  EXPECT_TRUE(device.getCurrentTopology().empty());
  EXPECT_EQ(machine->queryCount(QueryType::All), 0u);
}

// Display 2 is D. The result is empty rather than {{C}, {A}}, because a partial answer would look
// like a topology in which D is switched off.
TEST(CurrentTopologyFallback, DisplayWithoutSourceModeEmptiesEverything) {
  auto machine = testing::makeExtendedMachine(3);
  machine->faults(2).no_source_mode = true;
  WinDisplayDevice device{machine};
  LogCapture log;
  EXPECT_TRUE(device.getCurrentTopology().empty());
  EXPECT_TRUE(log.contains(Level::Error, "Active device does not have a source mode: " + D + "!"));
}

class SetTopology : public testing::DeviceOnMachine {};

struct ChangeRow {
  const char* name;
  bool start_cloned;
  std::size_t displays;
  ActiveTopology requested;
  std::vector<UINT32> flags;                // every call, in order
  // Rows that leave this out answer with 1610; being last is what lets them omit it.
  LONG miss_code{ERROR_BAD_CONFIGURATION};  // what Windows answers a topology it remembers no layout of
};

// Uses WithParamInterface because the fixture already brings in the test base class; TestWithParam
// would add a second one.
class TopologyChange : public SetTopology, public ::testing::WithParamInterface<ChangeRow> {};

TEST_P(TopologyChange, AppliesAndReadsBack) {
  const auto& row = GetParam();
  useMachine(row.start_cloned ? testing::makeClonedMachine(row.displays) : testing::makeExtendedMachine(row.displays));
  // Set on the machine that useMachine has just installed; a later useMachine call would replace
  // that machine and lose the setting.
  machine->setTopologyDatabaseMissCode(row.miss_code);
  ASSERT_TRUE(device->setTopology(row.requested));
  EXPECT_EQ(machine->setDisplayConfigFlags(), row.flags);
  // The comparison ignores order, because the read-back follows the machine's order and not the
  // request's: {{B}, {D, C}, {A}} matches {{C, D}, {A}, {B}}.
  EXPECT_TRUE(device->isSameTopology(device->getCurrentTopology(), row.requested));
  // Counts the warnings instead of looking for one, so a second trip through the retry would fail
  // the test.
  const auto retries = std::count_if(log.lines().begin(), log.lines().end(), [](const auto& line) {
    return line.level == Level::Warning &&
           line.text.find(" failed to change topology using the topology from Windows DB!") != std::string::npos;
  });
  EXPECT_EQ(static_cast<std::size_t>(retries), 1u);  // one warning for the retry
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TopologyChange,
    ::testing::Values(
        // Windows remembers no layout for a new arrangement: asked first without applying, it says
        // so (the documented 1610), and the arrangement is created from all paths.
        ChangeRow{"clone_to_extend", true, 2, {{C}, {A}}, {0xA050, 0x84A0}},
        ChangeRow{"extend_to_clone", false, 2, {{C, A}}, {0xA050, 0x84A0}},
        ChangeRow{"extend_to_single", false, 3, {{A}}, {0xA050, 0x84A0}},
        ChangeRow{"four_to_clone_and_two", false, 4, {{B}, {D, C}, {A}}, {0xA050, 0x84A0}},
        ChangeRow{"clone_to_extend_four", true, 4, {{C}, {A}, {D}, {B}}, {0xA050, 0x84A0}},
        // The general failure that some systems answer instead takes the same road.
        ChangeRow{"extend_to_clone_general_failure", false, 2, {{C, A}}, {0xA050, 0x84A0}, ERROR_GEN_FAILURE},
        ChangeRow{"extend_to_single_general_failure", false, 3, {{A}}, {0xA050, 0x84A0}, ERROR_GEN_FAILURE}),
    [](const auto& info) { return std::string{info.param.name}; });

// The helper applies under Skip: an arrangement Windows remembers nothing of must still reach
// setTopology as the database miss it is, not as the code of a later stage.
TEST_F(SetTopology, UnknownArrangementUnderSkipKeepsTheDatabaseMissCode) {
  useMachine(testing::makeExtendedMachine(2));
  // Held in a named variable so that it lasts to the end of the test and covers the setTopology
  // call below.
  const ScopedDisplayStackRecoveryBehavior skip{DisplayStackRecoveryBehavior::Skip};
  ASSERT_TRUE(device->setTopology({{C, A}}));
  EXPECT_TRUE(log.contains(Level::Warning,
                           machine->getErrorString(ERROR_BAD_CONFIGURATION) +
                               " failed to change topology using the topology from Windows DB! Asking Windows to "
                               "create the topology."));
  EXPECT_EQ(machine->recoverCalls(), 0u);
  // An equal position in both axes is what makes two displays a clone, so this confirms the change
  // without going through the device's own reading.
  EXPECT_EQ(machine->display(1).position, machine->display(0).position);
}

// The three-display layout is known from the machine's start, so returning to it after A alone
// needs no creation step, in contrast to the 0x84A0 calls for new arrangements.
TEST_F(SetTopology, RememberedLayoutIsTakenFromTheDatabase) {
  useMachine(testing::makeExtendedMachine(3));
  ASSERT_TRUE(device->setTopology({{A}}));
  // Drops the calls made by the first change, so the flags checked below belong to the return to
  // three displays alone.
  machine->clearRecords();
  ASSERT_TRUE(device->setTopology({{C}, {A}, {D}}));
  // Asked first without applying, then applied.
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0xA050, 0xA090}));
  // The third place in a row of 1920-wide displays: 0, 1920, 3840. The position comes from the
  // remembered layout, as the request names only ids.
  EXPECT_EQ(machine->display(2).position, (Point{3840, 0}));
  // Both the question and the apply must have this shape: the active paths alone and no modes. As
  // the mode array is empty, neither index may refer to an entry. The source index is a 16-bit
  // part of its word and the target index a full 32 bits, hence the two widths.
  for (const auto& call : machine->setDisplayConfigCalls()) {
    EXPECT_TRUE(call.modes.empty());
    ASSERT_EQ(call.paths.size(), 3u);
    for (const auto& path : call.paths) {
      EXPECT_EQ(path.flags & DISPLAYCONFIG_PATH_ACTIVE, static_cast<UINT32>(DISPLAYCONFIG_PATH_ACTIVE));
      EXPECT_EQ(path.sourceInfo.sourceModeInfoIdx, 0xFFFFu);
      EXPECT_EQ(path.targetInfo.modeInfoIdx, 0xFFFFFFFFu);
    }
  }
}

// The machine reads as {{C, A}, {D}}. Sorting the ids in each group and then the groups makes it
// equal to the request, so the displays are not disturbed.
TEST_F(SetTopology, SameTopologyInAnotherOrderAppliesNothing) {
  useMachine(testing::makeClonedMachine(3));
  EXPECT_TRUE(device->setTopology({{D}, {A, C}}));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
  EXPECT_TRUE(log.contains(Level::Debug, "Same topology provided."));
}

// Three ids in one group break the limit of two. The input is judged before the machine is
// consulted, which the zero sum of both query kinds proves.
TEST_F(SetTopology, InvalidTopologyQueriesNothing) {
  useMachine(testing::makeExtendedMachine(2));
  EXPECT_FALSE(device->setTopology({{A, C, D}}));
  EXPECT_TRUE(log.contains(Level::Error, "Topology input is invalid!"));
  EXPECT_EQ(machine->queryCount(QueryType::Active) + machine->queryCount(QueryType::All), 0u);
}

// An empty current topology means the read failed, so the change stops before anything is applied;
// there would be no known state to compare with.
TEST_F(SetTopology, UnreadableCurrentTopologyFails) {
  useMachine(testing::makeExtendedMachine(2));
  machine->failQueries(QueryType::Active);
  EXPECT_FALSE(device->setTopology({{A}}));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to get current topology!"));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
}

// The request is well formed, one group with one id, so it passes the validity check and fails
// only when no display matches the id. That must happen before the first configuration call,
// leaving both displays on.
TEST_F(SetTopology, UnknownDisplayFailsBeforeApplying) {
  useMachine(testing::makeExtendedMachine(2));
  EXPECT_FALSE(device->setTopology({{"{unknown}"}}));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
}

// With no display active the current topology is only the every-display-extended stand-in;
// asking for that very topology must still switch the displays on.
TEST_F(SetTopology, NoActiveDisplayStandInIsNotTakenForTheSameTopology) {
  useMachine(testing::makeExtendedMachine(2));
  machine->deactivate(0);
  machine->deactivate(1);
  ASSERT_EQ(device->getCurrentTopology(), (ActiveTopology{{A}, {C}}));
  EXPECT_TRUE(device->setTopology({{A}, {C}}));
  EXPECT_FALSE(log.containsText("Same topology provided."));
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  EXPECT_FALSE(machine->setDisplayConfigCalls().empty());
}

struct RetryRow {
  const char* name;
  LONG first_code;
  // A value scripts a failure of the second call. When absent, that call is left to succeed;
  // whether it is expected at all is worked out in the test from first_code.
  std::optional<LONG> retry_code;  // absent: no retry expected
  bool result;
  std::string message;
  Level level;
};

class TopologyRetry : public SetTopology, public ::testing::WithParamInterface<RetryRow> {};

// Failures are tied to the flags of a call, so the question (0xA050) and the creation (0x84A0) can
// fail independently. Access denied ends after {0xA050} with false; a general failure followed by
// no scripted second failure gives {0xA050, 0x84A0} with true.
TEST_P(TopologyRetry, OnlyGenFailureBadConfigurationAndInvalidParameterRetryOnceWithAllPaths) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(2));
  machine->failSetDisplayConfigWithFlags(0xA050, row.first_code);
  if (row.retry_code) {
    machine->failSetDisplayConfigWithFlags(0x84A0, *row.retry_code);
  }
  EXPECT_EQ(device->setTopology({{C, A}}), row.result);
  std::vector<UINT32> expected_flags{0xA050};
  if (row.retry_code || row.first_code == ERROR_GEN_FAILURE || row.first_code == ERROR_BAD_CONFIGURATION ||
      row.first_code == ERROR_INVALID_PARAMETER) {
    expected_flags.push_back(0x84A0);
  }
  EXPECT_EQ(machine->setDisplayConfigFlags(), expected_flags);
  EXPECT_TRUE(log.contains(row.level, row.message)) << row.message;
  if (expected_flags.size() == 2) {
    // The retry hands Windows every path, the chosen ones active, without modes.
    const auto& retry = machine->setDisplayConfigCalls()[1];
    // The All query includes inactive paths, so this tells the full list from the short one sent
    // with the first call.
    EXPECT_EQ(retry.paths.size(), machine->queryDisplayConfig(QueryType::All)->paths.size());
    EXPECT_TRUE(retry.modes.empty());
  }
}

// The first code picks the wording: a general failure and 1610 speak of the Windows DB, an invalid
// parameter of the supplied config. When both calls fail, the bracketed code is the second one, so
// an invalid parameter followed by a general failure reports ERROR_GEN_FAILURE.
INSTANTIATE_TEST_SUITE_P(
    Rows, TopologyRetry,
    ::testing::Values(
        RetryRow{"gen_failure_then_created", ERROR_GEN_FAILURE, std::nullopt, true,
                 "[code: ERROR_GEN_FAILURE, message: simulated] failed to change topology using the topology from "
                 "Windows DB! Asking Windows to create the topology.",
                 Level::Warning},
        RetryRow{"invalid_parameter_then_created", ERROR_INVALID_PARAMETER, std::nullopt, true,
                 "[code: ERROR_INVALID_PARAMETER, message: simulated] failed to change topology configuration; "
                 "retrying with supplied config and relaxed changes.",
                 Level::Warning},
        RetryRow{"gen_failure_twice", ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, false,
                 "[code: ERROR_GEN_FAILURE, message: simulated] failed to create new topology configuration!",
                 Level::Error},
        RetryRow{"invalid_parameter_then_gen_failure", ERROR_INVALID_PARAMETER, ERROR_GEN_FAILURE, false,
                 "[code: ERROR_GEN_FAILURE, message: simulated] failed to create new topology configuration with "
                 "supplied config!",
                 Level::Error},
        RetryRow{"bad_configuration_then_created", ERROR_BAD_CONFIGURATION, std::nullopt, true,
                 "[code: 1610, message: simulated] failed to change topology using the topology from Windows DB! "
                 "Asking Windows to create the topology.",
                 Level::Warning},
        RetryRow{"bad_configuration_twice", ERROR_BAD_CONFIGURATION, ERROR_BAD_CONFIGURATION, false,
                 "[code: 1610, message: simulated] failed to create new topology configuration!", Level::Error},
        RetryRow{"access_denied_no_retry", ERROR_ACCESS_DENIED, std::nullopt, false,
                 "[code: ERROR_ACCESS_DENIED, message: simulated] failed to change topology configuration!",
                 Level::Error}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(SetTopology, UnreadableResultPutsTheSavedConfigurationBack) {
  useMachine(testing::makeExtendedMachine(3));
  // Taken before the failing query is armed, and with inactive paths included, since the restore
  // is expected to hand back the complete configuration.
  const auto saved = machine->queryDisplayConfig(QueryType::All);
  machine->clearRecords();
  // Queries of setTopology: current topology, all paths, then the read-back.
  machine->failQueryAfter(3);
  // Going from {C}, {A}, {D} to {C}, {A}, the question misses, the creation succeeds, and the
  // third query then fails. As the outcome cannot be known, the old configuration is applied again
  // by the 0x80A0 call and the result is false.
  EXPECT_FALSE(device->setTopology({{C}, {A}}));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to get updated topology!"));
  ASSERT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0xA050, 0x84A0, 0x80A0}));
  const auto& restore = machine->setDisplayConfigCalls().back();
  // The sizes must match before the byte comparisons, which read as many elements from the restore
  // as were saved.
  ASSERT_EQ(restore.paths.size(), saved->paths.size());
  ASSERT_EQ(restore.modes.size(), saved->modes.size());
  EXPECT_EQ(
      0, std::memcmp(restore.paths.data(), saved->paths.data(), sizeof(DISPLAYCONFIG_PATH_INFO) * saved->paths.size()));
  EXPECT_EQ(
      0, std::memcmp(restore.modes.data(), saved->modes.data(), sizeof(DISPLAYCONFIG_MODE_INFO) * saved->modes.size()));
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(machine->display(2).position, (Point{3840, 0}));
}

// A read of one display's source name fails for a moment, at any one of the device calls a
// change to A alone makes. A's own path keeps its rotation: moved to another source, A would be
// turned on afresh, unrotated, as Windows remembers no layout of A alone. A refused change
// leaves everything as it was.
TEST_F(SetTopology, OneFailedDeviceCallNeverTurnsARotatedDisplayAround) {
  const DisplayMode sideways{{1080, 1920}, {60, 1}};
  // Each pass builds a fresh machine and moves the failure one device call later, so nothing
  // carries over between passes. The pass number is added to each message to show which call broke
  // the rule.
  for (std::size_t call = 1; call <= 30; ++call) {
    auto sim = testing::makeExtendedMachine(2);
    sim->activate(1, 1, sideways, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
    sim->saveToDatabase();
    // Forgetting comes last, so no stored layout can give A its rotation back; it has to survive
    // through A's own path.
    sim->forgetTopologyDatabase();
    useMachine(sim);
    machine->failDeviceCallAfter(call);
    // Either outcome is accepted. A refusal must leave both displays on, while the checks below
    // apply to success and refusal alike.
    if (!device->setTopology({{A}})) {
      EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1})) << call;
    }
    // A display without a source is switched off, so this has to hold before its rotation and mode
    // mean anything.
    ASSERT_TRUE(machine->display(1).source_id) << call;
    EXPECT_EQ(machine->display(1).rotation, DISPLAYCONFIG_ROTATION_ROTATE90) << call;
    EXPECT_EQ(machine->display(1).mode, sideways) << call;
  }
}

TEST_F(SetTopology, DifferentArrangementFromWindowsStillSucceedsWithWarning) {
  useMachine(testing::makeExtendedMachine(2));
  // The driver puts the old arrangement back before the read-back sees the new one.
  machine->revertNextApplyAfterReads(0);
  const ActiveTopology requested{{C, A}};
  // A readable but different result counts as success with a warning and is not rolled back,
  // unlike a result that cannot be read. Here {{C, A}} was requested and {{C}, {A}} remains, and
  // the warning must show both.
  EXPECT_TRUE(device->setTopology(requested));
  const ActiveTopology applied{{C}, {A}};
  EXPECT_TRUE(log.contains(Level::Warning,
                           "Requested topology differs from applied topology; proceeding with OS-selected topology.\n"
                           "  - requested: " +
                               toJson(requested, compactJsonIndent) +
                               "\n  - applied:   " + toJson(applied, compactJsonIndent)));
}

}  // namespace
}  // namespace velkor
