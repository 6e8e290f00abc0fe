#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "display_settings/testing/simulated_machines.h"

// The simulated machine stands in for Windows in every display test above it, so its own
// answers are pinned here: the query layout, the flag semantics and the scripted faults.

namespace velkor::testing {
namespace {

constexpr UINT32 kStrictTemporary = 0x80A0;  // supplied config, apply, virtual-mode aware
const DisplayMode kFullHd{{1920, 1080}, {60, 1}};

DisplayConfigQueryResult activeConfig(const SimulatedDisplayMachine& machine) {
  return *machine.queryDisplayConfig(QueryType::Active);
}

TEST(SimulatedQuery, ActivePathsFirstThenEveryOtherPairing) {
  auto machine = makeClonedMachine(3);  // displays 0 and 1 on source 0, display 2 on source 1
  const auto active = activeConfig(*machine);
  ASSERT_EQ(active.paths.size(), 3u);
  EXPECT_EQ(active.paths[0].sourceInfo.sourceModeInfoIdx, active.paths[1].sourceInfo.sourceModeInfoIdx);
  EXPECT_NE(active.paths[0].sourceInfo.sourceModeInfoIdx, active.paths[2].sourceInfo.sourceModeInfoIdx);
  for (const auto& path : active.paths) {
    EXPECT_EQ(path.flags & DISPLAYCONFIG_PATH_ACTIVE, static_cast<UINT32>(DISPLAYCONFIG_PATH_ACTIVE));
    const auto& source = active.modes.at(path.sourceInfo.sourceModeInfoIdx);
    EXPECT_EQ(source.infoType, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE);
    EXPECT_EQ(source.id, path.sourceInfo.id);
    EXPECT_EQ(active.modes.at(path.targetInfo.targetModeInfoIdx).infoType, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET);
    EXPECT_EQ(path.targetInfo.desktopModeInfoIdx, 0xFFFFu);
  }

  const auto all = *machine->queryDisplayConfig(QueryType::All);
  ASSERT_EQ(all.paths.size(), 3u * 4u);  // three displays, four sources each
  for (std::size_t index = 0; index < all.paths.size(); ++index) {
    const bool is_active = (all.paths[index].flags & DISPLAYCONFIG_PATH_ACTIVE) != 0;
    EXPECT_EQ(is_active, index < 3) << index;
    if (!is_active) {
      EXPECT_EQ(all.paths[index].sourceInfo.modeInfoIdx, 0xFFFFFFFFu);
      EXPECT_EQ(all.paths[index].targetInfo.modeInfoIdx, 0xFFFFFFFFu);
    }
  }
}

TEST(SimulatedQuery, UnpluggedDisplayStaysListedAsUnavailableUntilPlugged) {
  auto machine = makeExtendedMachine(2);
  machine->unplug(1);
  EXPECT_EQ(activeConfig(*machine).paths.size(), 1u);
  const auto count_unavailable = [&] {
    const auto all = *machine->queryDisplayConfig(QueryType::All);
    return std::count_if(all.paths.begin(), all.paths.end(),
                         [](const auto& path) { return path.targetInfo.targetAvailable != TRUE; });
  };
  EXPECT_EQ(count_unavailable(), 4);
  machine->plug(1);
  EXPECT_EQ(count_unavailable(), 0);
  EXPECT_FALSE(machine->display(1).source_id);
}

struct RequestRow {
  const char* name;
  std::function<void(SimulatedDisplayMachine&, DisplayConfigQueryResult&)> edit;
  UINT32 flags;
  LONG code;
};

class SimulatedRequests : public ::testing::TestWithParam<RequestRow> {};

TEST_P(SimulatedRequests, AreCheckedAgainstTheFlags) {
  const auto& row = GetParam();
  auto machine = makeExtendedMachine(2);
  auto config = activeConfig(*machine);
  row.edit(*machine, config);
  const auto before = machine->display(1);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, row.flags), row.code);
  if (row.code != ERROR_SUCCESS || (row.flags & SDC_APPLY) == 0) {
    EXPECT_EQ(machine->display(1).mode, before.mode);
    EXPECT_EQ(machine->display(1).position, before.position);
  }
}

