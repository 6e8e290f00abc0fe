/*
 * Drives the simulated display machine from both of its sides: the platform calls that give and
 * take raw path and mode arrays, and the layer face above them that queries and sets display
 * configurations. A test builds a fresh machine from a factory, reads a configuration, often edits
 * it and applies it back, then checks the return code, the displays' states or the recorded flags.
 * The parameterised suite runs that query, apply and query round trip over several kinds of
 * machine. The fault tests count calls, so an extra query or apply in their middle shifts every
 * later expectation.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/win_api_headers.h"

// The answers of the simulated machine (their layout, rotated and stacked displays, a display
// that comes and goes) and the behaviour of its layer face.

namespace velkor::testing {
namespace {

// In a virtual-mode-aware answer the index words of a path are split into 16-bit halves: clone
// group and source mode on the source side, desktop image and target mode on the target side.
// Without the aware bit the same words hold one whole 32-bit index.
constexpr UINT32 kActiveAware = QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE;
constexpr UINT32 kAllAware = QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE;
constexpr UINT32 kApplySupplied = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;
const DisplayMode kFullHd{{1920, 1080}, {60, 1}};

// Reads the source index from its 16-bit half, so the path must use the split layout. A small
// whole-word index would leave that half 0 and find the first mode instead. The bounds-checked
// at() turns an invalid index such as 0xFFFF into an exception rather than a stray read.
const DISPLAYCONFIG_SOURCE_MODE& sourceOf(const DisplayConfigQueryResult& config, const DISPLAYCONFIG_PATH_INFO& path) {
  return config.modes.at(path.sourceInfo.sourceModeInfoIdx).sourceMode;
}

TEST(SimulatedAnswers, VirtualModeAwareAnswerCarriesDesktopImagesAndTheFlag) {
  auto machine = makeClonedMachine(3);  // displays 0 and 1 on source 0, display 2 on source 1
  const auto config = *machine->platformAnswer(kActiveAware);
  // Has to be an ASSERT, because the next lines index paths up to 2 and must not run on a shorter
  // answer.
  ASSERT_EQ(config.paths.size(), 3u);
  EXPECT_EQ(config.paths[0].sourceInfo.sourceModeInfoIdx, config.paths[1].sourceInfo.sourceModeInfoIdx);
  EXPECT_EQ(config.paths[0].sourceInfo.cloneGroupId, config.paths[1].sourceInfo.cloneGroupId);
  EXPECT_NE(config.paths[0].sourceInfo.cloneGroupId, config.paths[2].sourceInfo.cloneGroupId);
  for (const auto& path : config.paths) {
    // The flag macros combine to a signed int; the cast lets both sides compare as UINT32.
    EXPECT_EQ(path.flags, static_cast<UINT32>(DISPLAYCONFIG_PATH_ACTIVE | DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE));
    const auto& source = config.modes.at(path.sourceInfo.sourceModeInfoIdx);
    EXPECT_EQ(source.infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
    EXPECT_EQ(source.id, path.sourceInfo.id);
    const auto& target = config.modes.at(path.targetInfo.targetModeInfoIdx);
    EXPECT_EQ(target.infoType, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
    EXPECT_EQ(target.id, path.targetInfo.id);
    // The signal width equals the source width only because no display here is rotated; the
    // rotated layout test below shows the sides swapped.
    EXPECT_EQ(target.targetMode.targetVideoSignalInfo.activeSize.cx, source.sourceMode.width);
    const auto& desktop = config.modes.at(path.targetInfo.desktopModeInfoIdx);
    EXPECT_EQ(desktop.infoType, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE);
    EXPECT_EQ(desktop.id, path.targetInfo.id);
    // PathSourceSize holds signed LONG coordinates while the source width is unsigned, hence the
    // cast.
    EXPECT_EQ(win_api::loadDesktopImageInfo(desktop).PathSourceSize.x, static_cast<LONG>(source.sourceMode.width));
  }
}

TEST(SimulatedAnswers, AllPathsListEveryOtherPairingInactiveAfterTheActiveOnes) {
  auto machine = makeClonedMachine(3);
  const auto all = *machine->platformAnswer(kAllAware);
  ASSERT_EQ(all.paths.size(), 3u * 4u);  // three displays, four sources each
  for (std::size_t index = 0; index < all.paths.size(); ++index) {
    const bool is_active = (all.paths[index].flags & DISPLAYCONFIG_PATH_ACTIVE) != 0;
    // Checks order as well as count: indices 0 to 2 must be the active paths and 3 to 11 the
    // inactive ones, so code may rely on active paths coming first.
    EXPECT_EQ(is_active, index < 3) << index;
    if (!is_active) {
      // The whole-word invalid value sets all 32 bits, so both 16-bit halves read as 0xFFFF too
      // and an inactive path names no mode in either layout.
      EXPECT_EQ(all.paths[index].sourceInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
      EXPECT_EQ(all.paths[index].targetInfo.modeInfoIdx, DISPLAYCONFIG_PATH_MODE_IDX_INVALID);
    }
  }
}

TEST(SimulatedAnswers, CompatAnswerAndOldDriversUseTheClassicLayout) {
  auto machine = makeExtendedMachine(2);
  const auto classic = *machine->platformAnswer(QDC_ONLY_ACTIVE_PATHS);
  ASSERT_EQ(classic.paths.size(), 2u);
  // Two source modes and two target modes make four entries.
  EXPECT_EQ(classic.modes.size(), 4u);  // no desktop images
  for (const auto& path : classic.paths) {
    EXPECT_EQ(path.flags, static_cast<UINT32>(DISPLAYCONFIG_PATH_ACTIVE));
    EXPECT_EQ(classic.modes.at(path.sourceInfo.modeInfoIdx).infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
    EXPECT_EQ(classic.modes.at(path.targetInfo.modeInfoIdx).infoType, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
  }

  // The switch works per monitor: display 0 keeps the split layout while display 1 falls back to
  // whole-word indices, so one aware answer holds both. A reader has to check the flag of each
  // path before it picks the index field.
  machine->monitor(1).virtual_modes = false;
  const auto mixed = *machine->platformAnswer(kActiveAware);
  EXPECT_NE(mixed.paths[0].flags & DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE, 0u);
  EXPECT_EQ(mixed.paths[1].flags & DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE, 0u);
  EXPECT_EQ(mixed.modes.at(mixed.paths[1].sourceInfo.modeInfoIdx).sourceMode.position.x, 1920);
  // Two source modes, two target modes and a single desktop image add up to five.
  EXPECT_EQ(mixed.modes.size(), 5u);  // one desktop image, for display 0
}

TEST(SimulatedAnswers, SizesAndBuffersFollowTheQuery) {
  auto machine = makeExtendedMachine(2);
  UINT32 paths = 0;
  UINT32 modes = 0;
  ASSERT_EQ(machine->platformBufferSizes(kAllAware, &paths, &modes), ERROR_SUCCESS);
  // Two displays with four sources each give 8 paths. The 6 modes are a source, a target and a
  // desktop image for each of the two active paths; the inactive pairings add none.
  EXPECT_EQ(paths, 8u);
  EXPECT_EQ(modes, 6u);
  std::vector<DISPLAYCONFIG_PATH_INFO> path_buffer(paths);
  // Only the mode buffer is one entry short, so the refusal below can't come from the path count.
  std::vector<DISPLAYCONFIG_MODE_INFO> mode_buffer(modes - 1);
  UINT32 mode_count = modes - 1;
  EXPECT_EQ(machine->platformQuery(kAllAware, &paths, path_buffer.data(), &mode_count, mode_buffer.data()),
            ERROR_INSUFFICIENT_BUFFER);
  // A query must name exactly one kind of answer: 0 names none and the two others name two at
  // once. The casts give the braced list a single element type.
  for (const UINT32 flags : {0u, static_cast<UINT32>(QDC_ALL_PATHS | QDC_ONLY_ACTIVE_PATHS),
                             static_cast<UINT32>(QDC_ONLY_ACTIVE_PATHS | QDC_DATABASE_CURRENT)}) {
    EXPECT_EQ(machine->platformBufferSizes(flags, &paths, &modes), ERROR_INVALID_PARAMETER) << flags;
  }
}

TEST(SimulatedAnswers, SystemBeforeVirtualModesRefusesTheFlagEverywhere) {
  auto machine = makeExtendedMachine(2);
  machine->setVirtualModeAwareSupported(false);
  // A system that doesn't know the aware bit gives no answer at all, rather than a classic one.
  EXPECT_FALSE(machine->platformAnswer(kActiveAware));
  const auto classic = *machine->platformAnswer(QDC_ONLY_ACTIVE_PATHS);
  EXPECT_EQ(machine->platformApply(classic, kApplySupplied), ERROR_INVALID_PARAMETER);
  // The same configuration goes through once the aware bit is masked out, which shows that the
  // flag alone caused the refusal above.
  EXPECT_EQ(machine->platformApply(classic, kApplySupplied & ~static_cast<UINT32>(SDC_VIRTUAL_MODE_AWARE)),
            ERROR_SUCCESS);
}

// Windows takes back what it answered: every query answer applies again without a change, in
// either layout and for every kind of machine.
struct MachineRow {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  // Called inside the test body, so each row starts from a machine of its own. std::function lets
  // lambdas and plain functions stand side by side in the table.
  std::function<std::shared_ptr<SimulatedDisplayMachine>()> make;
};

class AnswersApplyAgain : public ::testing::TestWithParam<MachineRow> {};

TEST_P(AnswersApplyAgain, Unchanged) {
  auto machine = GetParam().make();
  // The four queries share one machine on purpose: an apply that altered something would also show
  // up in the rounds after it.
  for (const UINT32 query :
       {kActiveAware, kAllAware, static_cast<UINT32>(QDC_ONLY_ACTIVE_PATHS), static_cast<UINT32>(QDC_ALL_PATHS)}) {
    const auto config = *machine->platformAnswer(query);
    // The apply flags must match the layout the query produced, so the aware bit is passed only
    // for an aware answer.
    const UINT32 flags =
        (query & QDC_VIRTUAL_MODE_AWARE) != 0 ? kApplySupplied : SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY;
    EXPECT_EQ(machine->platformApply(config, flags), ERROR_SUCCESS) << query;
    const auto again = *machine->platformAnswer(query);
    // Guards the byte comparison below, which would read past the end of the shorter array if the
    // counts differed.
    ASSERT_EQ(again.modes.size(), config.modes.size());
    // Compares raw bytes, including union bytes that a smaller mode type leaves unused, so the
    // machine has to fill those the same way in every answer.
    EXPECT_EQ(
        0, std::memcmp(again.modes.data(), config.modes.data(), sizeof(DISPLAYCONFIG_MODE_INFO) * config.modes.size()));
  }
}

std::shared_ptr<SimulatedDisplayMachine> rotatedMachine() {
  auto machine = makeExtendedMachine(2);
  // The resolution is that of the desktop after turning, 1080 wide and 1920 high, not that of the
  // monitor's 1920x1080 timing.
  machine->activate(1, 1, {{1080, 1920}, {60, 1}}, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
  machine->saveToDatabase();
  return machine;
}

std::shared_ptr<SimulatedDisplayMachine> mixedDriverMachine() {
  auto machine = makeTwoAdapterMachine();
  // Makes the answer mix both layouts, with the classic path first, the reverse of the order in
  // the classic layout test above.
  machine->monitor(0).virtual_modes = false;
  return machine;
}

INSTANTIATE_TEST_SUITE_P(Rows, AnswersApplyAgain,
                         ::testing::Values(MachineRow{"extended", [] { return makeExtendedMachine(3); }},
                                           MachineRow{"cloned", [] { return makeClonedMachine(4); }},
                                           MachineRow{"stacked", [] { return makeStackedMachine(3); }},
                                           MachineRow{"two_adapters", [] { return makeTwoAdapterMachine(); }},
                                           MachineRow{"rotated", rotatedMachine},
                                           MachineRow{"old_driver_beside_a_new_one", mixedDriverMachine}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(SimulatedLayouts, StackedDisplaysSitBelowEachOther) {
  auto machine = makeStackedMachine(2);
  const auto config = *machine->platformAnswer(kActiveAware);
  EXPECT_EQ(sourceOf(config, config.paths[0]).position.y, 0);
  // 1080 is the height of the first display, so the second one starts right below its last row.
  EXPECT_EQ(sourceOf(config, config.paths[1]).position.y, 1080);
  EXPECT_EQ(sourceOf(config, config.paths[1]).position.x, 0);
}

TEST(SimulatedLayouts, RotatedDisplayHasTheSidesOfItsSourceSwapped) {
  auto machine = rotatedMachine();
  auto config = *machine->platformAnswer(kActiveAware);
  // A reference into the configuration, like the source below, so the later edits change the
  // request itself.
  auto& path = config.paths[1];
  EXPECT_EQ(path.targetInfo.rotation, DISPLAYCONFIG_ROTATION_ROTATE90);
  auto& source = config.modes.at(path.sourceInfo.sourceModeInfoIdx).sourceMode;
  EXPECT_EQ(source.width, 1080u);
  EXPECT_EQ(source.height, 1920u);
  const auto& signal = config.modes.at(path.targetInfo.targetModeInfoIdx).targetMode.targetVideoSignalInfo;
  EXPECT_EQ(signal.activeSize.cx, 1920u);
  EXPECT_EQ(signal.activeSize.cy, 1080u);

  // A landscape desktop on the rotated path would need a portrait timing the monitor lacks; with
  // leave to adjust, the desktop takes the monitor's preferred timing turned on its side.
  source.width = 1920;
  source.height = 1080;
  // Clears the target mode and the desktop image in one write. Left in place, they would still
  // describe the old 1080x1920 desktop.
  path.targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  EXPECT_EQ(machine->platformApply(config, kApplySupplied), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(machine->platformApply(config, kApplySupplied | SDC_ALLOW_CHANGES), ERROR_SUCCESS);
  // The preferred timing of 2560x1440 turned by 90 degrees gives 1440x2560; the requested
  // 1920x1080 is not kept.
  EXPECT_EQ(machine->display(1).mode.resolution, (Resolution{1440, 2560}));
  // A 720x1280 desktop turned by 90 degrees needs a 1280x720 timing, which the monitor has, so
  // this apply succeeds without leave to adjust.
  source.width = 720;
  source.height = 1280;
  ASSERT_EQ(machine->platformApply(config, kApplySupplied), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode.resolution, (Resolution{720, 1280}));
  EXPECT_EQ(machine->display(1).rotation, DISPLAYCONFIG_ROTATION_ROTATE90);
}

TEST(SimulatedFaults, FlappingDisplayIsGoneMeanwhileAndBackAsItWas) {
  auto machine = makeExtendedMachine(2);
  const auto before = *machine->platformAnswer(kActiveAware);
  // Display 1 stays away for three platform calls. One platformAnswer uses up two of them, while
  // reading display() uses none.
  machine->flap(1, 3);
  EXPECT_FALSE(machine->display(1).available);
  const auto meanwhile = *machine->platformAnswer(kActiveAware);  // calls 1 and 2
  EXPECT_EQ(meanwhile.paths.size(), 1u);
  EXPECT_EQ(machine->platformApply(meanwhile, kApplySupplied), ERROR_GEN_FAILURE);  // call 3
  // This call only validates, so the one-display request changes nothing and both displays are
  // active afterwards.
  EXPECT_EQ(machine->platformApply(meanwhile, 0x8060), ERROR_SUCCESS);              // call 4: back before it is read
  EXPECT_TRUE(machine->display(1).available);
  EXPECT_EQ(machine->display(1).mode, kFullHd);
  EXPECT_EQ(machine->platformAnswer(kActiveAware)->paths.size(), before.paths.size());
}

TEST(SimulatedFaults, DriverUndoesTheChangeAfterKReads) {
  auto machine = makeExtendedMachine(2);
  // The countdown starts with the apply, so the query on the next line doesn't use up one of the
  // two reads.
  machine->revertNextApplyAfterReads(2);
  auto config = *machine->queryDisplayConfig(QueryType::Active);
  config.modes[config.paths[1].sourceInfo.sourceModeInfoIdx].sourceMode.width = 1280;
  config.modes[config.paths[1].sourceInfo.sourceModeInfoIdx].sourceMode.height = 720;
  config.paths[1].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  ASSERT_EQ(machine->setDisplayConfig(config.paths, config.modes, kApplySupplied), ERROR_SUCCESS);
  // Each call makes one query and so moves the countdown on by one: reads 1 and 2 still see 1280,
  // read 3 sees 1920 again and read 4 shows that it stays so.
  const auto width_read = [&] {
    const auto read = *machine->queryDisplayConfig(QueryType::Active);
    return read.modes[read.paths[1].sourceInfo.sourceModeInfoIdx].sourceMode.width;
  };
  EXPECT_EQ(width_read(), 1280u);
  EXPECT_EQ(width_read(), 1280u);
  EXPECT_EQ(width_read(), 1920u);
  EXPECT_EQ(width_read(), 1920u);
}

TEST(SimulatedFace, ScriptedAnswersHitOnlyTheirCallAndStayAboveThePlatform) {
  auto machine = makeExtendedMachine(1);
  // Counts queries of either type together and fails just the second; the third, with the same
  // arguments, succeeds.
  machine->failQueryAfter(2);
  EXPECT_TRUE(machine->queryDisplayConfig(QueryType::Active));
  EXPECT_FALSE(machine->queryDisplayConfig(QueryType::All));
  EXPECT_TRUE(machine->queryDisplayConfig(QueryType::All));

  const auto config = *machine->queryDisplayConfig(QueryType::Active);
  // Empties the recorded flag lists, so the lists compared at the end hold only the calls made
  // from here on.
  machine->clearRecords();
  machine->failSetDisplayConfigAfter(2, ERROR_ACCESS_DENIED);
  // Fails the next two face calls that carry exactly these flags. The validation the layer runs by
  // itself during the first apply doesn't count towards the two.
  machine->failSetDisplayConfigWithFlags(0x8060, ERROR_GEN_FAILURE, 2);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, kApplySupplied), ERROR_SUCCESS);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, kApplySupplied), ERROR_ACCESS_DENIED);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x8060), ERROR_GEN_FAILURE);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x8060), ERROR_GEN_FAILURE);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x8060), ERROR_SUCCESS);
  EXPECT_EQ(machine->setDisplayConfigFlags(),
            (std::vector<UINT32>{kApplySupplied, kApplySupplied, 0x8060, 0x8060, 0x8060}));
  // The layer validates an apply first; the scripted calls never reached the platform.
  EXPECT_EQ(machine->platformSetDisplayConfigFlags(), (std::vector<UINT32>{0x8060, kApplySupplied, 0x8060}));
}

TEST(SimulatedFace, LayerReadsAnOldDriversPathsInTheirOwnLayout) {
  auto machine = makeExtendedMachine(2);
  machine->monitor(1).virtual_modes = false;
  const auto config = *machine->queryDisplayConfig(QueryType::Active);
  ASSERT_EQ(config.paths.size(), 2u);
  // sourceOf reads the split half, so finding x = 1920 shows that the layer hands out the old
  // driver's path with an index that fits its callers.
  EXPECT_EQ(sourceOf(config, config.paths[1]).position.x, 1920);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, kApplySupplied), ERROR_SUCCESS);
  EXPECT_EQ(machine->classicLayoutRescues(), 0u);
}

TEST(SimulatedFace, RecoveryRunsTheLayersSequenceOnTheMachine) {
  auto machine = makeExtendedMachine(2);
  machine->recoverDisplayStack();
  EXPECT_EQ(machine->recoverCalls(), 1u);
  // The comparison covers order and count: one recovery makes exactly four platform calls, first
  // the saved layout, then the internal topology, then a validation and a final apply.
  EXPECT_EQ(
      machine->platformSetDisplayConfigFlags(),
      (std::vector<UINT32>{SDC_APPLY | SDC_USE_DATABASE_CURRENT, SDC_APPLY | SDC_TOPOLOGY_INTERNAL, 0x8060, 0x90A0}));
}

}  // namespace
}  // namespace velkor::testing
