// What the simulated machine's display database gives back: the layout of a topology named by
// the SDC_TOPOLOGY_* flags, the configuration a QDC_DATABASE_CURRENT query reads, the modes a
// reset of the display settings restores, and the rule that keeps every layout free of gaps and
// overlaps.

#include <algorithm>

#include "display_settings/testing/simulated_desktop_layout.h"
#include "display_settings/testing/simulated_display_machine.h"

namespace velkor::testing {

namespace {

constexpr UINT32 kTopologyKinds[] = {SDC_TOPOLOGY_INTERNAL, SDC_TOPOLOGY_CLONE, SDC_TOPOLOGY_EXTEND,
                                     SDC_TOPOLOGY_EXTERNAL};

}  // namespace

SimulatedDisplayMachine::MachineState SimulatedDisplayMachine::databaseState() const {
  const auto* stored = configurationOfConnected();
  return stored != nullptr ? *stored : currentState();
}

DISPLAYCONFIG_TOPOLOGY_ID SimulatedDisplayMachine::topologyIdOf(const MachineState& state) const {
  std::set<std::size_t> active;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (state[index].source_id && displays_[index].state.available) {
      active.insert(index);
    }
  }
  if (active.size() > 1 && topologyKeyOf(state).size() == 1) {
    return DISPLAYCONFIG_TOPOLOGY_CLONE;
  }
  const bool has_internal =
      std::any_of(displays_.begin(), displays_.end(), [](const Display& display) { return display.monitor.internal; });
  if (has_internal) {
    const auto internal = [this](std::size_t index) { return displays_[index].monitor.internal; };
    if (!active.empty() && std::all_of(active.begin(), active.end(), internal)) {
      return DISPLAYCONFIG_TOPOLOGY_INTERNAL;
    }
    if (!active.empty() && std::none_of(active.begin(), active.end(), internal)) {
      return DISPLAYCONFIG_TOPOLOGY_EXTERNAL;
    }
  }
  return DISPLAYCONFIG_TOPOLOGY_EXTEND;
}

std::set<std::size_t> SimulatedDisplayMachine::internalDisplays() const {
  std::set<std::size_t> internal;
  for (const auto index : connectedSet()) {
    if (displays_[index].monitor.internal) {
      internal.insert(index);
    }
  }
  if (!internal.empty()) {
    return internal;
  }
  // A machine without a panel of its own keeps its main display: the one at the origin.
  for (const auto index : connectedSet()) {
    const auto& state = displays_[index].state;
    if (state.source_id && state.position == Point{0, 0}) {
      return {index};
    }
  }
  const auto connected = connectedSet();
  return connected.empty() ? std::set<std::size_t>{} : std::set<std::size_t>{*connected.begin()};
}

// The displays of one topology kind, each on a source of its own (a clone shares one source per
// adapter), in the layout the database keeps for that topology; nothing when it keeps none.
std::optional<SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::topologyOfKind(UINT32 kind) const {
  std::set<std::size_t> members;
  if (kind == SDC_TOPOLOGY_INTERNAL) {
    members = internalDisplays();
  } else if (kind == SDC_TOPOLOGY_EXTERNAL) {
    const auto internal = internalDisplays();
    for (const auto index : connectedSet()) {
      if (internal.count(index) == 0) {
        members.insert(index);
      }
    }
  } else {
    members = connectedSet();
  }
  if (members.empty()) {
    return std::nullopt;
  }
  MachineState next = currentState();
  static_cast<void>(giveSources(next, members, kind == SDC_TOPOLOGY_CLONE));
  if (applyRememberedLayout(next)) {
    return next;
  }
  return std::nullopt;
}

