#include "display_settings/testing/simulated_display_machine.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>

namespace velkor::testing {

namespace {

constexpr std::uint32_t kNoIndex = 0xFFFF;
constexpr std::uint32_t kNoIndexWord = 0xFFFFFFFF;

bool sameLuid(const LUID& lhs, const LUID& rhs) { return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart; }

const char* errorName(LONG code) {
  switch (code) {
    case ERROR_SUCCESS:
      return "ERROR_SUCCESS";
    case ERROR_ACCESS_DENIED:
      return "ERROR_ACCESS_DENIED";
    case ERROR_GEN_FAILURE:
      return "ERROR_GEN_FAILURE";
    case ERROR_NOT_SUPPORTED:
      return "ERROR_NOT_SUPPORTED";
    case ERROR_INVALID_PARAMETER:
      return "ERROR_INVALID_PARAMETER";
    case ERROR_INSUFFICIENT_BUFFER:
      return "ERROR_INSUFFICIENT_BUFFER";
    default:
      return nullptr;
  }
}

}  // namespace

// --- building ---------------------------------------------------------------------------

std::size_t SimulatedDisplayMachine::addAdapter(LUID luid, std::uint32_t source_count) {
  adapters_.push_back({luid, source_count});
  return adapters_.size() - 1;
}

std::size_t SimulatedDisplayMachine::addDisplay(std::size_t adapter, SimMonitor monitor) {
  if (adapter >= adapters_.size()) {
    throw std::out_of_range{"no such simulated adapter"};
  }
  Display display{};
  display.adapter = adapter;
  display.target_id = static_cast<std::uint32_t>(100 + displays_.size());
  display.monitor = std::move(monitor);
  displays_.push_back(std::move(display));
  return displays_.size() - 1;
}

void SimulatedDisplayMachine::activate(std::size_t display, std::uint32_t source_id, DisplayMode mode, Point position) {
  auto& target = displays_.at(display);
  if (source_id >= adapters_[target.adapter].source_count) {
    throw std::out_of_range{"no such simulated source"};
  }
  target.state.source_id = source_id;
  target.state.mode = mode;
  target.state.position = position;
  target.last_mode = mode;
}

void SimulatedDisplayMachine::deactivate(std::size_t display) { displays_.at(display).state.source_id.reset(); }

void SimulatedDisplayMachine::unplug(std::size_t display) {
  auto& target = displays_.at(display);
  target.state.available = false;
  target.state.source_id.reset();
}

void SimulatedDisplayMachine::plug(std::size_t display) { displays_.at(display).state.available = true; }

void SimulatedDisplayMachine::setHdr(std::size_t display, HdrState state) { displays_.at(display).state.hdr = state; }

SimDisplayFaults& SimulatedDisplayMachine::faults(std::size_t display) { return displays_.at(display).faults; }

SimMonitor& SimulatedDisplayMachine::monitor(std::size_t display) { return displays_.at(display).monitor; }

void SimulatedDisplayMachine::saveToDatabase() {
  const auto state = currentState();
  database_current_ = state;
  RememberedLayout layout;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (state[index].source_id) {
      layout.displays[index] = {state[index].mode, state[index].position};
    }
  }
  if (!layout.displays.empty()) {
    topology_database_[topologyKeyOf(state)] = layout;
  }
}

void SimulatedDisplayMachine::forgetTopologyDatabase() { topology_database_.clear(); }

// --- state ------------------------------------------------------------------------------

const SimDisplayState& SimulatedDisplayMachine::display(std::size_t index) const {
  runPendingRevert();
  return displays_.at(index).state;
}

std::set<std::size_t> SimulatedDisplayMachine::activeDisplays() const {
  std::set<std::size_t> active;
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    if (displays_[index].state.source_id) {
      active.insert(index);
    }
  }
  return active;
}

SimulatedDisplayMachine::MachineState SimulatedDisplayMachine::currentState() const {
  MachineState state;
  for (const auto& target : displays_) {
    state.push_back(target.state);
  }
  return state;
}

void SimulatedDisplayMachine::restoreState(const MachineState& state) const {
  for (std::size_t index = 0; index < displays_.size() && index < state.size(); ++index) {
    auto& target = displays_[index].state;
    target.source_id = target.available ? state[index].source_id : std::nullopt;
    target.mode = state[index].mode;
    target.position = state[index].position;
    if (target.source_id) {
      displays_[index].last_mode = target.mode;
    }
  }
}

SimulatedDisplayMachine::TopologyKey SimulatedDisplayMachine::topologyKeyOf(const MachineState& state) const {
  std::map<std::pair<std::size_t, std::uint32_t>, std::set<std::size_t>> groups;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (state[index].source_id) {
      groups[{displays_[index].adapter, *state[index].source_id}].insert(index);
    }
  }
  TopologyKey key;
  for (auto& entry : groups) {
    key.insert(entry.second);
  }
  return key;
}

