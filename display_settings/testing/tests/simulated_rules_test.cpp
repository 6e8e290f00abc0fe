#include "display_settings/testing/tests/simulated_rules.h"

// The rules of SetDisplayConfig requests: the flag combinations, the path layout and the modes a
// request names. Each row starts from a machine of two or three extended displays at 1920x1080 @
// 60 Hz (display 0 at the origin) unless it names another.

namespace velkor::testing::rules {
namespace {

TEST_P(DocumentedRules, AnswerAndLeaveWhatWindowsDoes) {
  const auto& row = GetParam();
  auto machine = row.machine();
  const auto request = row.request(*machine);
  std::vector<SimDisplayState> before;
  for (std::size_t index = 0; index < machine->displayCount(); ++index) {
    before.push_back(machine->display(index));
  }
  EXPECT_EQ(row.call ? row.call(*machine) : machine->platformApply(request, row.flags), row.code);
  if (row.code != ERROR_SUCCESS) {
    for (std::size_t index = 0; index < machine->displayCount(); ++index) {
      EXPECT_EQ(machine->display(index).mode, before[index].mode) << index;
      EXPECT_EQ(machine->display(index).source_id, before[index].source_id) << index;
    }
  }
  if (row.leaves) {
    row.leaves(*machine);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DocumentedRules,
    ::testing::Values(
        // Path persistence is forced only to satisfy a topology request; beside a supplied
        // configuration or a supplied topology the flag is invalid.
        RuleRow{"persist_if_required_beside_a_supplied_configuration", [] { return extended(2); }, active,
                kSupplied | SDC_PATH_PERSIST_IF_REQUIRED, ERROR_INVALID_PARAMETER, nullptr},
        RuleRow{"persist_if_required_beside_a_supplied_topology", [] { return extended(2); },
                [](auto& machine) { return topologyOf(machine); }, kTopologySupplied | SDC_PATH_PERSIST_IF_REQUIRED,
                ERROR_INVALID_PARAMETER, nullptr},
        RuleRow{"persist_if_required_beside_a_topology_flag", [] { return extended(2); },
                [](auto&) { return Request{}; }, SDC_TOPOLOGY_EXTEND | SDC_APPLY | SDC_PATH_PERSIST_IF_REQUIRED,
                ERROR_SUCCESS, nullptr},
        // The caller gives either the supplied configuration or any combination of the
        // SDC_TOPOLOGY_* flags, and Windows picks from its database among them.
        RuleRow{"clone_and_extend_together", [] { return extended(2); }, [](auto&) { return Request{}; },
                SDC_TOPOLOGY_CLONE | SDC_TOPOLOGY_EXTEND | SDC_APPLY, ERROR_SUCCESS, nullptr},
        RuleRow{"three_topology_flags_validated", [] { return extended(2); }, [](auto&) { return Request{}; },
                SDC_TOPOLOGY_INTERNAL | SDC_TOPOLOGY_CLONE | SDC_TOPOLOGY_EXTEND | SDC_VALIDATE, ERROR_SUCCESS,
                nullptr},
        // The unspecified scan-line order may be given only with a refresh rate of 0/0, which
        // asks Windows for the best rate of the size.
        RuleRow{"unspecified_scan_line_order_with_a_rate", [] { return extended(2); },
                [](auto& machine) {
                  auto request = secondResizedTo(machine, {1920, 1080});
                  second(request).targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
                  return request;
                },
                kSupplied, ERROR_INVALID_PARAMETER, nullptr},
        RuleRow{"unspecified_scan_line_order_with_zero_rate", [] { return extended(2); },
                [](auto& machine) {
                  auto request = secondResizedTo(machine, {2560, 1440});
                  second(request).targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
                  second(request).targetInfo.refreshRate = {0, 0};
                  return request;
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsSecond(machine, {{2560, 1440}, {60, 1}}, std::nullopt);
                }},
        // Under SDC_TOPOLOGY_SUPPLIED a path's clone group may be
        // DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID: the paths' sources tell the groups.
        RuleRow{"no_clone_group_under_a_supplied_topology", [] { return extended(3); },
                [](auto& machine) { return topologyOf(machine, false); }, kTopologySupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(machine.activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
                }},
        // In a supplied configuration a path may carry no source mode index: Windows picks the
        // source mode (here the display's last mode, to the right of the desktops given).
        RuleRow{"path_without_a_source_mode_beside_modes", [] { return extended(2); },
                [](auto& machine) {
                  auto request = active(machine);
                  second(request).sourceInfo.sourceModeInfoIdx = DISPLAYCONFIG_PATH_SOURCE_MODE_IDX_INVALID;
                  second(request).targetInfo.targetModeInfoIdx = DISPLAYCONFIG_PATH_TARGET_MODE_IDX_INVALID;
                  second(request).targetInfo.desktopModeInfoIdx = DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID;
                  return request;
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsSecond(machine, {{1920, 1080}, {60, 1}}, std::nullopt);
                  EXPECT_EQ(machine.display(1).position, (Point{1920, 0}));
                }},
        // A source mode smaller than its target mode is a scaled desktop (a laptop panel run
        // below its native size); one larger than its target mode does not fit the timing.
        RuleRow{"desktop_smaller_than_its_target_mode_is_scaled", [] { return extended(2); },
                [](auto& machine) {
                  return secondDesktopResizedTo(machine, {1280, 720});
                },
                kSupplied, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsSecond(machine, {{1280, 720}, {60, 1}}, Resolution{1920, 1080});
                  const auto answer = *machine.platformAnswer(kActiveAware);
                  const auto& path = answer.paths[1];
                  EXPECT_EQ(
                      answer.modes.at(path.targetInfo.targetModeInfoIdx).targetMode.targetVideoSignalInfo.activeSize.cx,
                      1920u);
                  EXPECT_EQ(answer.modes.at(path.sourceInfo.sourceModeInfoIdx).sourceMode.width, 1280u);
                }},
        RuleRow{"desktop_larger_than_its_target_mode", [] { return extended(2); },
                [](auto& machine) {
                  return secondDesktopResizedTo(machine, {2560, 1440});
                },
                kSupplied, ERROR_INVALID_PARAMETER, nullptr},
        // Without SDC_ALLOW_CHANGES the modes given must work as they are; with it the function
        // may change the given source and target modes until the paths work: a desktop no timing
        // of its size shows runs scaled on a larger timing, one larger than every timing takes the
        // size of the monitor's preferred one, and a rate between two takes the nearer.
        RuleRow{"size_without_a_timing_of_its_own", [] { return extended(2); },
                [](auto& machine) {
                  return secondResizedTo(machine, {1600, 900});
                },
                kSupplied, ERROR_INVALID_PARAMETER, nullptr},
        RuleRow{"size_without_a_timing_of_its_own_adjusted", [] { return extended(2); },
                [](auto& machine) {
                  return secondResizedTo(machine, {1600, 900});
                },
                kRelaxed, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsSecond(machine, {{1600, 900}, {60, 1}}, Resolution{2560, 1440});
                }},
        RuleRow{"size_beyond_every_timing_adjusted", [] { return extended(2); },
                [](auto& machine) {
                  return secondResizedTo(machine, {3840, 2160});
                },
                kRelaxed, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsSecond(machine, {{2560, 1440}, {60, 1}}, std::nullopt);
                }},
        RuleRow{"rate_between_two_adjusted", [] { return extended(2); },
                [](auto& machine) {
                  auto request = secondResizedTo(machine, {1920, 1080});
                  second(request).targetInfo.refreshRate = {130, 1};
                  return request;
                },
                kRelaxed, ERROR_SUCCESS,
                [](const auto& machine) {
                  showsSecond(machine, {{1920, 1080}, {144, 1}}, std::nullopt);
                }},
        // A supplied topology takes its modes from the database; for a topology it remembers no
        // layout of, the function finds no workable modes for what the caller left unspecified
        // and answers ERROR_BAD_CONFIGURATION, the machine's answer unless a test sets one of the
        // others that systems give to it.
        RuleRow{"unremembered_topology_answers_bad_configuration", [] { return extended(3); }, firstTwoOnly,
                kTopologySupplied, ERROR_BAD_CONFIGURATION, nullptr},
        RuleRow{"unremembered_topology_answers_a_general_failure",
                [] { return missingTopologyAnswers(ERROR_GEN_FAILURE); }, firstTwoOnly, kTopologySupplied,
                ERROR_GEN_FAILURE, nullptr},
        RuleRow{"unremembered_topology_answers_an_invalid_parameter",
                [] { return missingTopologyAnswers(ERROR_INVALID_PARAMETER); }, firstTwoOnly, kTopologySupplied,
                ERROR_INVALID_PARAMETER, nullptr},
        // A path to a monitor that is not there any more leads to a device that is not
        // functioning: ERROR_GEN_FAILURE.
        RuleRow{"path_to_a_display_unplugged_meanwhile", [] { return extended(3); },
                [](auto& machine) {
                  auto request = active(machine);
                  machine.unplug(2);
                  return request;
                },
                kRelaxed, ERROR_GEN_FAILURE, nullptr},
        // Windows keeps its display database per set of connected monitors: once one is gone,
        // the database's configuration is the one of the remaining set, which Windows stored
        // when the set changed; the full set's configuration comes back with the monitor.
        RuleRow{"database_of_the_remaining_monitors", [] { return extended(3); },
                [](auto& machine) {
                  machine.unplug(2);
                  auto request = secondResizedTo(machine, {1280, 720});
                  EXPECT_EQ(machine.platformApply(request, kSupplied), ERROR_SUCCESS);
                  return Request{};
                },
                kDatabaseCurrent, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(machine.activeDisplays(), (std::set<std::size_t>{0, 1}));
                  EXPECT_EQ(machine.display(1).mode.resolution, (Resolution{1920, 1080}));
                }},
        RuleRow{"database_of_the_full_set_after_a_monitor_is_back", [] { return extended(3); },
                [](auto& machine) {
                  machine.unplug(2);
                  machine.plug(2);
                  return Request{};
                },
                kDatabaseCurrent, ERROR_SUCCESS,
                [](const auto& machine) {
                  EXPECT_EQ(machine.activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
                  EXPECT_EQ(machine.display(2).position, (Point{3840, 0}));
                }},
        // The layout of a topology is kept with the topology, whatever else is connected.
        RuleRow{"layout_remembered_for_a_topology", rememberedAlone,
                [](auto& machine) { return firstOnly(machine, false); }, kTopologySupplied, ERROR_SUCCESS,
                [](const auto& machine) { EXPECT_EQ(machine.activeDisplays(), (std::set<std::size_t>{0})); }},
        RuleRow{"layout_remembered_for_a_topology_after_another_monitor_left", rememberedAlone,
                [](auto& machine) { return firstOnly(machine, true); }, kTopologySupplied, ERROR_SUCCESS,
                [](const auto& machine) { EXPECT_EQ(machine.activeDisplays(), (std::set<std::size_t>{0})); }},
        RuleRow{"layout_never_seen", [] { return extended(3); },
                [](auto& machine) { return firstOnly(machine, false); }, kTopologySupplied, ERROR_BAD_CONFIGURATION,
                nullptr}),
    rowName);

}  // namespace
}  // namespace velkor::testing::rules