// Every connected display shows one desktop at the origin, in a size all of them take: the
// first display's last one when all have a timing of it, else the largest size they share.
std::optional<SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::cloneEveryConnectedDisplay() const {
  const auto connected = connectedSet();
  if (connected.empty()) {
    return std::nullopt;
  }
  const auto takes = [&](const Resolution& size) {
    return std::all_of(connected.begin(), connected.end(), [&](std::size_t index) {
      const auto& supported = displays_[index].monitor.supported_modes;
      return supported.empty() || std::any_of(supported.begin(), supported.end(),
                                              [&](const DisplayMode& mode) { return mode.resolution == size; });
    });
  };
  std::optional<Resolution> size;
  if (const auto first = lastModeOf(*connected.begin(), DISPLAYCONFIG_ROTATION_IDENTITY).resolution; takes(first)) {
    size = first;
  } else {
    const auto area = [](const Resolution& r) { return static_cast<std::uint64_t>(r.width) * r.height; };
    for (const auto index : connected) {
      for (const auto& mode : displays_[index].monitor.supported_modes) {
        if (takes(mode.resolution) && (!size || area(mode.resolution) > area(*size))) {
          size = mode.resolution;
        }
      }
    }
  }
  if (!size) {
    return std::nullopt;
  }
  MachineState next = currentState();
  for (std::size_t index = 0; index < next.size(); ++index) {
    next[index].source_id.reset();
    if (connected.count(index) == 0) {
      continue;
    }
    next[index].source_id = 0;
    next[index].mode = {*size, {0, 0}};
    next[index].position = {0, 0};
    next[index].rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
    next[index].scaled_timing.reset();
  }
  if (settleModes(next, true) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return next;
}

// Windows takes the first of the named topologies it keeps a layout of, in the order internal,
// clone, extend, external; when it keeps none of them, the first it can lay out afresh.
std::pair<LONG, SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::topologyFromFlags(
    UINT32 topology_bits) const {
  for (const auto kind : kTopologyKinds) {
    if ((topology_bits & kind) != 0) {
      if (auto remembered = topologyOfKind(kind)) {
        arrangeLayout(*remembered);
        return {ERROR_SUCCESS, *remembered};
      }
    }
  }
  for (const auto kind : kTopologyKinds) {
    if ((topology_bits & kind) == 0) {
      continue;
    }
    if (kind == SDC_TOPOLOGY_CLONE) {
      if (auto cloned = cloneEveryConnectedDisplay()) {
        return {ERROR_SUCCESS, *cloned};
      }
      continue;
    }
    std::set<std::size_t> members;
    const auto internal = internalDisplays();
    for (const auto index : connectedSet()) {
      const bool wanted = kind == SDC_TOPOLOGY_EXTEND || (kind == SDC_TOPOLOGY_INTERNAL) == (internal.count(index) > 0);
      if (wanted) {
        members.insert(index);
      }
    }
    if (members.empty()) {
      continue;
    }
    MachineState next = currentState();
    extendAfresh(next, members);
    if (settleModes(next, true) == ERROR_SUCCESS) {
      return {ERROR_SUCCESS, next};
    }
  }
  return {ERROR_GEN_FAILURE, currentState()};
}

LONG SimulatedDisplayMachine::platformResetToStoredModes() {
  if (const auto scripted = countPlatformCall()) {
    return DISP_CHANGE_FAILED;
  }
  if (flap_ && flap_->before) {
    return DISP_CHANGE_FAILED;
  }
  const auto* stored = configurationOfConnected();
  if (stored == nullptr) {
    return DISP_CHANGE_SUCCESSFUL;
  }
  MachineState next = currentState();
  for (std::size_t index = 0; index < next.size() && index < stored->size(); ++index) {
    const auto& kept = (*stored)[index];
    if (!next[index].source_id || !kept.source_id) {
      continue;
    }
    next[index].mode = kept.mode;
    next[index].position = kept.position;
    next[index].rotation = kept.rotation;
    next[index].scaled_timing = kept.scaled_timing;
  }
  const auto shown = currentState();
  arrangeLayout(next, &shown);
  restoreState(next);
  return DISP_CHANGE_SUCCESSFUL;
}

void SimulatedDisplayMachine::arrangeLayout(MachineState& state, const MachineState* before) const {
  using SourceKey = std::pair<std::size_t, std::uint32_t>;
  const auto desktopsOf = [this](const MachineState& of) {
    std::map<SourceKey, std::vector<std::size_t>> sources;
    for (std::size_t index = 0; index < of.size(); ++index) {
      if (of[index].source_id) {
        sources[{displays_[index].adapter, *of[index].source_id}].push_back(index);
      }
    }
    return sources;
  };
  const auto sources = desktopsOf(state);
  const auto earlier = before != nullptr ? desktopsOf(*before) : std::map<SourceKey, std::vector<std::size_t>>{};
  std::vector<DesktopRect> desktops;
  std::vector<std::optional<DesktopRect>> was;
  for (const auto& [key, members] : sources) {
    const auto& first = state[members.front()];
    desktops.push_back({first.position, first.mode.resolution, key.first});
    const auto found = earlier.find(key);
    if (found != earlier.end()) {
      const auto& shown = (*before)[found->second.front()];
      was.emplace_back(DesktopRect{shown.position, shown.mode.resolution, key.first});
    } else {
      was.emplace_back(std::nullopt);
    }
  }
  const auto positions = arrangeDesktops(desktops, was);
  std::size_t entry = 0;
  for (const auto& [key, members] : sources) {
    for (const auto index : members) {
      state[index].position = positions[entry];
    }
    ++entry;
  }
}

}  // namespace velkor::testing
