/*
 * Checks the helpers that read and edit display paths, from single bits and index halves up to
 * building the path list of a new topology. The tests follow the data: an identity is looked up
 * for a path, collectPathSourceData() groups the paths by device id and source id, and the two
 * builders pick paths from that result. The collected data holds indexes into the path list it was
 * made from, so both must be passed on together. Bad input gives an empty result plus a log line,
 * which is why most failure tests check both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_win_api_layer.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/path_utils.h"

namespace velkor::win_utils {
namespace {

using velkor::testing::LogCapture;
using velkor::testing::simDeviceId;
using Level = Logger::LogLevel;

// In the split layout the high half of the source word is the source mode index and the low half
// the clone group; the target word holds the target mode index above the desktop mode index.
DISPLAYCONFIG_PATH_INFO wordsPath(UINT32 source_word, UINT32 target_word) {
  DISPLAYCONFIG_PATH_INFO path{};
  path.sourceInfo.modeInfoIdx = source_word;
  path.targetInfo.modeInfoIdx = target_word;
  return path;
}

struct IndexSetterRow {
  const char* name;
  void (*setter)(DISPLAYCONFIG_PATH_INFO&, const std::optional<std::uint32_t>&);
  std::optional<std::uint32_t> value;
  UINT32 source_word;  // expected after writing into words of 0x11112222 and 0x33334444
  UINT32 target_word;
};

class IndexSetters : public ::testing::TestWithParam<IndexSetterRow> {};

// The four digits of each starting word half differ, so a setter that touches the wrong half or
// the wrong word shows up in the comparison.
TEST_P(IndexSetters, WriteOneHalfAndKeepTheOther) {
  const auto& row = GetParam();
  auto path = wordsPath(0x11112222, 0x33334444);
  row.setter(path, row.value);
  EXPECT_EQ(path.sourceInfo.modeInfoIdx, row.source_word);
  EXPECT_EQ(path.targetInfo.modeInfoIdx, row.target_word);
}

// A value is cut to 16 bits: 0x12345 becomes 0x2345, so 0x11112222 turns into 0x11112345 and the
// mode index above it survives. No value is written as 0xFFFF, the mark for an invalid index.
INSTANTIATE_TEST_SUITE_P(
    Rows, IndexSetters,
    ::testing::Values(IndexSetterRow{"clone_group_truncated", setCloneGroupId, 0x12345, 0x11112345, 0x33334444},
                      IndexSetterRow{"clone_group_none", setCloneGroupId, std::nullopt, 0x1111FFFF, 0x33334444},
                      IndexSetterRow{"source_mode", setSourceModeIndex, 7, 0x00072222, 0x33334444},
                      IndexSetterRow{"source_mode_none", setSourceModeIndex, std::nullopt, 0xFFFF2222, 0x33334444},
                      IndexSetterRow{"target_mode", setTargetModeIndex, 3, 0x11112222, 0x00034444},
                      IndexSetterRow{"desktop_mode_none", setDesktopModeIndex, std::nullopt, 0x11112222, 0x3333FFFF}),
    [](const auto& info) { return std::string{info.param.name}; });

// Bit 0x8 stands in for the flags that must survive: setting the active bit gives 0x9, and
// clearing it gives 0x8 again. Assigning the flags instead of masking them would lose it.
TEST(PathFlags, ActiveBitAndTargetAvailability) {
  DISPLAYCONFIG_PATH_INFO path{};
  path.flags = 0x8;
  setPathActive(path);
  EXPECT_TRUE(isPathActive(path));
  EXPECT_EQ(path.flags, 0x9u);
  setPathInactive(path);
  EXPECT_FALSE(isPathActive(path));
  EXPECT_EQ(path.flags, 0x8u);
  // targetAvailable is an integer, and only exactly 1 counts as available; a plain non-zero test
  // would accept the 2.
  for (const auto& [value, available] : {std::pair{0, false}, {1, true}, {2, false}}) {
    path.targetInfo.targetAvailable = value;
    EXPECT_EQ(isTargetAvailable(path), available) << value;
  }
}

TEST(AdapterText, EqualOnlyWhenBothPartsAre) {
  EXPECT_EQ(adapterIdToString(LUID{1, 2}), adapterIdToString(LUID{1, 2}));
  EXPECT_NE(adapterIdToString(LUID{1, 2}), adapterIdToString(LUID{2, 1}));
  // The high part is signed, so a negative value must also show in the text and keep the two
  // adapters apart.
  EXPECT_NE(adapterIdToString(LUID{1, 0}), adapterIdToString(LUID{1, -1}));
}

// Index 0 holds a source mode and index 1 a target mode, so a test can hit a match, a wrong type
// or, from index 2 on, the end of the list.
class SourceModeLookup : public ::testing::Test {
 protected:
  SourceModeLookup() {
    modes.resize(2);
    modes[0].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
    modes[0].sourceMode.width = 1920;
    modes[1].infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
  }
  std::vector<DISPLAYCONFIG_MODE_INFO> modes;
  LogCapture log;
};

TEST_F(SourceModeLookup, FindsSourceModeOfPath) {
  auto path = wordsPath(0x00000000, 0);
  const auto* mode = sourceModeAtIndex(sourceIndexOfPath(path, modes), modes);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->width, 1920u);
  EXPECT_TRUE(log.lines().empty());
}

// 0xFFFF in the high half means that the path has no source mode. That is a normal state, so both
// helpers return nothing without logging, unlike for an index that is present but wrong.
TEST_F(SourceModeLookup, NoIndexIsSilent) {
  auto path = wordsPath(0xFFFF0000, 0);
  EXPECT_EQ(sourceIndexOfPath(path, modes), std::nullopt);
  EXPECT_EQ(sourceModeAtIndex(std::nullopt, modes), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

// The word 0x00050000 gives index 5 in a list of 2. The second helper checks the range again for
// callers that bring their own index, and also the type, because the mode data is a union and a
// target mode read as a source mode would give meaningless sizes.
TEST_F(SourceModeLookup, OutOfRangeAndWrongTypeAreErrors) {
  auto path = wordsPath(0x00050000, 0);
  EXPECT_EQ(sourceIndexOfPath(path, modes), std::nullopt);
  EXPECT_TRUE(log.contains(Level::Error, "Source index 5 is out of range 2"));
  EXPECT_EQ(sourceModeAtIndex(9, modes), nullptr);
  EXPECT_TRUE(log.contains(Level::Error, "Source index 9 is out of range 2"));
  EXPECT_EQ(sourceModeAtIndex(1, modes), nullptr);
  EXPECT_TRUE(log.contains(Level::Error, "Mode at index 1 is not source mode!"));
}

struct IdentityStopRow {
  const char* name;
  std::string device_path;
  std::string device_id;
  std::string display_name;
  int calls;  // how many of the three lookups are made
};

class IdentityLookupOrder : public ::testing::TestWithParam<IdentityStopRow> {};

// The strict mock fails on a call without an expectation, so a row with 1 call also proves that
// the device id and the display name are not asked for after an empty device path.
TEST_P(IdentityLookupOrder, StopsAtTheFirstEmptyAnswer) {
  const auto& row = GetParam();
  ::testing::StrictMock<velkor::testing::MockWinApiLayer> api;
  ::testing::InSequence order;
  EXPECT_CALL(api, getMonitorDevicePath(::testing::_)).WillOnce(::testing::Return(row.device_path));
  if (row.calls > 1) {
    EXPECT_CALL(api, getDeviceId(::testing::_)).WillOnce(::testing::Return(row.device_id));
  }
  if (row.calls > 2) {
    EXPECT_CALL(api, getDisplayName(::testing::_)).WillOnce(::testing::Return(row.display_name));
  }
  DISPLAYCONFIG_PATH_INFO path{};
  path.targetInfo.targetAvailable = 1;
  path.flags = DISPLAYCONFIG_PATH_ACTIVE;
  const auto identity = getPathDeviceIdentity(api, path, false);
  // An identity exists only when all three lookups gave text; a missing display name alone is
  // enough to refuse it.
  EXPECT_EQ(identity.has_value(), !row.display_name.empty() && row.calls == 3);
  if (identity) {
    EXPECT_EQ(identity->device_path, row.device_path);
    EXPECT_EQ(identity->device_id, row.device_id);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, IdentityLookupOrder,
                         ::testing::Values(IdentityStopRow{"no_device_path", "", "", "", 1},
                                           IdentityStopRow{"no_device_id", "p", "", "", 2},
                                           IdentityStopRow{"no_display_name", "p", "{id}", "", 3},
                                           IdentityStopRow{"complete", "p", "{id}", "\\\\.\\DISPLAY1", 3}),
                         [](const auto& info) { return std::string{info.param.name}; });

// No expectation is set on the strict mock, so a single lookup would fail the test. The last
// argument lets an inactive path through, but it does not make up for an unavailable target.
TEST(IdentityLookupOrder, InactiveOrUnavailableTargetAsksNothing) {
  ::testing::StrictMock<velkor::testing::MockWinApiLayer> api;
  DISPLAYCONFIG_PATH_INFO path{};
  path.targetInfo.targetAvailable = 1;
  EXPECT_FALSE(getPathDeviceIdentity(api, path, false));
  path.flags = DISPLAYCONFIG_PATH_ACTIVE;
  path.targetInfo.targetAvailable = 0;
  EXPECT_FALSE(getPathDeviceIdentity(api, path, true));
}

// The builder fixture further down derives from this one and reads the machine in its own
// initializers, which works because base members are built first.
class PathsOnMachine : public ::testing::Test {
 protected:
  std::vector<DISPLAYCONFIG_PATH_INFO> allPaths() const { return machine->queryDisplayConfig(QueryType::All)->paths; }

  std::shared_ptr<velkor::testing::SimulatedDisplayMachine> machine = velkor::testing::makeExtendedMachine(2);
  LogCapture log;
};

TEST_F(PathsOnMachine, IdentityNeedsAvailableTargetAndDisplayName) {
  auto path = machine->queryDisplayConfig(QueryType::Active)->paths.front();
  const auto identity = getPathDeviceIdentity(*machine, path, false);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, simDeviceId(0));
  EXPECT_EQ(identity->device_path, machine->monitor(0).device_path);

  // Inactive paths are allowed in this call, so the refusal can only come from the availability
  // value.
  path.targetInfo.targetAvailable = 2;
  EXPECT_FALSE(getPathDeviceIdentity(*machine, path, true));

  path.targetInfo.targetAvailable = 1;
  machine->faults(0).no_display_name = true;
  EXPECT_FALSE(getPathDeviceIdentity(*machine, path, true));
}

// A deactivated display keeps its paths in the full query, only without the active flag. Identity
// lookup can be told to accept them, while the search for an active path has no such switch and
// returns null, as it does for an empty device id.
TEST_F(PathsOnMachine, InactivePathHasIdentityOnlyWhenAllowed) {
  machine->deactivate(1);
  const auto paths = allPaths();
  const auto inactive = std::find_if(paths.begin(), paths.end(),
                                     [&](const auto& path) { return machine->getDeviceId(path) == simDeviceId(1); });
  ASSERT_NE(inactive, paths.end());
  EXPECT_FALSE(getPathDeviceIdentity(*machine, *inactive, false));
  EXPECT_TRUE(getPathDeviceIdentity(*machine, *inactive, true));
  EXPECT_EQ(findActivePathOfDevice(*machine, simDeviceId(1), paths), nullptr);
  EXPECT_EQ(findActivePathOfDevice(*machine, "", paths), nullptr);
}

// The result points into the caller's own vector, so a change made through it reaches the list. It
// stays valid only until the vector reallocates.
TEST_F(PathsOnMachine, FindsMutableActivePathInsideTheList) {
  auto paths = allPaths();
  auto* path = findActivePathOfDevice(*machine, simDeviceId(1), paths);
  ASSERT_NE(path, nullptr);
  EXPECT_GE(path, paths.data());
  EXPECT_LT(path, paths.data() + paths.size());
  EXPECT_EQ(machine->getDeviceId(*path), simDeviceId(1));
  EXPECT_TRUE(isPathActive(*path));
}

TEST_F(PathsOnMachine, SourceDataListsEverySourcePerDisplay) {
  const auto paths = allPaths();
  const auto data = collectPathSourceData(*machine, paths);
  ASSERT_EQ(data.size(), 2u);
  // Byte-wise id order, not plug order.
  EXPECT_EQ(data.begin()->first, simDeviceId(1));
  for (const auto& [device_id, entry] : data) {
    ASSERT_TRUE(entry.active_source_id);
    // Each display can be driven from any of four sources, and the query lists one path per
    // pairing, so the map holds inactive alternatives too.
    EXPECT_EQ(entry.source_id_to_path_index.size(), 4u);
    for (const auto& [source_id, index] : entry.source_id_to_path_index) {
      EXPECT_EQ(paths[index].sourceInfo.id, source_id);
      EXPECT_EQ(machine->getDeviceId(paths[index]), device_id);
      // Exactly the path on the recorded active source carries the active flag; the others are
      // spare choices for the builders.
      EXPECT_EQ(isPathActive(paths[index]), source_id == *entry.active_source_id);
    }
  }
  EXPECT_EQ(data.at(simDeviceId(0)).active_source_id, 0u);
  EXPECT_EQ(data.at(simDeviceId(1)).active_source_id, 1u);
}

// The collector relies on the active path coming before the inactive ones of the same display.
// When that order is broken it gives up the whole result, including display 1, whose paths are
// still in order.
TEST_F(PathsOnMachine, ActivePathAfterInactiveIsRejected) {
  auto paths = allPaths();
  // Move display 0's active path behind all its inactive ones.
  const auto active = paths.front();
  paths.erase(paths.begin());
  paths.push_back(active);
  EXPECT_TRUE(collectPathSourceData(*machine, paths).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Device path " + machine->monitor(0).device_path +
                                             " is active, but not the first entry in the list!"));
}

// Two monitors under one id could not be told apart later, since the result is keyed by device id.
// The error already gives the reason, so the general warning about an empty result must stay away.
TEST_F(PathsOnMachine, SharedDeviceIdIsRejectedWithoutTheEmptyWarning) {
  machine->monitor(1).device_id = simDeviceId(0);
  EXPECT_TRUE(collectPathSourceData(*machine, allPaths()).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Device id " + simDeviceId(0) + " is shared between 2 different paths: " +
                                             machine->monitor(0).device_path + " and " +
                                             machine->monitor(1).device_path));
  EXPECT_FALSE(log.containsText("Failed to collect path source data or none was available!"));
}

// The reverse case: one device path that answers with two ids is just as ambiguous and empties the
// result as well.
TEST_F(PathsOnMachine, OneDevicePathWithTwoIdsIsRejected) {
  machine->monitor(1).device_path = machine->monitor(0).device_path;
  EXPECT_TRUE(collectPathSourceData(*machine, allPaths()).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Duplicate display device id found: " + simDeviceId(1) +
                                             " (device path: " + machine->monitor(0).device_path + ")"));
}

// A repeated source id would leave two path indexes competing for one map entry, so the collector
// refuses the list instead of keeping either.
TEST_F(PathsOnMachine, DuplicateSourceIdIsRejected) {
  auto paths = allPaths();
  paths.push_back(paths.back());
  EXPECT_TRUE(collectPathSourceData(*machine, paths).empty());
  EXPECT_TRUE(
      log.contains(Level::Error, "Device path " + machine->monitor(1).device_path + " has duplicate source ids!"));
}

// Paths without an identity are skipped, not treated as errors. When all are skipped, the empty
// result brings only a warning.
TEST_F(PathsOnMachine, NoIdentityAnywhereWarns) {
  machine->faults(0).no_display_name = true;
  machine->faults(1).no_display_name = true;
  EXPECT_TRUE(collectPathSourceData(*machine, allPaths()).empty());
  EXPECT_TRUE(log.contains(Level::Warning, "Failed to collect path source data or none was available!"));
}

// A display without an available target drops out alone; the other one is still collected.
TEST_F(PathsOnMachine, UnpluggedDisplayIsLeftOut) {
  machine->unplug(1);
  const auto data = collectPathSourceData(*machine, allPaths());
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data.begin()->first, simDeviceId(0));
}

// One display with an active path on source 0 and an inactive one on source 1; a row says which
// of the two sources' names can be read. A display whose active path alone has no name would
// pass for an inactive one, and a topology built from it would move it to the other source.
struct UnreadNameRow {
  const char* name;
  bool active_source_named;
  bool other_source_named;
  bool collected;
  bool distrusted;  // refused with an error, rather than finding nothing to collect
  std::optional<std::uint32_t> active_source;
};

class SourceDataWithUnreadNames : public ::testing::TestWithParam<UnreadNameRow> {};

TEST_P(SourceDataWithUnreadNames, TrustsOnlyAReadOfTheActivePath) {
  const auto& row = GetParam();
  ::testing::NiceMock<velkor::testing::MockWinApiLayer> api;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(2);
  // Both paths lead to the same target and differ only in their source, so they count as one
  // display with two possible sources.
  for (std::uint32_t source = 0; source < 2; ++source) {
    paths[source].sourceInfo.id = source;
    paths[source].targetInfo.id = 100;
    paths[source].targetInfo.targetAvailable = 1;
  }
  paths[0].flags = DISPLAYCONFIG_PATH_ACTIVE;
  ON_CALL(api, getMonitorDevicePath(::testing::_)).WillByDefault(::testing::Return(std::string{"p"}));
  ON_CALL(api, getDeviceId(::testing::_)).WillByDefault(::testing::Return(std::string{"{id}"}));
  ON_CALL(api, getDisplayName(::testing::_)).WillByDefault([&](const DISPLAYCONFIG_PATH_INFO& path) {
    // The display name belongs to the source, so it can be missing for one path and readable for
    // the other: source 0 gives DISPLAY1 and source 1 gives DISPLAY2.
    const bool named = path.sourceInfo.id == 0 ? row.active_source_named : row.other_source_named;
    return named ? "\\\\.\\DISPLAY" + std::to_string(path.sourceInfo.id + 1) : std::string{};
  });
  LogCapture log;
  const auto data = collectPathSourceData(api, paths);
  ASSERT_EQ(data.size(), row.collected ? 1u : 0u);
  if (row.collected) {
    EXPECT_EQ(data.at("{id}").active_source_id, row.active_source);
  }
  // The error must appear in the distrusted row and in no other; with neither name readable there
  // is no identity to doubt, so nothing is collected and this error stays out.
  EXPECT_EQ(log.contains(Level::Error, "Device path p is active, but its active path could not be read!"),
            row.distrusted);
}

INSTANTIATE_TEST_SUITE_P(Rows, SourceDataWithUnreadNames,
                         ::testing::Values(UnreadNameRow{"both_named", true, true, true, false, 0U},
                                           UnreadNameRow{"inactive_unnamed", true, false, true, false, 0U},
                                           UnreadNameRow{"active_unnamed", false, true, false, true, std::nullopt},
                                           UnreadNameRow{"none_named", false, false, false, false, std::nullopt}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The member order matters: the data is collected from the paths and stores indexes into them, so
// the paths must be initialized first and left unchanged afterwards.
struct BuilderFixture : PathsOnMachine {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths = allPaths();
  PathSourceDataMap data = collectPathSourceData(*machine, paths);
};

// The result follows the order of the topology, not of the path list: display 1 comes first and
// keeps source 1, display 0 comes second and keeps source 0. The clone group is the position of
// the group, here 0 and 1, and the mode indexes are cleared because the old modes need not fit the
// new topology.
TEST_F(BuilderFixture, ExtendedTopologyKeepsCurrentSources) {
  const auto chosen = makePathsForTopology({{simDeviceId(1)}, {simDeviceId(0)}}, data, paths);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(machine->getDeviceId(chosen[0]), simDeviceId(1));
  EXPECT_EQ(chosen[0].sourceInfo.id, 1u);
  EXPECT_EQ(chosen[1].sourceInfo.id, 0u);
  for (std::size_t index = 0; index < chosen.size(); ++index) {
    EXPECT_TRUE(isPathActive(chosen[index]));
    EXPECT_EQ(chosen[index].sourceInfo.cloneGroupId, index);
    EXPECT_EQ(chosen[index].sourceInfo.sourceModeInfoIdx, 0xFFFFu);
    EXPECT_EQ(chosen[index].targetInfo.modeInfoIdx, 0xFFFFFFFFu);
  }
}

// A requested topology is tested before anything is applied: the built paths alone, with no
// modes, must pass a validate-only request that takes the topology from the database.
TEST_F(BuilderFixture, BuiltPathsPassATopologyValidation) {
  const auto chosen = makePathsForTopology({{simDeviceId(0)}, {simDeviceId(1)}}, data, paths);
  ASSERT_FALSE(chosen.empty());
  EXPECT_EQ(machine->setDisplayConfig(chosen, {}, 0xA050), ERROR_SUCCESS);
  // A clone Windows remembers no layout for fails there, and validates with supplied paths.
  const auto cloned = makePathsForTopology({{simDeviceId(0), simDeviceId(1)}}, data, paths);
  EXPECT_EQ(machine->setDisplayConfig(cloned, {}, 0xA050), ERROR_BAD_CONFIGURATION);
  EXPECT_EQ(machine->setDisplayConfig(cloned, {}, 0x8060), ERROR_SUCCESS);
  // Validation changes nothing: display 1 is still on source 1, although the cloned paths would
  // have put it on source 0.
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(machine->display(1).source_id, 1u);
}

// The first display of a group decides the source. Display 1 leads and runs on source 1, so
// display 0 leaves its own source 0 and joins it there, with clone group 0 for both.
TEST_F(BuilderFixture, CloneGroupSharesTheFirstDisplaysSource) {
  const auto chosen = makePathsForTopology({{simDeviceId(1), simDeviceId(0)}}, data, paths);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].sourceInfo.id, 1u);
  EXPECT_EQ(chosen[1].sourceInfo.id, 1u);
  EXPECT_EQ(chosen[0].sourceInfo.cloneGroupId, 0u);
  EXPECT_EQ(chosen[1].sourceInfo.cloneGroupId, 0u);
}

// Clone groups are numbered by position, counting empty groups: display 0 is in the second group
// and gets 1, although only one path is built.
TEST_F(BuilderFixture, EmptyGroupStillCountsForCloneGroup) {
  const auto chosen = makePathsForTopology({{}, {simDeviceId(0)}}, data, paths);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].sourceInfo.cloneGroupId, 1u);
}

// This builder returns the whole path list with the unwanted paths switched off. Those must also
// lose their clone group, so 0xFFFF is expected for them, while the two chosen paths get 0 and 1.
TEST_F(BuilderFixture, FullPathsListEveryPathWithOnlyTheChosenActive) {
  const auto full = makeFullPathsForTopology({{simDeviceId(0)}, {simDeviceId(1)}}, data, paths);
  ASSERT_EQ(full.size(), paths.size());
  std::size_t active = 0;
  for (std::size_t index = 0; index < full.size(); ++index) {
    EXPECT_EQ(full[index].sourceInfo.sourceModeInfoIdx, 0xFFFFu);
    EXPECT_EQ(full[index].targetInfo.modeInfoIdx, 0xFFFFFFFFu);
    if (isPathActive(full[index])) {
      ++active;
      EXPECT_EQ(full[index].sourceInfo.cloneGroupId, machine->getDeviceId(full[index]) == simDeviceId(0) ? 0u : 1u);
    } else {
      EXPECT_EQ(full[index].sourceInfo.cloneGroupId, 0xFFFFu);
    }
  }
  EXPECT_EQ(active, 2u);
}

struct BuilderFailureRow {
  const char* name;
  bool full;
  ActiveTopology topology;
  std::string error;
  // Whether the builder's general message is expected as well; an unknown device logs only its own
  // error.
  bool builder_error_too;
};

class BuilderFailures : public ::testing::TestWithParam<BuilderFailureRow> {};

TEST_P(BuilderFailures, ReturnEmptyAndSayWhy) {
  const auto& row = GetParam();
  auto machine = velkor::testing::makeExtendedMachine(2);
  const auto paths = machine->queryDisplayConfig(QueryType::All)->paths;
  const auto data = collectPathSourceData(*machine, paths);
  // Capturing starts after the data is collected, so the lines checked here come from the builder.
  LogCapture log;
  const auto result =
      row.full ? makeFullPathsForTopology(row.topology, data, paths) : makePathsForTopology(row.topology, data, paths);
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(log.containsText(row.error));
  EXPECT_EQ(log.containsText("Failed to make paths for new topology!"), row.builder_error_too && !row.full);
  EXPECT_EQ(log.containsText("Failed to make full paths for new topology!"), row.builder_error_too && row.full);
}

// In the last row the unknown device sits in the second group: a topology is refused as a whole,
// and no partial list comes back for the first group.
INSTANTIATE_TEST_SUITE_P(
    Rows, BuilderFailures,
    ::testing::Values(BuilderFailureRow{"empty_topology", false, {}, "Failed to make paths for new topology!", true},
                      BuilderFailureRow{
                          "empty_topology_full", true, {}, "Failed to make full paths for new topology!", true},
                      BuilderFailureRow{"unknown_device",
                                        false,
                                        {{"{nope}"}},
                                        "Device {nope} does not exist in the available path source data!",
                                        false},
                      BuilderFailureRow{"unknown_device_full",
                                        true,
                                        {{"{dev-c}"}, {"{nope}"}},
                                        "Device {nope} does not exist in the available path source data!",
                                        false}),
    [](const auto& info) { return std::string{info.param.name}; });

// The adapter has a single source and display 0 is using it. Extending to display 1 would need a
// second one, so the build fails even though both displays were collected.
TEST(BuilderSources, AdapterOutOfSourcesIsAGpuLimit) {
  velkor::testing::SimulatedDisplayMachine machine;
  const auto adapter = machine.addAdapter(LUID{7, 0}, 1);
  machine.activate(machine.addDisplay(adapter, velkor::testing::simMonitor(0)), 0, {{1920, 1080}, {60, 1}}, {0, 0});
  machine.addDisplay(adapter, velkor::testing::simMonitor(1));
  const auto paths = machine.queryDisplayConfig(QueryType::All)->paths;
  const auto data = collectPathSourceData(machine, paths);
  ASSERT_EQ(data.size(), 2u);
  LogCapture log;
  EXPECT_TRUE(makePathsForTopology({{simDeviceId(0)}, {simDeviceId(1)}}, data, paths).empty());
  EXPECT_TRUE(log.contains(Level::Error, "Device " + simDeviceId(1) +
                                             " cannot be enabled as the adapter has no more free source ids (GPU "
                                             "limitation)!"));
  // As clones they share the one source.
  const auto cloned = makePathsForTopology({{simDeviceId(0), simDeviceId(1)}}, data, paths);
  ASSERT_EQ(cloned.size(), 2u);
  EXPECT_EQ(cloned[1].sourceInfo.id, 0u);
}

// Source ids count per adapter, so both displays can hold source 0 at once. Tracking used sources
// by id alone would wrongly report the second one as taken.
TEST(BuilderSources, EachAdapterKeepsItsOwnSources) {
  auto machine = velkor::testing::makeTwoAdapterMachine();
  const auto paths = machine->queryDisplayConfig(QueryType::All)->paths;
  const auto data = collectPathSourceData(*machine, paths);
  const auto chosen = makePathsForTopology({{simDeviceId(0)}, {simDeviceId(1)}}, data, paths);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].sourceInfo.id, 0u);
  EXPECT_EQ(chosen[1].sourceInfo.id, 0u);
  EXPECT_NE(adapterIdToString(chosen[0].sourceInfo.adapterId), adapterIdToString(chosen[1].sourceInfo.adapterId));
  // A clone across adapters takes one source on each.
  const auto cross = makePathsForTopology({{simDeviceId(0), simDeviceId(1)}}, data, paths);
  ASSERT_EQ(cross.size(), 2u);
  EXPECT_EQ(cross[1].sourceInfo.id, 0u);
}

TEST(BuilderSources, DifferentAdaptersOfOneDisplayAreRejected) {
  auto machine = velkor::testing::makeTwoAdapterMachine();
  auto paths = machine->queryDisplayConfig(QueryType::All)->paths;
  // Claim that an inactive path of display 0 runs on the other adapter.
  auto inactive = std::find_if(paths.begin(), paths.end(), [&](const auto& path) {
    return !isPathActive(path) && machine->getDeviceId(path) == simDeviceId(0);
  });
  ASSERT_NE(inactive, paths.end());
  // Only the source side of one path changes. The other paths of display 0 still name its real
  // adapter, and source ids from two adapters cannot share one map, so the collection is refused.
  inactive->sourceInfo.adapterId = LUID{0x2000, 0};
  LogCapture log;
  EXPECT_TRUE(collectPathSourceData(*machine, paths).empty());
  EXPECT_TRUE(
      log.contains(Level::Error, "Device path " + machine->monitor(0).device_path + " has different adapters!"));
}

}  // namespace
}  // namespace velkor::win_utils
