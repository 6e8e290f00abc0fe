#include "display_settings/testing/tests/simulated_rules.h"

// The rules of what the display database gives back (the SDC_TOPOLOGY_* flags, a database query,
// a reset of the display settings, clone groups of paths without modes), of the desktop layout
// GDI allows, and of the refresh rate an HDR switch leaves. Machines of two or three extended
// displays at 1920x1080 @ 60 Hz, or a laptop (its panel, display 0, at the origin and an external
// monitor to its right), unless a row says otherwise.

namespace velkor::testing::rules {
namespace {

constexpr UINT32 kDatabaseAware = QDC_DATABASE_CURRENT | QDC_VIRTUAL_MODE_AWARE;

Request none(SimulatedDisplayMachine&) { return {}; }

std::set<std::size_t> activeOf(const SimulatedDisplayMachine& machine) { return machine.activeDisplays(); }

void showsAt(const SimulatedDisplayMachine& machine, std::size_t display, Point position) {
  EXPECT_EQ(machine.display(display).position, position) << display;
}

// A machine whose displays 1 and 2 were switched off without the database hearing of it.
Machine onlyFirstOf(Machine machine) {
  for (std::size_t display = 1; display < machine->displayCount(); ++display) {
    machine->deactivate(display);
  }
  return machine;
}

Machine forgotten(Machine machine) {
  machine->forgetTopologyDatabase();
  return machine;
}

// Two displays the database remembers cloned and extended, extended now.
Machine rememberedCloneNowExtended() {
  auto machine = makeClonedMachine(2);
  machine->activate(1, 1, {{1920, 1080}, {60, 1}}, {1920, 0});
  machine->saveToDatabase();
  return machine;
}

Machine laptopRememberingItsPanelAt720() {
  auto machine = makeLaptopMachine();
  machine->deactivate(1);
  machine->activate(0, 0, {{1280, 720}, {60, 1}}, {0, 0});
  machine->saveToDatabase();
  machine->activate(0, 0, {{1920, 1080}, {60, 1}}, {0, 0});
  machine->activate(1, 1, {{1920, 1080}, {60, 1}}, {1920, 0});
  return machine;
}

Machine firstOfThreeAt1440() {
  auto machine = makeExtendedMachine(3);
  machine->activate(0, 0, {{2560, 1440}, {60, 1}}, {0, 0});
  machine->activate(1, 1, {{1920, 1080}, {60, 1}}, {2560, 0});
  machine->activate(2, 2, {{1920, 1080}, {60, 1}}, {4480, 0});
  machine->saveToDatabase();
  return machine;
}

Machine secondTakesTheHighestRateWithHdr(bool takes) {
  auto machine = makeExtendedMachine(2);
  machine->monitor(1).hdr_switch_takes_highest_rate = takes;
  return machine;
}

Request firstResizedTo(SimulatedDisplayMachine& machine, Resolution size) {
  auto request = active(machine);
  auto& source = request.modes[request.paths[0].sourceInfo.sourceModeInfoIdx].sourceMode;
  source.width = size.width;
  source.height = size.height;
  request.paths[0].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  return request;
}

// The active paths with the desktops of the given displays moved.
Request moved(SimulatedDisplayMachine& machine, std::vector<std::pair<std::size_t, Point>> moves) {
  auto request = active(machine);
  for (const auto& [display, position] : moves) {
    request.modes[request.paths[display].sourceInfo.sourceModeInfoIdx].sourceMode.position = {position.x, position.y};
  }
  return request;
}

// The topology of every active path with the second path in the first one's clone group.
Request secondInTheFirstsCloneGroup(SimulatedDisplayMachine& machine) {
  auto request = topologyOf(machine);
  request.paths[1].sourceInfo.cloneGroupId = request.paths[0].sourceInfo.cloneGroupId;
  return request;
}

void showsCloned(const SimulatedDisplayMachine& machine) {
  EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(machine.display(0).source_id, machine.display(1).source_id);
  showsAt(machine, 1, {0, 0});
}

LONG resetDisplaySettings(SimulatedDisplayMachine& machine) {
  return machine.platform().changeDisplaySettingsExA(nullptr, nullptr, nullptr, CDS_RESET, nullptr);
}

LONG switchSecondToHdr(SimulatedDisplayMachine& machine) {
  const auto paths = machine.queryDisplayConfig(QueryType::Active)->paths;
  return machine.setHdrState(paths[1], HdrState::Enabled) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

LONG queryTheDatabase(SimulatedDisplayMachine& machine) {
  const auto database = machine.platformDatabaseAnswer(kDatabaseAware);
  if (!database) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto& [config, topology] = *database;
  EXPECT_EQ(topology, DISPLAYCONFIG_TOPOLOGY_EXTEND);
  EXPECT_EQ(config.paths.size(), 3u);
  EXPECT_EQ(config.modes.at(config.paths[1].sourceInfo.sourceModeInfoIdx).sourceMode.width, 1920u);
  return ERROR_SUCCESS;
}

LONG databaseQueryWithoutATopology(SimulatedDisplayMachine& machine) {
  UINT32 paths = 8;
  UINT32 modes = 16;
  std::vector<DISPLAYCONFIG_PATH_INFO> path_buffer(paths);
  std::vector<DISPLAYCONFIG_MODE_INFO> mode_buffer(modes);
  return machine.platformQuery(kDatabaseAware, &paths, path_buffer.data(), &modes, mode_buffer.data(), nullptr);
}

LONG bufferSizesOf(SimulatedDisplayMachine& machine, UINT32 flags) {
  UINT32 paths = 0;
  UINT32 modes = 0;
  return machine.platformBufferSizes(flags, &paths, &modes);
}

INSTANTIATE_TEST_SUITE_P(
    DatabaseAndLayoutRows, DocumentedRules,
    ::testing::Values(
        // SDC_TOPOLOGY_EXTEND applies the layout the database keeps for every connected display
        // extended, or lays them out afresh, left to right, when it keeps none.
        RuleRow{"topology_extend_takes_the_remembered_layout", [] { return onlyFirstOf(makeStackedMachine(3)); }, none,
                SDC_TOPOLOGY_EXTEND | SDC_APPLY, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{0, 1, 2}));
                  showsAt(machine, 2, {0, 2160});
                }},
        RuleRow{"topology_extend_without_a_remembered_layout",
                [] { return forgotten(onlyFirstOf(makeStackedMachine(3))); }, none, SDC_TOPOLOGY_EXTEND | SDC_APPLY,
                ERROR_SUCCESS,
                [](const auto& machine) {
                  showsAt(machine, 2, {3840, 0});
                }},
        // SDC_TOPOLOGY_CLONE applies the clone the database keeps, or clones every display
        // afresh in a size all of them take.
        RuleRow{"topology_clone_takes_the_remembered_clone", rememberedCloneNowExtended, none,
                SDC_TOPOLOGY_CLONE | SDC_APPLY, ERROR_SUCCESS, showsCloned},
        RuleRow{"topology_clone_without_a_remembered_clone", [] { return extended(2); }, none,
                SDC_TOPOLOGY_CLONE | SDC_APPLY, ERROR_SUCCESS, showsCloned},
        // SDC_TOPOLOGY_INTERNAL keeps the internal panel alone where the machine has one (in its
        // remembered mode when the database keeps one), SDC_TOPOLOGY_EXTERNAL the external
        // monitors; a machine without a panel keeps its display at the origin alone.
        RuleRow{"topology_internal_on_a_laptop", makeLaptopMachine, none, SDC_TOPOLOGY_INTERNAL | SDC_APPLY,
                ERROR_SUCCESS, [](const auto& machine) { EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{0})); }},
        RuleRow{"topology_internal_in_its_remembered_mode", laptopRememberingItsPanelAt720, none,
                SDC_TOPOLOGY_INTERNAL | SDC_APPLY, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{0}));
                  EXPECT_EQ(machine.display(0).mode.resolution, (Resolution{1280, 720}));
                }},
        RuleRow{"topology_external_on_a_laptop", makeLaptopMachine, none, SDC_TOPOLOGY_EXTERNAL | SDC_APPLY,
                ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{1}));
                  showsAt(machine, 1, {0, 0});
                }},
        RuleRow{"topology_internal_without_a_panel", [] { return extended(3); }, none,
                SDC_TOPOLOGY_INTERNAL | SDC_APPLY, ERROR_SUCCESS,
                [](const auto& machine) { EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{0})); }},
        // SDC_TOPOLOGY_SUPPLIED beside another topology flag does not fail: the supplied paths
        // decide.
        RuleRow{"topology_supplied_beside_a_topology_flag", rememberedAlone,
                [](auto& machine) { return firstOnly(machine, false); }, kTopologySupplied | SDC_TOPOLOGY_EXTEND,
                ERROR_SUCCESS, [](const auto& machine) { EXPECT_EQ(activeOf(machine), (std::set<std::size_t>{0})); }},
        // A clone group tells which paths are clones; paths of one group that name two sources
        // are cloned on the first one's source.
        RuleRow{"one_clone_group_on_two_sources", rememberedCloneNowExtended, secondInTheFirstsCloneGroup,
                kTopologySupplied, ERROR_SUCCESS, showsCloned},
        // The clone group is read where the path names no source mode: also in a supplied
        // configuration without modes.
        RuleRow{"clone_group_of_paths_without_modes", [] { return extended(2); }, secondInTheFirstsCloneGroup, kRelaxed,
                ERROR_SUCCESS, showsCloned},
        // QDC_DATABASE_CURRENT gives the configuration the database keeps for the connected
        // monitors, here without the change that was not saved, and names its topology; the
        // topology id is its own and must be given.
        RuleRow{"database_query_reads_what_the_database_keeps", [] { return extended(3); },
                [](auto& machine) {
                  EXPECT_EQ(machine.platformApply(secondResizedTo(machine, {1280, 720}), kSupplied), ERROR_SUCCESS);
                  return Request{};
                },
                0, ERROR_SUCCESS, nullptr, queryTheDatabase},
        RuleRow{"database_query_without_a_topology_id", [] { return extended(2); }, none, 0, ERROR_INVALID_PARAMETER,
                nullptr, databaseQueryWithoutATopology},
        RuleRow{"database_query_buffer_sizes", [] { return extended(2); }, none, 0, ERROR_SUCCESS, nullptr,
                [](auto& machine) { return bufferSizesOf(machine, kDatabaseAware); }},
        // QDC_INCLUDE_HMD goes with the active paths or the database, not with all paths.
        RuleRow{"head_mounted_displays_beside_all_paths", [] { return extended(2); }, none, 0, ERROR_INVALID_PARAMETER,
                nullptr, [](auto& machine) { return bufferSizesOf(machine, QDC_ALL_PATHS | QDC_INCLUDE_HMD); }},
        RuleRow{"head_mounted_displays_beside_active_paths", [] { return extended(2); }, none, 0, ERROR_SUCCESS,
                nullptr, [](auto& machine) { return bufferSizesOf(machine, QDC_ONLY_ACTIVE_PATHS | QDC_INCLUDE_HMD); }},
        // ChangeDisplaySettingsEx with no device and no mode and CDS_RESET applies the modes
        // stored for the displays (a change that was not saved goes).
        RuleRow{"reset_of_the_display_settings_applies_the_stored_modes", [] { return extended(2); },
                [](auto& machine) {
                  EXPECT_EQ(machine.platformApply(secondResizedTo(machine, {1280, 720}), kSupplied), ERROR_SUCCESS);
                  return Request{};
                },
                0, DISP_CHANGE_SUCCESSFUL,
                [](const auto& machine) {
                  showsSecond(machine, {{1920, 1080}, {60, 1}}, std::nullopt);
                },
                resetDisplaySettings},
        // GDI allows no gaps and no overlaps between desktops; SetDisplayConfig rearranges a
        // layout that breaks the rules (here by the machine's own rule, simulated_desktop_layout.h).
        // A whole layout given at once is kept; a display grown over its neighbour pushes the
        // desktops beyond it outwards, one that shrinks pulls them back in, a gap closes, and a
        // display moved onto another one alone is pushed back out beyond it.
        RuleRow{"whole_layout_in_one_request_is_kept", [] { return extended(3); },
                [](auto& machine) {
                  return moved(machine, {{1, {3840, 0}}, {2, {1920, 0}}});
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsAt(machine, 1, {3840, 0});
                  showsAt(machine, 2, {1920, 0});
                }},
        RuleRow{"grown_desktop_pushes_the_others_out", [] { return extended(3); },
                [](auto& machine) {
                  return firstResizedTo(machine, {2560, 1440});
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsAt(machine, 1, {2560, 0});
                  showsAt(machine, 2, {4480, 0});
                }},
        RuleRow{"shrunk_desktop_pulls_the_others_in", firstOfThreeAt1440,
                [](auto& machine) {
                  return firstResizedTo(machine, {1920, 1080});
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsAt(machine, 1, {1920, 0});
                  showsAt(machine, 2, {3840, 0});
                }},
        RuleRow{"gap_closes", [] { return extended(2); },
                [](auto& machine) {
                  return moved(machine, {{1, {2500, 0}}});
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsAt(machine, 1, {1920, 0});
                }},
        RuleRow{"display_moved_onto_another_alone", [] { return extended(3); },
                [](auto& machine) {
                  return moved(machine, {{2, {1920, 0}}});
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsAt(machine, 1, {1920, 0});
                  showsAt(machine, 2, {3840, 0});
                }},
        // Some displays move to their highest refresh rate when HDR is switched (users of video
        // renderers report it): a per-display option of the machine.
        RuleRow{"hdr_switch_moves_some_displays_to_their_highest_rate",
                [] { return secondTakesTheHighestRateWithHdr(true); }, none, 0, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(machine.display(1).mode, (DisplayMode{{1920, 1080}, {144, 1}}));
                  EXPECT_EQ(machine.display(1).hdr, HdrState::Enabled);
                },
                switchSecondToHdr},
        RuleRow{"hdr_switch_keeps_the_rate_of_other_displays", [] { return secondTakesTheHighestRateWithHdr(false); },
                none, 0, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(machine.display(1).mode, (DisplayMode{{1920, 1080}, {60, 1}}));
                },
                switchSecondToHdr}),
    rowName);

}  // namespace
}  // namespace velkor::testing::rules
