#pragma once

// The simulated machine's table of documented rules: one row per rule that the SetDisplayConfig,
// QueryDisplayConfig, DISPLAYCONFIG_PATH_SOURCE_INFO, DISPLAYCONFIG_SCANLINE_ORDERING,
// ChangeDisplaySettingsEx and desktop layout pages give, the rule in the row's comment. A row
// starts from a machine of its own, makes one platform call, and checks the answer and what the
// displays show after it; a refusal leaves them as they were.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "display_settings/testing/simulated_machines.h"
#include "display_settings/windows/win_api_headers.h"

namespace velkor::testing::rules {

inline constexpr UINT32 kActiveAware = QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE;
inline constexpr UINT32 kSupplied = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;  // 0x80A0
inline constexpr UINT32 kRelaxed = kSupplied | SDC_ALLOW_CHANGES;                                          // 0x84A0
inline constexpr UINT32 kTopologySupplied =
    SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE;  // 0xA090
inline constexpr UINT32 kDatabaseCurrent = SDC_APPLY | SDC_USE_DATABASE_CURRENT;                // 0x8F

using Machine = std::shared_ptr<SimulatedDisplayMachine>;
using Request = DisplayConfigQueryResult;

inline Request active(const SimulatedDisplayMachine& machine) { return *machine.platformAnswer(kActiveAware); }

inline DISPLAYCONFIG_PATH_INFO& second(Request& request) { return request.paths[1]; }
inline DISPLAYCONFIG_SOURCE_MODE& secondSource(Request& request) {
  return request.modes[second(request).sourceInfo.sourceModeInfoIdx].sourceMode;
}

// The active paths with their clone groups and no mode index: a request for a topology.
inline Request topologyOf(const SimulatedDisplayMachine& machine, bool clone_groups = true) {
  auto request = active(machine);
  for (std::uint32_t index = 0; index < request.paths.size(); ++index) {
    request.paths[index].sourceInfo.cloneGroupId = clone_groups ? index : DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID;
    request.paths[index].sourceInfo.sourceModeInfoIdx = DISPLAYCONFIG_PATH_SOURCE_MODE_IDX_INVALID;
    request.paths[index].targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  }
  request.modes.clear();
  return request;
}

// The second display's desktop resized on the timing it has, with no desktop image given.
inline Request secondDesktopResizedTo(const SimulatedDisplayMachine& machine, Resolution size) {
  auto request = active(machine);
  secondSource(request).width = size.width;
  secondSource(request).height = size.height;
  second(request).targetInfo.desktopModeInfoIdx = DISPLAYCONFIG_PATH_DESKTOP_IMAGE_IDX_INVALID;
  return request;
}

// The second display's desktop resized, with its timing left to Windows.
inline Request secondResizedTo(const SimulatedDisplayMachine& machine, Resolution size) {
  auto request = secondDesktopResizedTo(machine, size);
  second(request).targetInfo.modeInfoIdx = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
  return request;
}

inline Machine extended(std::size_t count) { return makeExtendedMachine(count); }

inline Machine missingTopologyAnswers(LONG code) {
  auto machine = makeExtendedMachine(3);
  machine->setTopologyDatabaseMissCode(code);
  return machine;
}

inline Request firstTwoOnly(SimulatedDisplayMachine& machine) {
  auto request = topologyOf(machine);
  request.paths.pop_back();
  return request;
}

// Three displays whose database also remembers display 0 alone.
inline Machine rememberedAlone() {
  auto machine = makeExtendedMachine(3);
  machine->deactivate(1);
  machine->deactivate(2);
  machine->saveToDatabase();
  machine->activate(1, 1, {{1920, 1080}, {60, 1}}, {1920, 0});
  machine->activate(2, 2, {{1920, 1080}, {60, 1}}, {3840, 0});
  machine->saveToDatabase();
  return machine;
}

// Display 0 alone, asked with every monitor connected or after display 2 was unplugged.
inline Request firstOnly(SimulatedDisplayMachine& machine, bool unplug_third) {
  auto request = topologyOf(machine);
  request.paths.resize(1);
  if (unplug_third) {
    machine.unplug(2);
  }
  return request;
}

struct RuleRow {
  const char* name;
  std::function<Machine()> machine;
  // Gets the machine ready (it may unplug a monitor) and gives the request to apply.
  std::function<Request(SimulatedDisplayMachine&)> request;
  UINT32 flags;
  LONG code;
  // What the displays show afterwards; for a refusal, always what they showed before.
  std::function<void(const SimulatedDisplayMachine&)> leaves;
  // A rule about another platform call than SetDisplayConfig of the request: that call.
  std::function<LONG(SimulatedDisplayMachine&)> call{};
};

class DocumentedRules : public ::testing::TestWithParam<RuleRow> {};

inline void showsSecond(const SimulatedDisplayMachine& machine, DisplayMode mode,
                        std::optional<Resolution> scaled_timing) {
  EXPECT_EQ(machine.display(1).mode, mode);
  EXPECT_EQ(machine.display(1).scaled_timing, scaled_timing);
}

inline std::string rowName(const ::testing::TestParamInfo<RuleRow>& info) { return info.param.name; }

}  // namespace velkor::testing::rules
