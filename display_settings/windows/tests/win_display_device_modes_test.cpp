/*
 * Checks how display modes are read, matched to what a monitor supports, and applied, against a
 * simulated machine instead of real hardware. Typically a test shapes the machine, calls the
 * device or a win_utils function, and then compares the returned value, the captured log and the
 * recorded set calls. The setters build on the helpers tested here: clone partners are collected
 * first, then the request is resolved, applied with relaxed flags, re-read, and applied strictly
 * if the result did not hold. The expected flag values therefore double as a record of which
 * attempts were made and in what order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display_settings/testing/counting_api_layer.h"
#include "display_settings/testing/device_test_fixture.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/device_id_cache.h"
#include "display_settings/windows/display_modes.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {
namespace {

using testing::LogCapture;
using testing::simDeviceId;
using Level = Logger::LogLevel;

// The letters do not follow the display indexes: A is display 1 and C is display 0. Mixing them up
// makes a test look at the wrong monitor, so check here before pairing an id with
// machine->display(n).
const std::string A = simDeviceId(1);  // display 1
const std::string C = simDeviceId(0);  // display 0
const std::string D = simDeviceId(2);  // display 2

// The rate is a fraction, and leaving out the denominator gives a whole rate: mode(1920, 1080, 60)
// is 60/1, while mode(1920, 1080, 60000, 1001) is about 59.94 Hz. Several tests depend on that
// small gap.
DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t numerator, std::uint32_t denominator = 1) {
  return {{width, height}, {numerator, denominator}};
}

// Adds nothing to its base, but GoogleTest wants one fixture class per suite, and the
// parameterized fixtures below derive from it. A test calls useMachine before it touches machine
// or device.
class ModesOnMachine : public testing::DeviceOnMachine {};

TEST_F(ModesOnMachine, CurrentModesComeFromSourceSizeAndTargetRate) {
  useMachine(testing::makeExtendedMachine(2));
  machine->activate(1, 1, mode(2560, 1440, 165), {1920, 0});
  // Display 1 was activated again with its own size and rate, so its entry must follow that call,
  // while display 0 still reports the 1920x1080 at 60/1 it started with. One shared or cached mode
  // for both would fail here.
  EXPECT_EQ(device->getCurrentDisplayModes({A, C}),
            (DeviceDisplayModeMap{{A, mode(2560, 1440, 165)}, {C, mode(1920, 1080, 60)}}));
}

// One bad request and the error it must log. The name becomes part of the GoogleTest test name, so
// it has to be unique among the rows and hold only letters, digits and underscores.
struct CurrentFailureRow {
  const char* name;
  DeviceIdSet ids;
  std::string error;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one the fixture already has.
class CurrentModesFailures : public ModesOnMachine, public ::testing::WithParamInterface<CurrentFailureRow> {};

// One id that cannot be read empties the whole answer. In the row {A, D}, A is active and
// readable, but D was switched off, so the caller gets no modes instead of a partial map that
// looks complete.
TEST_P(CurrentModesFailures, AllOrNothing) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(3));
  machine->deactivate(2);
  EXPECT_TRUE(device->getCurrentDisplayModes(row.ids).empty());
  EXPECT_TRUE(log.contains(Level::Error, row.error));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CurrentModesFailures,
    ::testing::Values(CurrentFailureRow{"inactive_member", {A, D}, "Failed to find device for " + D + "!"},
                      CurrentFailureRow{"empty_set", {}, "Device id set is empty!"},
                      CurrentFailureRow{"empty_id", {"", A}, "Device id is empty!"}),
    [](const auto& info) { return std::string{info.param.name}; });

// However many displays a call looks up in one query answer, each target's device id (a
// SetupAPI search, a registry read and a hash on Windows) is worked out once.
TEST_F(ModesOnMachine, OneAnswerAsksEachTargetsIdOnce) {
  // The counting layer wraps the machine and the device is built on top of it, so the calls the
  // device makes pass through the counter. That is why useMachine is not used here.
  const auto layer = std::make_shared<testing::CountingApiLayer>(testing::makeExtendedMachine(3));
  const WinDisplayDevice counted{layer};
  ASSERT_EQ(counted.getCurrentDisplayModes({A, C, D}).size(), 3u);
  // Three displays are answered from a single query: 1 query, 3 ids and 3 monitor paths. A second
  // query, or an id worked out again for each requested display, would raise these counts.
  EXPECT_EQ(layer->calls("queryDisplayConfig"), 1u);
  EXPECT_EQ(layer->calls("getDeviceId"), 3u);
  EXPECT_EQ(layer->calls("getMonitorDevicePath"), 3u);
}

// Inside a device id scope the ids of one read serve the next ones too; outside, every answer
// computes them afresh, since the monitors may have changed between two calls.
struct IdScopeRow {
  const char* name;
  bool scoped;
  std::size_t ids;  // after three reads of three displays
};

class DeviceIdScope : public ModesOnMachine, public ::testing::WithParamInterface<IdScopeRow> {};

TEST_P(DeviceIdScope, DecidesWhetherIdsOutliveTheirAnswer) {
  const auto& row = GetParam();
  const auto layer = std::make_shared<testing::CountingApiLayer>(testing::makeExtendedMachine(3));
  const WinDisplayDevice counted{layer};
  // The optional lets the row decide whether a scope exists while keeping it alive until the test
  // ends. A plain object declared inside the if block would be destroyed at its closing brace,
  // before the first read.
  std::optional<ScopedDeviceIdCache> scope;
  if (row.scoped) {
    scope.emplace();
  }
  for (int read = 0; read < 3; ++read) {
    ASSERT_EQ(counted.getCurrentDisplayModes({A, C, D}).size(), 3u);
  }
  // Three reads of three displays work out 3 x 3 = 9 ids without a scope. With one, the first read
  // fills the cache with 3 and the other two reads add none.
  EXPECT_EQ(layer->calls("getDeviceId"), row.ids);
  EXPECT_EQ(layer->calls("getMonitorDevicePath"), 9u);  // the key is read every time
}

INSTANTIATE_TEST_SUITE_P(Rows, DeviceIdScope,
                         ::testing::Values(IdScopeRow{"outside_a_scope", false, 9},
                                           IdScopeRow{"inside_a_scope", true, 3}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The answer includes the requested ids themselves, so a display without a partner yields just its
// own id. Several ids give the union: A brings in C, D stands alone, and {A, D} becomes {A, C, D}.
// An empty id gives an empty set and an error, which callers can tell from the no-partner case.
TEST_F(ModesOnMachine, DuplicatedDevicesAreTheClonePartners) {
  useMachine(testing::makeClonedMachine(3));
  EXPECT_EQ(win_utils::collectDuplicatedDevices(*machine, {A}), (DeviceIdSet{A, C}));
  EXPECT_EQ(win_utils::collectDuplicatedDevices(*machine, {D}), (DeviceIdSet{D}));
  EXPECT_EQ(win_utils::collectDuplicatedDevices(*machine, {A, D}), (DeviceIdSet{A, C, D}));
  EXPECT_TRUE(win_utils::collectDuplicatedDevices(*machine, {""}).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Device it is empty!"));
}

// Clones share one source, so a new size for A alone would also change C without the caller having
// asked for it. Both setters refuse before any set call is made, each with its own message.
TEST_F(ModesOnMachine, HalfOfACloneIsRefusedByBothSetters) {
  useMachine(testing::makeClonedMachine(2));
  EXPECT_FALSE(device->setDisplayModesTemporarily({{A, mode(1280, 720, 60)}}));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to get all duplicated devices for temporary apply!"));
  EXPECT_FALSE(device->setDisplayModes({{A, mode(1280, 720, 60)}}));
  EXPECT_TRUE(log.contains(Level::Error, "Not all modes for duplicate displays were provided!"));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
}

TEST_F(ModesOnMachine, BothClonesChangeTogether) {
  useMachine(testing::makeClonedMachine(2));
  // The same request as in the refused case, now with an entry for the partner too. Naming every
  // member of the clone pair is what lets it through.
  EXPECT_TRUE(device->setDisplayModesTemporarily({{A, mode(1280, 720, 60)}, {C, mode(1280, 720, 60)}}));
  EXPECT_EQ(machine->display(0).mode, mode(1280, 720, 60));
  EXPECT_EQ(machine->display(1).mode, mode(1280, 720, 60));
}

// Resizing the shared source of a clone pair resizes both: the partner's old target and
// desktop image modes go too, or Windows would be handed a timing that no longer fits.
TEST_F(ModesOnMachine, ResizedSourceGivesEveryCloneOnItAConsistentPath) {
  useMachine(testing::makeClonedMachine(2));
  // Called directly with A alone, because the setters turn down half of a clone pair before making
  // a set call. This is how the test reaches the code that has to keep the partner's path
  // consistent.
  ASSERT_TRUE(win_utils::applyDisplayModes(*machine, {{A, mode(1280, 720, 60)}}, true, true));
  const auto& call = machine->setDisplayConfigCalls().back();
  for (const auto& path : call.paths) {
    EXPECT_EQ(path.targetInfo.targetModeInfoIdx, 0xFFFFu);
    EXPECT_EQ(path.targetInfo.desktopModeInfoIdx, 0xFFFFu);
  }
  EXPECT_EQ(machine->display(0).mode, mode(1280, 720, 60));
  EXPECT_EQ(machine->display(1).mode, mode(1280, 720, 60));
}

// 60000/1001 is about 59.94 Hz and counts as equal to 60/1 here, so both setters report success
// without a set call. This spares the user a mode switch that would change nothing visible.
TEST_F(ModesOnMachine, FuzzyEqualRequestAppliesNothing) {
  useMachine(testing::makeExtendedMachine(1));
  machine->activate(0, 0, mode(1920, 1080, 60000, 1001), {0, 0});
  EXPECT_TRUE(device->setDisplayModesTemporarily({{C, mode(1920, 1080, 60)}}));
  EXPECT_TRUE(device->setDisplayModes({{C, mode(1920, 1080, 60)}}));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
  // The last argument holds the current modes. The resolved entry is the requested 60/1, not the
  // current 60000/1001; only the changed flag says that there is nothing to apply.
  const auto resolution =
      win_utils::resolveDisplayModes(*machine, {{C, mode(1920, 1080, 60)}}, {C}, {{C, mode(1920, 1080, 60000, 1001)}});
  ASSERT_TRUE(resolution);
  EXPECT_FALSE(resolution->changed);
  EXPECT_EQ(resolution->modes.at(C), mode(1920, 1080, 60));
}

TEST_F(ModesOnMachine, EmptyMapIsRefusedByEverySetter) {
  useMachine(testing::makeExtendedMachine(1));
  EXPECT_FALSE(device->setDisplayModes({}));
  EXPECT_FALSE(device->setDisplayModesTemporarily({}));
  EXPECT_FALSE(device->setDisplayModesDirect({}));
  EXPECT_TRUE(log.contains(Level::Error, "Modes map is empty!"));
  // Both query counters stay at zero, so the empty map is turned down before the display
  // configuration is read at all.
  EXPECT_EQ(machine->queryCount(QueryType::Active) + machine->queryCount(QueryType::All), 0u);
}

// One monitor, one request and the mode that must come out of it. When info is empty, the test
// demands that no adjusted-mode line was logged; when warning is empty, the log is not checked for
// warnings.
struct ResolveRow {
  const char* name;
  DisplayMode requested;
  std::vector<DisplayMode> supported;
  std::optional<Resolution> preferred;
  DisplayMode expected;
  std::optional<std::string> info;  // the adjusted-mode line, when one is due
  std::optional<std::string> warning;
  // A display on its side lists its timings in its own orientation, and shows desktops of
  // their sides swapped.
  DISPLAYCONFIG_ROTATION rotation{DISPLAYCONFIG_ROTATION_IDENTITY};
};

// A display on its side: the rule that applies yields the request as it stands, with nothing to log.
ResolveRow turned(const char* name, DisplayMode requested, std::vector<DisplayMode> supported, Resolution preferred,
                  DISPLAYCONFIG_ROTATION rotation) {
  // The request is passed twice, as requested and as expected mode, because the answer must come
  // back in the desktop's orientation and not in the one the monitor lists.
  return {name, requested, std::move(supported), preferred, requested, std::nullopt, std::nullopt, rotation};
}

// Timings as a display lists them, in its own orientation: two of 16:9, two of other shapes.
const std::vector<DisplayMode> kSixteenByNine{mode(1920, 1080, 60), mode(2560, 1440, 60)};
// 1920x1200 is 16:10 and 1280x1024 is 5:4, so a 16:9 request finds neither an exact entry nor one
// of the same shape here, and the preferred resolution gets its turn.
const std::vector<DisplayMode> kNoSixteenByNine{mode(1920, 1200, 60), mode(1280, 1024, 60)};

class ModeResolutionRules : public ModesOnMachine, public ::testing::WithParamInterface<ResolveRow> {};

// The rules run from closest to loosest: an exact supported mode, the same shape at the nearest
// rate, the preferred resolution if its shape fits, another supported mode, and last the request
// itself. Each row is built so that the earlier rules do not apply to it, so changing their order
// can change which row passes.
TEST_P(ModeResolutionRules, PickTheFirstRuleThatYieldsAMode) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(1));
  machine->monitor(0).supported_modes = row.supported;
  machine->monitor(0).preferred_resolution = row.preferred;
  // The desktop has to be turned along with the rotation: at 90 or 270 degrees the 1920x1080
  // desktop becomes 1080x1920. An unturned size would describe a state that a rotated display does
  // not show.
  machine->activate(0, 0, {testing::rotatedSize({1920, 1080}, row.rotation), {60, 1}}, {0, 0}, row.rotation);
  // The current mode is given as 640x480, which no row asks for or expects. That makes the changed
  // flag true in every row, whichever rule picks the mode.
  const auto resolution =
      win_utils::resolveDisplayModes(*machine, {{C, row.requested}}, {C}, {{C, mode(640, 480, 60)}});
  ASSERT_TRUE(resolution);
  EXPECT_EQ(resolution->modes.at(C), row.expected);
  EXPECT_TRUE(resolution->changed);
  const auto adjusted = "Resolved display mode for device " + C + " adjusted to: ";
  // rfind with position 0 matches only at the start of a line, so this is a prefix test. It
  // ignores the mode that follows, which lets rows without info prove that no adjustment was
  // logged at all.
  const bool logged = std::any_of(log.lines().begin(), log.lines().end(),
                                  [&](const auto& line) { return line.text.rfind(adjusted, 0) == 0; });
  EXPECT_EQ(logged, row.info.has_value());
  if (row.info) {
    EXPECT_TRUE(log.contains(Level::Info, adjusted + *row.info));
  }
  if (row.warning) {
    EXPECT_TRUE(log.contains(Level::Warning, *row.warning));
  }
}

// A request for 120/2 takes the listed 60/1 and logs nothing, as both are the same rate. For 144
// Hz with 60 and 165 listed, the distances are 84 and 21, so 165 wins and the adjustment is
// logged. On a display turned by 90 or 270 degrees, 1080x1920 has to match the listed 1920x1080
// with its sides swapped, while 180 degrees swaps nothing. The preferred 2560x1440 in the exact
// rows differs from the request, so taking it by mistake would fail them.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModeResolutionRules,
    ::testing::Values(ResolveRow{"exact_takes_supported_fraction",
                                 mode(1920, 1080, 120, 2),
                                 {mode(1920, 1080, 144), mode(1920, 1080, 60)},
                                 std::nullopt,
                                 mode(1920, 1080, 60),
                                 std::nullopt,
                                 std::nullopt},
                      ResolveRow{"same_aspect_nearest_rate",
                                 mode(2560, 1440, 144),
                                 {mode(2560, 1440, 60), mode(2560, 1440, 165)},
                                 std::nullopt,
                                 mode(2560, 1440, 165),
                                 "2560x1440 @ 165/1",
                                 std::nullopt},
                      ResolveRow{"preferred_when_no_same_aspect", mode(3840, 2160, 60), kNoSixteenByNine,
                                 Resolution{3840, 2160}, mode(3840, 2160, 60), std::nullopt, std::nullopt},
                      ResolveRow{"preferred_of_other_aspect_is_skipped",
                                 mode(1920, 1080, 60),
                                 {mode(1920, 1200, 60), mode(1280, 1024, 75)},
                                 Resolution{1920, 1200},
                                 mode(1920, 1200, 60),
                                 "1920x1200 @ 60/1",
                                 std::nullopt},
                      turned("exact_on_a_display_turned_90", mode(1080, 1920, 60), kSixteenByNine, {2560, 1440},
                             DISPLAYCONFIG_ROTATION_ROTATE90),
                      turned("exact_on_a_display_turned_270", mode(1080, 1920, 60), kSixteenByNine, {2560, 1440},
                             DISPLAYCONFIG_ROTATION_ROTATE270),
                      turned("exact_on_a_display_turned_180", mode(1920, 1080, 60), kSixteenByNine, {2560, 1440},
                             DISPLAYCONFIG_ROTATION_ROTATE180),
                      turned("preferred_on_a_display_turned_90", mode(2160, 3840, 60), kNoSixteenByNine, {3840, 2160},
                             DISPLAYCONFIG_ROTATION_ROTATE90),
                      turned("preferred_on_a_display_turned_270", mode(2160, 3840, 60), kNoSixteenByNine, {3840, 2160},
                             DISPLAYCONFIG_ROTATION_ROTATE270),
                      ResolveRow{"nothing_supported_uses_request",
                                 mode(1024, 768, 75),
                                 {},
                                 std::nullopt,
                                 mode(1024, 768, 75),
                                 std::nullopt,
                                 "No supported fallback modes for device " + C + ". Using requested mode."}),
    [](const auto& info) { return std::string{info.param.name}; });

// Every id in the set needs both a requested mode and an active path. First A is in the set
// without a mode, then it has a mode but its display is off. Either gap yields no resolution at
// all, not one that leaves A out.
TEST_F(ModesOnMachine, ResolutionNeedsARequestAndAnActivePathPerId) {
  useMachine(testing::makeExtendedMachine(2));
  EXPECT_FALSE(win_utils::resolveDisplayModes(*machine, {{C, mode(1280, 720, 60)}}, {A, C}, {}));
  EXPECT_TRUE(log.contains(Level::Error, "Requested mode for device " + A + " is missing!"));
  machine->deactivate(1);
  EXPECT_FALSE(win_utils::resolveDisplayModes(*machine, {{A, mode(1280, 720, 60)}}, {A}, {}));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to find device for " + A + " while resolving modes!"));
}

// The expected flags for each pair of switches. Starting from 0x80A0 for strict and temporary,
// relaxed adds 0x0400 and persistent adds 0x0200, so a relaxed persistent apply is 0x80A0 + 0x0400
// + 0x0200 = 0x86A0.
struct ApplyFlagsRow {
  const char* name;
  bool strict;
  bool temporary;
  UINT32 flags;
};

class ApplyDisplayModes : public ModesOnMachine, public ::testing::WithParamInterface<ApplyFlagsRow> {};

TEST_P(ApplyDisplayModes, FlagsFollowStrictAndTemporary) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(2));
  ASSERT_TRUE(win_utils::applyDisplayModes(*machine, {{A, mode(2560, 1440, 165)}}, row.strict, row.temporary));
  ASSERT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{row.flags}));
  const auto& call = machine->setDisplayConfigCalls().front();
  // The path is found by its device id, so the test does not depend on the order in which the
  // paths were handed to the set call.
  const auto changed = std::find_if(call.paths.begin(), call.paths.end(),
                                    [&](const auto& path) { return machine->getDeviceId(path) == A; });
  ASSERT_NE(changed, call.paths.end());
  EXPECT_EQ(changed->targetInfo.refreshRate.Numerator, 165u);
  // 0xFFFF marks an index that refers to no mode entry. The old timing described the previous size
  // and rate, so it must not travel with the new ones; the rate in the path and the size in the
  // source mode carry the request.
  EXPECT_EQ(changed->targetInfo.targetModeInfoIdx, 0xFFFFu);
  EXPECT_EQ(changed->targetInfo.desktopModeInfoIdx, 0xFFFFu);
  // Unlike the target side, the source index must still be usable, because the new size and the
  // unchanged desktop position are both stored in the mode entry it points to.
  const auto& source = call.modes[changed->sourceInfo.sourceModeInfoIdx].sourceMode;
  EXPECT_EQ(source.width, 2560u);
  EXPECT_EQ(source.position.x, 1920);  // the position stays
  // The untouched display keeps its target mode index.
  const auto other = std::find_if(call.paths.begin(), call.paths.end(),
                                  [&](const auto& path) { return machine->getDeviceId(path) == C; });
  EXPECT_NE(other->targetInfo.targetModeInfoIdx, 0xFFFFu);
  EXPECT_EQ(machine->display(1).mode, mode(2560, 1440, 165));
}

INSTANTIATE_TEST_SUITE_P(Rows, ApplyDisplayModes,
                         ::testing::Values(ApplyFlagsRow{"strict_temporary", true, true, 0x80A0},
                                           ApplyFlagsRow{"strict_persistent", true, false, 0x82A0},
                                           ApplyFlagsRow{"relaxed_temporary", false, true, 0x84A0},
                                           ApplyFlagsRow{"relaxed_persistent", false, false, 0x86A0}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The same request gives two outcomes. Relaxed comparison treats 59.94 and 60 as equal and skips
// the call, while strict comparison sees different fractions and applies. The one recorded entry
// at the end therefore comes from the strict call.
TEST_F(ModesOnMachine, ApplyOfModesAlreadyInPlaceCallsNothing) {
  useMachine(testing::makeExtendedMachine(1));
  machine->activate(0, 0, mode(1920, 1080, 60000, 1001), {0, 0});
  EXPECT_TRUE(win_utils::applyDisplayModes(*machine, {{C, mode(1920, 1080, 60)}}, false, true));
  EXPECT_TRUE(log.contains(Level::Debug, "No changes were made to display modes as they are equal."));
  EXPECT_TRUE(machine->setDisplayConfigCalls().empty());
  // Strictly, 60000/1001 is not 60/1.
  EXPECT_TRUE(win_utils::applyDisplayModes(*machine, {{C, mode(1920, 1080, 60)}}, true, true));
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x80A0}));
}

// Relaxed, a requested rate that is fuzzily the display's own is left as the display has it:
// 60/1 asked of a display at 60000/1001 keeps 60000/1001 when only its size changes.
TEST_F(ModesOnMachine, RelaxedApplyLeavesAFuzzilyEqualRateAlone) {
  useMachine(testing::makeExtendedMachine(1));
  // Both 60/1 and 60000/1001 are listed for 2560x1440, so the final rate shows which one was asked
  // for, not merely which one the monitor could do.
  machine->monitor(0).supported_modes = {mode(1920, 1080, 60000, 1001), mode(2560, 1440, 60),
                                         mode(2560, 1440, 60000, 1001)};
  machine->activate(0, 0, mode(1920, 1080, 60000, 1001), {0, 0});
  ASSERT_TRUE(win_utils::applyDisplayModes(*machine, {{C, mode(2560, 1440, 60)}}, false, true));
  EXPECT_EQ(machine->display(0).mode, mode(2560, 1440, 60000, 1001));
}

TEST_F(ModesOnMachine, ApplyFailureIsReportedWithTheCodeText) {
  useMachine(testing::makeExtendedMachine(1));
  // The count names the call that fails, so 1 means the very next one. The second request below
  // names an unknown display and ends with the lookup error instead of the apply error.
  machine->failSetDisplayConfigAfter(1, ERROR_GEN_FAILURE);
  EXPECT_FALSE(win_utils::applyDisplayModes(*machine, {{C, mode(1280, 720, 60)}}, true, true));
  EXPECT_TRUE(log.contains(Level::Error, "[code: ERROR_GEN_FAILURE, message: simulated] failed to set display mode!"));
  EXPECT_FALSE(win_utils::applyDisplayModes(*machine, {{"{nope}", mode(1280, 720, 60)}}, true, true));
  EXPECT_TRUE(log.contains(Level::Error, "Failed to find device for {nope}!"));
}

// Failures pair a flag value with the code that a set call using those flags returns. Flags is the
// complete expected sequence of set calls, so a missing retry and an extra one both fail the row.
struct StrategyRow {
  const char* name;
  bool temporary;
  bool relaxed_takes_first_rate;  // the driver turns the relaxed attempt into another rate
  std::vector<std::pair<UINT32, LONG>> failures;
  bool result;
  std::vector<UINT32> flags;
};

class ModeStrategies : public ModesOnMachine, public ::testing::WithParamInterface<StrategyRow> {};

TEST_P(ModeStrategies, RelaxedThenStrictAndRollbackOnlyWhenPersistent) {
  const auto& row = GetParam();
  useMachine(testing::makeExtendedMachine(2));
  // When this is on, the relaxed call reports success but leaves another rate than the 144 asked
  // for. Only the re-read after the call can notice that, and it is what must trigger the strict
  // retry.
  machine->setRelaxedApplyTakesFirstRate(row.relaxed_takes_first_rate);
  for (const auto& [flags, code] : row.failures) {
    machine->failSetDisplayConfigWithFlags(flags, code);
  }
  // Counted before the request is made, for comparison with the paths that the rollback hands
  // back.
  const auto saved_paths = machine->queryDisplayConfig(QueryType::All)->paths.size();
  const DeviceDisplayModeMap request{{C, mode(1920, 1080, 144)}};
  const bool result = row.temporary ? device->setDisplayModesTemporarily(request) : device->setDisplayModes(request);
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(machine->setDisplayConfigFlags(), row.flags);
  // Only the persistent setter logs this line, and only when it made more than one set call. The
  // temporary setter retries as well, but without this message.
  EXPECT_EQ(log.containsText("Failed to apply resolved display modes with relaxed strategy; retrying strictly."),
            !row.temporary && row.flags.size() > 1);
  // A persistent failure ends with a restore, so the last set call must carry as many paths as
  // were saved, and the display must be at 60 Hz. A temporary failure makes no such call.
  if (!row.temporary && !row.result) {
    EXPECT_TRUE(log.contains(Level::Error, "Failed to set display mode(-s) completely!"));
    EXPECT_EQ(machine->setDisplayConfigCalls().back().paths.size(), saved_paths);
    EXPECT_EQ(machine->display(0).mode, mode(1920, 1080, 60));
  }
  if (row.result) {
    EXPECT_EQ(machine->display(0).mode, mode(1920, 1080, 144));
  }
}

// Temporary attempts go 0x84A0 and then 0x80A0, persistent ones 0x86A0 and then 0x82A0. Where both
// persistent attempts fail, the second 0x82A0 is the restore, sent with the same flags as the
// strict attempt.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModeStrategies,
    ::testing::Values(
        StrategyRow{"temporary_relaxed_holds", true, false, {}, true, {0x84A0}},
        StrategyRow{"temporary_strict_after_other_rate", true, true, {}, true, {0x84A0, 0x80A0}},
        StrategyRow{
            "temporary_both_fail_no_restore", true, false, {{0x84A0, 31}, {0x80A0, 31}}, false, {0x84A0, 0x80A0}},
        StrategyRow{"persistent_relaxed_holds", false, false, {}, true, {0x86A0}},
        StrategyRow{"persistent_strict_after_other_rate", false, true, {}, true, {0x86A0, 0x82A0}},
        StrategyRow{"persistent_both_fail_restores",
                    false,
                    false,
                    {{0x86A0, 31}, {0x82A0, 31}},
                    false,
                    {0x86A0, 0x82A0, 0x82A0}}),
    [](const auto& info) { return std::string{info.param.name}; });

// If the re-read after a relaxed success fails, the setter cannot confirm the result and moves on
// to the strict attempt. That attempt compares with the display first, finds 144 Hz already set
// and makes no call, so one set call is recorded and the setter still succeeds.
TEST_F(ModesOnMachine, RelaxedSuccessWithUnreadableResultGoesOnStrictly) {
  useMachine(testing::makeExtendedMachine(1));
  // Queries: clone partners, current modes, resolution, relaxed apply, then its re-read.
  machine->failQueryAfter(5);
  EXPECT_TRUE(device->setDisplayModesTemporarily({{C, mode(1920, 1080, 144)}}));
  // The strict attempt found the mode already in place.
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x84A0}));
  EXPECT_TRUE(log.contains(Level::Debug, "No changes were made to display modes as they are equal."));
}

// Uses the persistent flags, like setDisplayModes: one relaxed call is enough when it succeeds,
// and the strict call follows only when the relaxed one is refused.
TEST_F(ModesOnMachine, DirectAppliesAsGivenRelaxedThenStrict) {
  useMachine(testing::makeExtendedMachine(1));
  EXPECT_TRUE(device->setDisplayModesDirect({{C, mode(1280, 720, 60)}}));
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x86A0}));
  // Without this the flags from the first request would still be in the record, and the second
  // comparison would see three entries instead of two.
  machine->clearRecords();
  machine->failSetDisplayConfigWithFlags(0x86A0, ERROR_GEN_FAILURE);
  EXPECT_TRUE(device->setDisplayModesDirect({{C, mode(1920, 1080, 144)}}));
  EXPECT_EQ(machine->setDisplayConfigFlags(), (std::vector<UINT32>{0x86A0, 0x82A0}));
}

}  // namespace
}  // namespace velkor
