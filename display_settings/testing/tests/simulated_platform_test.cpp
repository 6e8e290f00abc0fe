/*
 * Pins what platformApply returns for a request and what it leaves behind in the displays' states.
 * Requests mostly start as the machine's own answer, which is a valid configuration, and are then
 * edited, so that a refusal can be traced to the edit. One table varies the flags over fixed kinds
 * of input, a second varies single fields under fixed flags, and the tests after them follow
 * refresh rates, clones, the database and remembered topologies over several applies.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/win_api_headers.h"

// The simulated machine stands in for Windows below every display test, so its answers to the
// platform calls are pinned here, as the SetDisplayConfig and QueryDisplayConfig documentation
// gives them: the valid flag combinations, the mode indices, the layout of the answers.

namespace velkor::testing {
namespace {

constexpr UINT32 kActiveAware = QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE;
constexpr UINT32 kAllAware = QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE;
constexpr UINT32 kApplySupplied = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;  // 0x80A0
const DisplayMode kFullHd{{1920, 1080}, {60, 1}};

// Dereferences the answer unchecked, so the flags must be ones the machine answers. The result is
// the caller's own copy and may be edited freely.
DisplayConfigQueryResult active(const SimulatedDisplayMachine& machine, UINT32 flags = kActiveAware) {
  return *machine.platformAnswer(flags);
}

// The request a topology change hands Windows: the active paths, each with its clone group and
// no mode index.
DisplayConfigQueryResult topologyOnly(const SimulatedDisplayMachine& machine) {
  auto config = active(machine);
  for (std::uint32_t index = 0; index < config.paths.size(); ++index) {
    // Gives every path a group of its own, which describes an extended desktop; clone groups of
    // the original answer are overwritten.
    config.paths[index].sourceInfo.cloneGroupId = index;
    // Group and source index share one 32-bit word, so only the index half is set to its invalid
    // value. Path 1 ends up as 0xFFFF0001; writing the whole-word invalid value would wipe out the
    // group.
    config.paths[index].sourceInfo.sourceModeInfoIdx = 0xFFFF;
    config.paths[index].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  }
  // A topology request may carry no modes: the row topology_supplied_with_modes expects a refusal.
  config.modes.clear();
  return config;
}

// Copies the state of every display, so that a snapshot taken before an apply isn't changed by it.
std::vector<SimDisplayState> statesOf(const SimulatedDisplayMachine& machine) {
  std::vector<SimDisplayState> states;
  for (std::size_t index = 0; index < machine.displayCount(); ++index) {
    states.push_back(machine.display(index));
  }
  return states;
}

// Passing both end iterators makes lists of different length unequal instead of reading past the
// shorter one. Only source, mode, position and rotation count; a change in availability alone goes
// unnoticed.
bool sameStates(const std::vector<SimDisplayState>& lhs, const std::vector<SimDisplayState>& rhs) {
  return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(), [](const auto& a, const auto& b) {
    return a.source_id == b.source_id && a.mode == b.mode && a.position == b.position && a.rotation == b.rotation;
  });
}

// Names the request a row sends. The request itself can't sit in the table, because it is built
// from the machine that the test creates.
enum class Input { None, Configuration, ClassicConfiguration, TopologyOnly };

struct FlagRow {
  const char* name;
  UINT32 flags;
  Input input;
  // The exact code expected from the apply, not just success or failure.
  LONG code;
};

class SetDisplayConfigFlags : public ::testing::TestWithParam<FlagRow> {};

TEST_P(SetDisplayConfigFlags, FollowTheDocumentedCombinations) {
  const auto& row = GetParam();
  auto machine = makeExtendedMachine(2);
  DisplayConfigQueryResult request;
  // With None the request stays empty, without paths or modes, as the database and topology flag
  // rows need it.
  switch (row.input) {
    case Input::None:
      break;
    case Input::Configuration:
      request = active(*machine);
      break;
    case Input::ClassicConfiguration:
      request = active(*machine, QDC_ONLY_ACTIVE_PATHS);
      break;
    case Input::TopologyOnly:
      request = topologyOnly(*machine);
      break;
  }
  // Taken before the apply, so that it also catches a validation or a refused call that moves
  // something.
  const auto before = statesOf(*machine);
  EXPECT_EQ(machine->platformApply(request, row.flags), row.code);
  EXPECT_TRUE(sameStates(statesOf(*machine), before));  // every row asks for what is there already
}

// The numbers are raw SDC_ bits: 0x80A0 is kApplySupplied, 0x200 on top gives the saved row 0x82A0
// and 0x400 the relaxed row 0x84A0. Each call needs exactly one of validate (0x40) and apply
// (0x80), which is why 0x80E0 and 0x8020 both fail. Forced enumeration and no optimization pass
// with apply but fail with validate. The aware bit has to go with the layout, so the classic rows
// leave out 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Rows, SetDisplayConfigFlags,
    ::testing::Values(
        FlagRow{"supplied_config_applied", 0x80A0, Input::Configuration, ERROR_SUCCESS},
        FlagRow{"supplied_config_validated", 0x8060, Input::Configuration, ERROR_SUCCESS},
        FlagRow{"supplied_config_saved", 0x82A0, Input::Configuration, ERROR_SUCCESS},
        FlagRow{"supplied_config_relaxed", 0x84A0, Input::Configuration, ERROR_SUCCESS},
        FlagRow{"classic_layout_applied", 0x00A0, Input::ClassicConfiguration, ERROR_SUCCESS},
        FlagRow{"classic_layout_validated", 0x0060, Input::ClassicConfiguration, ERROR_SUCCESS},
        FlagRow{"validate_and_apply", 0x80E0, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"neither_validate_nor_apply", 0x8020, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"no_flags", 0, Input::None, ERROR_INVALID_PARAMETER},
        FlagRow{"unknown_flag", 0x80A0 | 0x4000, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"supplied_config_without_paths", 0x80A0, Input::None, ERROR_INVALID_PARAMETER},
        FlagRow{"supplied_config_and_topology", 0x80B0, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"database_current_applied", 0x8F, Input::None, ERROR_SUCCESS},
        FlagRow{"database_current_validated", 0x4F, Input::None, ERROR_SUCCESS},
        FlagRow{"database_current_with_paths", 0x8F, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"one_topology_flag", 0x84, Input::None, ERROR_SUCCESS},
        // Any combination of the topology flags is one source of the configuration.
        FlagRow{"two_topology_flags", 0x86, Input::None, ERROR_SUCCESS},
        FlagRow{"topology_supplied_validated", 0xA050, Input::TopologyOnly, ERROR_SUCCESS},
        FlagRow{"topology_supplied_with_modes", 0xA090, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"topology_supplied_without_paths", 0x8090, Input::None, ERROR_INVALID_PARAMETER},
        FlagRow{"path_order_changes_without_topology", 0xA0A0, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"save_to_database_without_supplied_config", 0x8290, Input::TopologyOnly, ERROR_INVALID_PARAMETER},
        FlagRow{"forced_enumeration_applied", 0x90A0, Input::Configuration, ERROR_SUCCESS},
        FlagRow{"forced_enumeration_validated", 0x9060, Input::Configuration, ERROR_INVALID_PARAMETER},
        FlagRow{"forced_enumeration_of_the_database", 0x108F, Input::None, ERROR_INVALID_PARAMETER},
        FlagRow{"no_optimization_applied", 0x81A0, Input::Configuration, ERROR_SUCCESS},
        FlagRow{"no_optimization_validated", 0x8160, Input::Configuration, ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string{info.param.name}; });

// A request built from a virtual-mode-aware answer of a two-display machine (display 0 at the
// origin, display 1 to its right), edited by the row.
struct IndexRow {
  const char* name;
  // Changes the request in place before it is sent. It works on a copy of the answer, so the
  // machine itself sees nothing of it until the apply.
  std::function<void(DisplayConfigQueryResult&)> edit;
  LONG code;
};

class ModeIndices : public ::testing::TestWithParam<IndexRow> {};

TEST_P(ModeIndices, AreCheckedForRangeTypeAndOwner) {
  const auto& row = GetParam();
  auto machine = makeExtendedMachine(2);
  auto request = active(*machine);
  row.edit(request);
  const auto before = statesOf(*machine);
  EXPECT_EQ(machine->platformApply(request, kApplySupplied), row.code);
  // States are compared only for refused rows, since some accepted rows resize display 1 and are
  // meant to change it.
  if (row.code != ERROR_SUCCESS) {
    EXPECT_TRUE(sameStates(statesOf(*machine), before));
  }
}

DISPLAYCONFIG_PATH_INFO& second(DisplayConfigQueryResult& config) { return config.paths[1]; }
// Looks the mode up through the path's own source index, so it must be called while that index is
// still valid. Clearing the target side doesn't disturb it.
DISPLAYCONFIG_SOURCE_MODE& secondSource(DisplayConfigQueryResult& config) {
  return config.modes[second(config).sourceInfo.sourceModeInfoIdx].sourceMode;
}
// Changes the size only in the source mode. The target mode and the desktop image still say
// 1920x1080 until the caller clears their indices, and the rows below differ in which of them they
// clear.
void resizeSecond(DisplayConfigQueryResult& config) {
  secondSource(config).width = 1280;
  secondSource(config).height = 720;
}

// The unedited answer holds six modes, so an index equal to modes.size() is 6, the first one out
// of range. Rows that point at an existing entry test its type and its owner instead: the index is
// in range, but the entry is of another kind or belongs to display 0. The first row changes
// nothing and shows that the base request is valid, so each refusal comes from its row's edit.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModeIndices,
    ::testing::Values(
        IndexRow{"as_answered", [](auto&) {}, ERROR_SUCCESS},
        IndexRow{"source_index_out_of_range",
                 [](auto& c) { second(c).sourceInfo.sourceModeInfoIdx = static_cast<UINT32>(c.modes.size()); },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"source_index_at_a_target_mode",
                 [](auto& c) { second(c).sourceInfo.sourceModeInfoIdx = second(c).targetInfo.targetModeInfoIdx; },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"source_index_of_another_source",
                 [](auto& c) { second(c).sourceInfo.sourceModeInfoIdx = c.paths[0].sourceInfo.sourceModeInfoIdx; },
                 ERROR_INVALID_PARAMETER},
        // Windows picks the source mode of a path that names none; its desktop image tells the size.
        IndexRow{"no_source_index_beside_modes_is_left_to_windows",
                 [](auto& c) { second(c).sourceInfo.sourceModeInfoIdx = 0xFFFF; }, ERROR_SUCCESS},
        IndexRow{"target_index_out_of_range",
                 [](auto& c) { second(c).targetInfo.targetModeInfoIdx = static_cast<UINT32>(c.modes.size()); },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"target_index_at_a_source_mode",
                 [](auto& c) { second(c).targetInfo.targetModeInfoIdx = second(c).sourceInfo.sourceModeInfoIdx; },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"target_index_of_another_target",
                 [](auto& c) { second(c).targetInfo.targetModeInfoIdx = c.paths[0].targetInfo.targetModeInfoIdx; },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"desktop_index_at_a_target_mode",
                 [](auto& c) { second(c).targetInfo.desktopModeInfoIdx = second(c).targetInfo.targetModeInfoIdx; },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"desktop_index_of_another_target",
                 [](auto& c) { second(c).targetInfo.desktopModeInfoIdx = c.paths[0].targetInfo.desktopModeInfoIdx; },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"resized_with_both_indices_cleared",
                 [](auto& c) {
                   resizeSecond(c);
                   // Clears target mode and desktop image together, so nothing contradicts the new
                   // size and the path's own refresh rate applies.
                   second(c).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
                 },
                 ERROR_SUCCESS},
        IndexRow{"resized_keeping_its_desktop_image",
                 [](auto& c) {
                   resizeSecond(c);
                   // Leaves the desktop image named. It still gives 1920x1080 against a source of
                   // 1280x720, and that mismatch is refused.
                   second(c).targetInfo.targetModeInfoIdx = 0xFFFF;
                 },
                 ERROR_INVALID_PARAMETER},
        // A desktop smaller than the timing of its target mode is shown scaled.
        IndexRow{"resized_within_its_target_mode_is_scaled",
                 [](auto& c) {
                   resizeSecond(c);
                   // Drops only the desktop image. The target mode keeps its 1920x1080 timing,
                   // into which the 1280x720 desktop fits.
                   second(c).targetInfo.desktopModeInfoIdx = 0xFFFF;
                 },
                 ERROR_SUCCESS},
        // Without the flag each word is one whole index: the halves read as an index far out
        // of range.
        IndexRow{"split_words_without_the_flag",
                 [](auto& c) { second(c).flags &= ~static_cast<UINT32>(DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE); },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"unspecified_rate_with_a_scan_line_order",
                 [](auto& c) {
                   // Needed for the rate to matter at all: a named target mode would decide it and
                   // the path's value would be ignored.
                   second(c).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
                   // 0/0 means that no rate is specified. That is accepted only if the scan line
                   // order is unspecified too, as in the next row.
                   second(c).targetInfo.refreshRate = {0, 0};
                 },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"unspecified_rate_and_scan_line_order",
                 [](auto& c) {
                   second(c).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
                   second(c).targetInfo.refreshRate = {0, 0};
                   second(c).targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
                 },
                 ERROR_SUCCESS},
        IndexRow{"rate_over_zero",
                 [](auto& c) {
                   second(c).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
                   // Unlike 0/0, a zero denominator under a nonzero numerator is no rate at all,
                   // and is refused.
                   second(c).targetInfo.refreshRate = {60, 0};
                 },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"no_desktop_at_origin",
                 [](auto& c) { c.modes[c.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode.position.x = 5; },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"unknown_rotation",
                 [](auto& c) { second(c).targetInfo.rotation = static_cast<DISPLAYCONFIG_ROTATION>(7); },
                 ERROR_INVALID_PARAMETER},
        IndexRow{"unknown_target", [](auto& c) { second(c).targetInfo.id = 999; }, ERROR_INVALID_PARAMETER},
        IndexRow{"same_target_twice", [](auto& c) { c.paths.push_back(c.paths[0]); }, ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(SimulatedRequests, NamedTargetModeDecidesTheRateNotThePath) {
  auto machine = makeExtendedMachine(2);
  auto request = active(*machine);
  // The path now says 144 Hz while its target mode still says 60 Hz. The apply succeeds and the
  // display stays at 60.
  second(request).targetInfo.refreshRate = {144, 1};
  ASSERT_EQ(machine->platformApply(request, kApplySupplied), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode, kFullHd);

  // With the target mode gone, the same 144/1 in the path takes effect.
  second(request).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  ASSERT_EQ(machine->platformApply(request, kApplySupplied), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode, (DisplayMode{{1920, 1080}, {144, 1}}));
}

TEST(SimulatedRequests, UnspecifiedRateTakesTheMonitorsFirstRateOfTheSize) {
  auto machine = makeExtendedMachine(2);
  // The order of the list matters: 120 Hz comes first, so it is chosen although the display is
  // running at 60 Hz and the monitor supports that too.
  machine->monitor(1).supported_modes = {{{1920, 1080}, {120, 1}}, {{1920, 1080}, {60, 1}}};
  auto request = active(*machine);
  second(request).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  second(request).targetInfo.refreshRate = {0, 0};
  second(request).targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
  ASSERT_EQ(machine->platformApply(request, kApplySupplied), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode.refresh_rate, (Rational{120, 1}));
}

TEST(SimulatedRequests, ClonesNameTheOneModeOfTheirSource) {
  auto machine = makeClonedMachine(2);
  auto request = active(*machine);
  ASSERT_EQ(request.paths[0].sourceInfo.sourceModeInfoIdx, request.paths[1].sourceInfo.sourceModeInfoIdx);
  // Appends an identical copy of the shared source mode. Type, owner and size all still match, so
  // the only thing wrong is that two paths of one source name different entries.
  request.modes.push_back(request.modes[request.paths[0].sourceInfo.sourceModeInfoIdx]);
  request.paths[1].sourceInfo.sourceModeInfoIdx = static_cast<UINT32>(request.modes.size() - 1);
  EXPECT_EQ(machine->platformApply(request, kApplySupplied), ERROR_INVALID_PARAMETER);
}

TEST(SimulatedRequests, RelaxedApplyTakesTheNearestSupportedRate) {
  auto machine = makeExtendedMachine(2);
  auto request = active(*machine);
  second(request).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  // The monitor lacks 130 Hz, so the strict apply fails. With leave to change, 144 wins, being 14
  // away, while 60 is 70 away.
  second(request).targetInfo.refreshRate = {130, 1};
  EXPECT_EQ(machine->platformApply(request, kApplySupplied), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(machine->platformApply(request, kApplySupplied | SDC_ALLOW_CHANGES), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode.refresh_rate, (Rational{144, 1}));
}

TEST(SimulatedRequests, OnlySavedConfigurationsComeBackFromTheDatabase) {
  auto machine = makeExtendedMachine(2);
  auto request = active(*machine);
  // Has to come before any change to the source index, through which it finds the mode to resize.
  resizeSecond(request);
  second(request).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  ASSERT_EQ(machine->platformApply(request, kApplySupplied), ERROR_SUCCESS);
  // The request is empty because a database apply refuses paths. The 1280x720 applied just before
  // wasn't saved, so Full HD comes back.
  ASSERT_EQ(machine->platformApply({}, SDC_APPLY | SDC_USE_DATABASE_CURRENT), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode, kFullHd);

  // The same request again, this time saved, which makes 1280x720 the layout the database returns.
  ASSERT_EQ(machine->platformApply(request, kApplySupplied | SDC_SAVE_TO_DATABASE), ERROR_SUCCESS);
  // Sets up a current layout that differs from the saved one. Without it, the last check couldn't
  // tell a restore from an apply that did nothing.
  secondSource(request).width = 2560;
  secondSource(request).height = 1440;
  ASSERT_EQ(machine->platformApply(request, kApplySupplied), ERROR_SUCCESS);
  ASSERT_EQ(machine->display(1).mode.resolution, (Resolution{2560, 1440}));
  ASSERT_EQ(machine->platformApply({}, SDC_APPLY | SDC_USE_DATABASE_CURRENT), ERROR_SUCCESS);
  // The 60 Hz come from the path, whose rate was never edited and counts because no target mode is
  // named.
  EXPECT_EQ(machine->display(1).mode, (DisplayMode{{1280, 720}, {60, 1}}));
}

TEST(SimulatedRequests, TopologyWithoutRememberedLayoutIsABadConfiguration) {
  auto machine = makeExtendedMachine(3);
  auto request = topologyOnly(*machine);
  // Leaves two of the three displays, a combination that this machine has not been given before.
  request.paths.pop_back();
  EXPECT_EQ(machine->platformApply(request, 0xA090), ERROR_BAD_CONFIGURATION);
  // The code for an unknown topology can be set, so a test can play a system that reports the miss
  // differently. The setting holds for later applies until it is changed.
  machine->setTopologyDatabaseMissCode(ERROR_GEN_FAILURE);
  EXPECT_EQ(machine->platformApply(request, 0xA090), ERROR_GEN_FAILURE);
  machine->setTopologyDatabaseMissCode(ERROR_INVALID_PARAMETER);
  EXPECT_EQ(machine->platformApply(request, 0xA090), ERROR_INVALID_PARAMETER);
  // After three refused applies all three displays are still active, so a miss doesn't switch off
  // the display left out of the request.
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
}

}  // namespace
}  // namespace velkor::testing