std::optional<std::size_t> SimulatedDisplayMachine::displayOfTarget(const DISPLAYCONFIG_PATH_INFO& path) const {
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    const auto& target = displays_[index];
    if (target.target_id == path.targetInfo.id && sameLuid(adapters_[target.adapter].luid, path.targetInfo.adapterId)) {
      return index;
    }
  }
  return std::nullopt;
}

std::string SimulatedDisplayMachine::sourceName(std::size_t adapter, std::uint32_t source_id) const {
  std::uint32_t number = source_id + 1;
  for (std::size_t index = 0; index < adapter; ++index) {
    number += adapters_[index].source_count;
  }
  return "\\\\.\\DISPLAY" + std::to_string(number);
}

// --- faults -----------------------------------------------------------------------------

void SimulatedDisplayMachine::failQueryAfter(std::size_t n) { failing_query_calls_.insert(query_calls_ + n); }

void SimulatedDisplayMachine::failSetDisplayConfigAfter(std::size_t n, LONG code) {
  failing_set_calls_[set_call_number_ + n] = code;
}

void SimulatedDisplayMachine::failSetDisplayConfigWithFlags(UINT32 flags, LONG code, std::size_t times) {
  failing_flags_[flags] = {code, times};
}

void SimulatedDisplayMachine::revertNextApplyAfterReads(std::size_t k) { revert_after_reads_ = k; }

void SimulatedDisplayMachine::runPendingRevert() const {
  if (!pending_revert_) {
    return;
  }
  if (pending_revert_->reads_left == 0) {
    restoreState(pending_revert_->before);
    pending_revert_.reset();
  }
}

// --- records ----------------------------------------------------------------------------

std::vector<UINT32> SimulatedDisplayMachine::setDisplayConfigFlags() const {
  std::vector<UINT32> flags;
  for (const auto& call : set_calls_) {
    flags.push_back(call.flags);
  }
  return flags;
}

std::size_t SimulatedDisplayMachine::queryCount(QueryType type) const {
  const auto found = query_counts_.find(type);
  return found == query_counts_.end() ? 0 : found->second;
}

void SimulatedDisplayMachine::clearRecords() {
  set_calls_.clear();
  query_counts_.clear();
  supported_modes_calls_ = 0;
  set_hdr_calls_ = 0;
  recover_calls_ = 0;
}

// --- queries ----------------------------------------------------------------------------

std::string SimulatedDisplayMachine::getErrorString(int error_code) const {
  const char* name = errorName(error_code);
  return "[code: " + (name ? std::string{name} : std::to_string(error_code)) + ", message: simulated]";
}