void resizeSecond(DisplayConfigQueryResult& config, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
  auto& path = config.paths[1];
  auto& source = config.modes[path.sourceInfo.sourceModeInfoIdx].sourceMode;
  source.width = width;
  source.height = height;
  path.targetInfo.refreshRate = {rate, 1};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SimulatedRequests,
    ::testing::Values(
        RequestRow{"unchanged_apply", [](auto&, auto&) {}, kStrictTemporary, ERROR_SUCCESS},
        RequestRow{"validate_only_changes_nothing", [](auto&, auto& c) { resizeSecond(c, 1280, 720, 60); }, 0x8060,
                   ERROR_SUCCESS},
        RequestRow{"validate_and_apply", [](auto&, auto&) {}, 0x80E0, ERROR_INVALID_PARAMETER},
        RequestRow{"neither_validate_nor_apply", [](auto&, auto&) {}, 0x8020, ERROR_INVALID_PARAMETER},
        RequestRow{"classic_layout", [](auto&, auto&) {}, 0x00A0, ERROR_INVALID_PARAMETER},
        RequestRow{"database_with_paths", [](auto&, auto&) {}, 0x8F, ERROR_INVALID_PARAMETER},
        RequestRow{"topology_with_modes", [](auto&, auto&) {}, 0xA090, ERROR_INVALID_PARAMETER},
        RequestRow{"paths_without_modes_validated", [](auto&, auto& c) { c.modes.clear(); }, 0x8060, ERROR_SUCCESS},
        RequestRow{"paths_without_modes_applied", [](auto&, auto& c) { c.modes.clear(); }, 0x84A0, ERROR_SUCCESS},
        RequestRow{"strict_unsupported_rate", [](auto&, auto& c) { resizeSecond(c, 1920, 1080, 75); }, kStrictTemporary,
                   ERROR_INVALID_PARAMETER},
        RequestRow{"relaxed_unsupported_rate", [](auto&, auto& c) { resizeSecond(c, 1920, 1080, 75); }, 0x84A0,
                   ERROR_SUCCESS},
        RequestRow{"unsupported_size", [](auto&, auto& c) { resizeSecond(c, 1000, 1000, 60); }, 0x84A0,
                   ERROR_INVALID_PARAMETER},
        RequestRow{"no_desktop_at_origin",
                   [](auto&, auto& c) { c.modes[c.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode.position.x = 5; },
                   kStrictTemporary, ERROR_INVALID_PARAMETER},
        RequestRow{"unplugged_target", [](auto& m, auto&) { m.unplug(1); }, kStrictTemporary, ERROR_GEN_FAILURE},
        RequestRow{"unknown_target", [](auto&, auto& c) { c.paths[1].targetInfo.id = 999; }, kStrictTemporary,
                   ERROR_INVALID_PARAMETER},
        RequestRow{"same_target_twice", [](auto&, auto& c) { c.paths.push_back(c.paths[0]); }, kStrictTemporary,
                   ERROR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(SimulatedApply, RelaxedApplyTakesTheNearestSupportedRate) {
  auto machine = makeExtendedMachine(2);
  auto config = activeConfig(*machine);
  resizeSecond(config, 1920, 1080, 130);
  ASSERT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x84A0), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode.refresh_rate, (Rational{144, 1}));
}

TEST(SimulatedApply, OnlySavedConfigurationsComeBackFromTheDatabase) {
  auto machine = makeExtendedMachine(2);
  auto config = activeConfig(*machine);
  resizeSecond(config, 1280, 720, 60);
  ASSERT_EQ(machine->setDisplayConfig(config.paths, config.modes, kStrictTemporary), ERROR_SUCCESS);
  ASSERT_EQ(machine->setDisplayConfig({}, {}, 0x8F), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode, kFullHd);

  ASSERT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x82A0), ERROR_SUCCESS);  // saved
  resizeSecond(config, 2560, 1440, 60);
  ASSERT_EQ(machine->setDisplayConfig(config.paths, config.modes, kStrictTemporary), ERROR_SUCCESS);
  ASSERT_EQ(machine->setDisplayConfig({}, {}, 0x8F), ERROR_SUCCESS);
  EXPECT_EQ(machine->display(1).mode, (DisplayMode{{1280, 720}, {60, 1}}));
}

TEST(SimulatedFaults, DriverUndoesTheChangeAfterKReads) {
  auto machine = makeExtendedMachine(2);
  machine->revertNextApplyAfterReads(2);
  auto config = activeConfig(*machine);
  resizeSecond(config, 1280, 720, 60);
  ASSERT_EQ(machine->setDisplayConfig(config.paths, config.modes, kStrictTemporary), ERROR_SUCCESS);
  const auto width_read = [&] {
    const auto read = activeConfig(*machine);
    return read.modes[read.paths[1].sourceInfo.sourceModeInfoIdx].sourceMode.width;
  };
  EXPECT_EQ(width_read(), 1280u);
  EXPECT_EQ(width_read(), 1280u);
  EXPECT_EQ(width_read(), 1920u);
  EXPECT_EQ(width_read(), 1920u);
}

TEST(SimulatedFaults, ScriptedFailuresHitOnlyTheirCall) {
  auto machine = makeExtendedMachine(1);
  machine->failQueryAfter(2);
  EXPECT_TRUE(machine->queryDisplayConfig(QueryType::Active));
  EXPECT_FALSE(machine->queryDisplayConfig(QueryType::All));
  EXPECT_TRUE(machine->queryDisplayConfig(QueryType::All));

  auto config = activeConfig(*machine);
  machine->failSetDisplayConfigAfter(2, ERROR_ACCESS_DENIED);
  machine->failSetDisplayConfigWithFlags(0x8060, ERROR_GEN_FAILURE, 2);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, kStrictTemporary), ERROR_SUCCESS);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, kStrictTemporary), ERROR_ACCESS_DENIED);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x8060), ERROR_GEN_FAILURE);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x8060), ERROR_GEN_FAILURE);
  EXPECT_EQ(machine->setDisplayConfig(config.paths, config.modes, 0x8060), ERROR_SUCCESS);
  EXPECT_EQ(machine->setDisplayConfigFlags(),
            (std::vector<UINT32>{kStrictTemporary, kStrictTemporary, 0x8060, 0x8060, 0x8060}));
}

}  // namespace
}  // namespace velkor::testing