std::optional<DisplayConfigQueryResult> SimulatedDisplayMachine::queryDisplayConfig(QueryType type) const {
  ++query_calls_;
  ++query_counts_[type];
  runPendingRevert();
  if (pending_revert_) {
    --pending_revert_->reads_left;
  }
  if (failing_query_calls_.erase(query_calls_) != 0 || failing_query_type_ == type) {
    return std::nullopt;
  }

  std::vector<std::size_t> active;
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    if (displays_[index].state.source_id) {
      active.push_back(index);
    }
  }
  std::sort(active.begin(), active.end(), [this](std::size_t lhs, std::size_t rhs) {
    return std::make_tuple(displays_[lhs].adapter, *displays_[lhs].state.source_id, lhs) <
           std::make_tuple(displays_[rhs].adapter, *displays_[rhs].state.source_id, rhs);
  });

  DisplayConfigQueryResult result;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> source_mode_of;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> clone_group_of;
  for (const auto index : active) {
    const auto& target = displays_[index];
    const auto& adapter = adapters_[target.adapter];
    const auto source_key = std::make_pair(target.adapter, *target.state.source_id);
    if (source_mode_of.count(source_key) == 0) {
      DISPLAYCONFIG_MODE_INFO source{};
      source.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE;
      source.id = *target.state.source_id;
      source.adapterId = adapter.luid;
      source.sourceMode.width = target.state.mode.resolution.width;
      source.sourceMode.height = target.state.mode.resolution.height;
      source.sourceMode.pixelFormat = DISPLAYCONFIG_PIXELFORMAT_32BPP;
      source.sourceMode.position = {target.state.position.x, target.state.position.y};
      source_mode_of[source_key] = static_cast<std::uint32_t>(result.modes.size());
      clone_group_of[source_key] = static_cast<std::uint32_t>(clone_group_of.size());
      result.modes.push_back(source);
    }
    DISPLAYCONFIG_MODE_INFO target_mode{};
    target_mode.infoType = DISPLAYCONFIG_MODE_INFO_TYPE_TARGET;
    target_mode.id = target.target_id;
    target_mode.adapterId = adapter.luid;
    auto& signal = target_mode.targetMode.targetVideoSignalInfo;
    signal.activeSize = {target.state.mode.resolution.width, target.state.mode.resolution.height};
    signal.totalSize = signal.activeSize;
    signal.vSyncFreq = {target.state.mode.refresh_rate.numerator, target.state.mode.refresh_rate.denominator};
    signal.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    const auto target_mode_index = static_cast<std::uint32_t>(result.modes.size());
    result.modes.push_back(target_mode);

    DISPLAYCONFIG_PATH_INFO path{};
    path.sourceInfo.adapterId = adapter.luid;
    path.sourceInfo.id = *target.state.source_id;
    path.sourceInfo.cloneGroupId = clone_group_of[source_key];
    path.sourceInfo.sourceModeInfoIdx = target.faults.no_source_mode ? kNoIndex : source_mode_of[source_key];
    path.sourceInfo.statusFlags = DISPLAYCONFIG_SOURCE_IN_USE;
    path.targetInfo.adapterId = adapter.luid;
    path.targetInfo.id = target.target_id;
    path.targetInfo.desktopModeInfoIdx = kNoIndex;
    path.targetInfo.targetModeInfoIdx = target_mode_index;
    path.targetInfo.outputTechnology = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
    path.targetInfo.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
    path.targetInfo.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
    path.targetInfo.refreshRate = {target.state.mode.refresh_rate.numerator,
                                   target.state.mode.refresh_rate.denominator};
    path.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_PROGRESSIVE;
    path.targetInfo.targetAvailable = TRUE;
    path.targetInfo.statusFlags = DISPLAYCONFIG_TARGET_IN_USE;
    path.flags = DISPLAYCONFIG_PATH_ACTIVE;
    result.paths.push_back(path);
  }

  if (type != QueryType::Active) {
    // Every other pairing of a source with a target of the same adapter, inactive, after
    // all active paths.
    for (std::size_t index = 0; index < displays_.size(); ++index) {
      const auto& target = displays_[index];
      const auto& adapter = adapters_[target.adapter];
      for (std::uint32_t source_id = 0; source_id < adapter.source_count; ++source_id) {
        if (target.state.source_id == source_id) {
          continue;
        }
        DISPLAYCONFIG_PATH_INFO path{};
        path.sourceInfo.adapterId = adapter.luid;
        path.sourceInfo.id = source_id;
        path.sourceInfo.modeInfoIdx = kNoIndexWord;
        path.targetInfo.adapterId = adapter.luid;
        path.targetInfo.id = target.target_id;
        path.targetInfo.modeInfoIdx = kNoIndexWord;
        path.targetInfo.outputTechnology = DISPLAYCONFIG_OUTPUT_TECHNOLOGY_HDMI;
        path.targetInfo.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
        path.targetInfo.scaling = DISPLAYCONFIG_SCALING_IDENTITY;
        path.targetInfo.scanLineOrdering = DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
        path.targetInfo.targetAvailable = target.state.available ? TRUE : FALSE;
        result.paths.push_back(path);
      }
    }
  }
  return result;
}

std::string SimulatedDisplayMachine::getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.device_id : std::string{};
}

std::vector<std::byte> SimulatedDisplayMachine::getEdid(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.edid : std::vector<std::byte>{};
}

std::string SimulatedDisplayMachine::getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.device_path : std::string{};
}

std::string SimulatedDisplayMachine::getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.friendly_name : std::string{};
}

std::string SimulatedDisplayMachine::getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  if (index && displays_[*index].faults.no_display_name) {
    return {};
  }
  for (std::size_t adapter = 0; adapter < adapters_.size(); ++adapter) {
    if (sameLuid(adapters_[adapter].luid, path.sourceInfo.adapterId) &&
        path.sourceInfo.id < adapters_[adapter].source_count) {
      return sourceName(adapter, path.sourceInfo.id);
    }
  }
  return {};
}

std::optional<HdrState> SimulatedDisplayMachine::getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  if (!index || !displays_[*index].monitor.hdr_supported || !displays_[*index].state.available) {
    return std::nullopt;
  }
  return displays_[*index].state.hdr;
}

bool SimulatedDisplayMachine::setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) {
  ++set_hdr_calls_;
  const auto index = displayOfTarget(path);
  if (!index || !displays_[*index].monitor.hdr_supported || displays_[*index].faults.hdr_set_fails) {
    return false;
  }
  displays_[*index].state.hdr = state;
  return true;
}

std::optional<Rational> SimulatedDisplayMachine::getDisplayScale(const std::string& display_name,
                                                                 const DISPLAYCONFIG_SOURCE_MODE&) const {
  for (const auto& target : displays_) {
    if (target.state.source_id && sourceName(target.adapter, *target.state.source_id) == display_name) {
      return target.monitor.scale;
    }
  }
  return std::nullopt;
}

std::optional<Resolution> SimulatedDisplayMachine::getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.preferred_resolution : std::nullopt;
}

std::vector<DisplayMode> SimulatedDisplayMachine::getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const {
  ++supported_modes_calls_;
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.supported_modes : std::vector<DisplayMode>{};
}

void SimulatedDisplayMachine::recoverDisplayStack() { ++recover_calls_; }

}  // namespace velkor::testing
