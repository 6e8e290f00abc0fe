#include "display_settings/testing/simulated_display_machine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

namespace velkor::testing {

namespace {

constexpr std::uint32_t kNoIndex = 0xFFFF;
constexpr std::uint32_t kNoIndexWord = 0xFFFFFFFF;

bool sameLuid(const LUID& lhs, const LUID& rhs) {
  return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart;
}

bool sameRateValue(const Rational& lhs, const Rational& rhs) {
  return lhs.denominator != 0 && rhs.denominator != 0 &&
         static_cast<std::uint64_t>(lhs.numerator) * rhs.denominator ==
             static_cast<std::uint64_t>(rhs.numerator) * lhs.denominator;
}

double rateValue(const Rational& rate) {
  return rate.denominator == 0 ? 0.0 : static_cast<double>(rate.numerator) / rate.denominator;
}

const char* errorName(LONG code) {
  switch (code) {
    case ERROR_SUCCESS: return "ERROR_SUCCESS";
    case ERROR_ACCESS_DENIED: return "ERROR_ACCESS_DENIED";
    case ERROR_GEN_FAILURE: return "ERROR_GEN_FAILURE";
    case ERROR_NOT_SUPPORTED: return "ERROR_NOT_SUPPORTED";
    case ERROR_INVALID_PARAMETER: return "ERROR_INVALID_PARAMETER";
    case ERROR_INSUFFICIENT_BUFFER: return "ERROR_INSUFFICIENT_BUFFER";
    default: return nullptr;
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

void SimulatedDisplayMachine::activate(std::size_t display, std::uint32_t source_id, DisplayMode mode,
                                       Point position) {
  auto& target = displays_.at(display);
  if (source_id >= adapters_[target.adapter].source_count) {
    throw std::out_of_range{"no such simulated source"};
  }
  target.state.source_id = source_id;
  target.state.mode = mode;
  target.state.position = position;
  target.last_mode = mode;
}

void SimulatedDisplayMachine::deactivate(std::size_t display) {
  displays_.at(display).state.source_id.reset();
}

void SimulatedDisplayMachine::unplug(std::size_t display) {
  auto& target = displays_.at(display);
  target.state.available = false;
  target.state.source_id.reset();
}

void SimulatedDisplayMachine::plug(std::size_t display) {
  displays_.at(display).state.available = true;
}

void SimulatedDisplayMachine::setHdr(std::size_t display, HdrState state) {
  displays_.at(display).state.hdr = state;
}

SimDisplayFaults& SimulatedDisplayMachine::faults(std::size_t display) {
  return displays_.at(display).faults;
}

SimMonitor& SimulatedDisplayMachine::monitor(std::size_t display) {
  return displays_.at(display).monitor;
}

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

void SimulatedDisplayMachine::forgetTopologyDatabase() {
  topology_database_.clear();
}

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

void SimulatedDisplayMachine::failQueryAfter(std::size_t n) {
  failing_query_calls_.insert(query_calls_ + n);
}

void SimulatedDisplayMachine::failSetDisplayConfigAfter(std::size_t n, LONG code) {
  failing_set_calls_[set_call_number_ + n] = code;
}

void SimulatedDisplayMachine::failSetDisplayConfigWithFlags(UINT32 flags, LONG code, std::size_t times) {
  failing_flags_[flags] = {code, times};
}

void SimulatedDisplayMachine::revertNextApplyAfterReads(std::size_t k) {
  revert_after_reads_ = k;
}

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
    path.targetInfo.refreshRate = {target.state.mode.refresh_rate.numerator, target.state.mode.refresh_rate.denominator};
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
    if (sameLuid(adapters_[adapter].luid, path.sourceInfo.adapterId) && path.sourceInfo.id < adapters_[adapter].source_count) {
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

void SimulatedDisplayMachine::recoverDisplayStack() {
  ++recover_calls_;
}

// --- applying ---------------------------------------------------------------------------

LONG SimulatedDisplayMachine::setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                               const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) {
  ++set_call_number_;
  LONG code = ERROR_SUCCESS;
  std::optional<MachineState> next;
  if (const auto scripted = failing_set_calls_.find(set_call_number_); scripted != failing_set_calls_.end()) {
    code = scripted->second;
    failing_set_calls_.erase(scripted);
  } else if (auto by_flags = failing_flags_.find(flags); by_flags != failing_flags_.end() && by_flags->second.second > 0) {
    code = by_flags->second.first;
    --by_flags->second.second;
  } else {
    auto evaluated = evaluate(paths, modes, flags);
    code = evaluated.first;
    next = std::move(evaluated.second);
  }

  if (code == ERROR_SUCCESS && (flags & SDC_APPLY) != 0 && next) {
    runPendingRevert();
    const auto before = currentState();
    restoreState(*next);
    if ((flags & SDC_SAVE_TO_DATABASE) != 0) {
      saveToDatabase();
    }
    if (revert_after_reads_) {
      pending_revert_ = PendingRevert{before, *revert_after_reads_};
      revert_after_reads_.reset();
    }
  }
  set_calls_.push_back({paths, modes, flags, code});
  return code;
}

std::pair<LONG, SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::evaluate(
    const std::vector<DISPLAYCONFIG_PATH_INFO>& paths, const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
    UINT32 flags) const {
  const MachineState current = currentState();
  const bool validate = (flags & SDC_VALIDATE) != 0;
  const bool apply = (flags & SDC_APPLY) != 0;
  if (validate == apply) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  const UINT32 database_bits = flags & SDC_USE_DATABASE_CURRENT;
  const bool supplied_topology = (flags & SDC_TOPOLOGY_SUPPLIED) != 0;
  const bool supplied_config = (flags & SDC_USE_SUPPLIED_DISPLAY_CONFIG) != 0;
  const bool allow_changes = (flags & SDC_ALLOW_CHANGES) != 0;
  if ((database_bits != 0 ? 1 : 0) + (supplied_topology ? 1 : 0) + (supplied_config ? 1 : 0) != 1) {
    return {ERROR_INVALID_PARAMETER, current};
  }

  if (database_bits != 0) {
    if (!paths.empty() || !modes.empty()) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    if (database_bits != SDC_USE_DATABASE_CURRENT) {
      return {ERROR_SUCCESS, current};  // a single topology jog: nothing the tests look at
    }
    if (!database_current_) {
      return {ERROR_GEN_FAILURE, current};
    }
    return {ERROR_SUCCESS, *database_current_};
  }

  // Mode-index words are read as two 16-bit halves only in the virtual-mode-aware layout.
  if ((flags & SDC_VIRTUAL_MODE_AWARE) == 0 || paths.empty() || (supplied_topology && !modes.empty())) {
    return {ERROR_INVALID_PARAMETER, current};
  }

  MachineState next = current;
  for (auto& state : next) {
    state.source_id.reset();
  }
  std::set<std::size_t> seen;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> group_of_source;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> source_of_group;
  std::vector<std::pair<std::size_t, std::uint32_t>> source_order;
  for (const auto& path : paths) {
    if ((path.flags & DISPLAYCONFIG_PATH_ACTIVE) == 0) {
      continue;
    }
    const auto index = displayOfTarget(path);
    if (!index) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto& target = displays_[*index];
    if (!target.state.available) {
      return {ERROR_GEN_FAILURE, current};
    }
    const auto& adapter = adapters_[target.adapter];
    if (!sameLuid(path.sourceInfo.adapterId, adapter.luid) || path.sourceInfo.id >= adapter.source_count ||
        !seen.insert(*index).second) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto source_key = std::make_pair(target.adapter, path.sourceInfo.id);
    if (std::find(source_order.begin(), source_order.end(), source_key) == source_order.end()) {
      source_order.push_back(source_key);
    }
    if (supplied_topology) {
      if (path.sourceInfo.sourceModeInfoIdx != kNoIndex || path.targetInfo.modeInfoIdx != kNoIndexWord) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      const std::uint32_t group = path.sourceInfo.cloneGroupId;
      const auto [by_source, new_source] = group_of_source.emplace(source_key, group);
      const auto [by_group, new_group] = source_of_group.emplace(std::make_pair(target.adapter, group), path.sourceInfo.id);
      if ((!new_source && by_source->second != group) || (!new_group && by_group->second != path.sourceInfo.id)) {
        return {ERROR_INVALID_PARAMETER, current};
      }
    }
    auto& state = next[*index];
    state.source_id = path.sourceInfo.id;
    if (!modes.empty()) {
      const std::uint32_t mode_index = path.sourceInfo.sourceModeInfoIdx;
      if (mode_index == kNoIndex || mode_index >= modes.size()) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      const auto& mode = modes[mode_index];
      if (mode.infoType != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE || mode.id != path.sourceInfo.id ||
          !sameLuid(mode.adapterId, adapter.luid)) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      state.mode.resolution = {mode.sourceMode.width, mode.sourceMode.height};
      state.mode.refresh_rate = {path.targetInfo.refreshRate.Numerator, path.targetInfo.refreshRate.Denominator};
      state.position = {mode.sourceMode.position.x, mode.sourceMode.position.y};
    }
  }
  if (seen.empty()) {
    return {ERROR_INVALID_PARAMETER, current};
  }

  if (supplied_topology) {
    const auto layout = topology_database_.find(topologyKeyOf(next));
    if (layout == topology_database_.end()) {
      return {topology_miss_code_, current};
    }
    for (const auto& [index, remembered] : layout->second.displays) {
      next[index].mode = remembered.first;
      next[index].position = remembered.second;
    }
  } else if (modes.empty()) {
    // Windows chooses the modes itself, and only when it is allowed to.
    if (!allow_changes) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    std::int32_t x = 0;
    for (const auto& source_key : source_order) {
      std::optional<DisplayMode> desktop;
      for (const auto index : seen) {
        if (displays_[index].adapter != source_key.first || next[index].source_id != source_key.second) {
          continue;
        }
        const auto& target = displays_[index];
        DisplayMode mode{{1920, 1080}, {60, 1}};
        if (target.last_mode) {
          mode = *target.last_mode;
        } else if (!target.monitor.supported_modes.empty()) {
          mode = target.monitor.supported_modes.front();
        }
        if (!desktop) {
          desktop = mode;
        }
        next[index].mode = DisplayMode{desktop->resolution, mode.resolution == desktop->resolution
                                                                 ? mode.refresh_rate
                                                                 : desktop->refresh_rate};
        next[index].position = {x, 0};
      }
      x += static_cast<std::int32_t>(desktop->resolution.width);
    }
  }

  if (const auto code = settleModes(next, allow_changes); code != ERROR_SUCCESS) {
    return {code, current};
  }
  // Without leave to adjust, Windows wants the primary desktop at (0, 0).
  if (!allow_changes && missingOrigin(next)) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  return {ERROR_SUCCESS, next};
}

LONG SimulatedDisplayMachine::settleModes(MachineState& state, bool allow_changes) const {
  std::map<std::pair<std::size_t, std::uint32_t>, Resolution> source_size;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (!state[index].source_id) {
      continue;
    }
    auto& mode = state[index].mode;
    const auto [size, inserted] =
        source_size.emplace(std::make_pair(displays_[index].adapter, *state[index].source_id), mode.resolution);
    if (!inserted && size->second != mode.resolution) {
      return ERROR_INVALID_PARAMETER;  // clones show one desktop area
    }
    const auto& supported = displays_[index].monitor.supported_modes;
    if (supported.empty()) {
      continue;
    }
    std::vector<DisplayMode> of_size;
    std::copy_if(supported.begin(), supported.end(), std::back_inserter(of_size),
                 [&](const DisplayMode& candidate) { return candidate.resolution == mode.resolution; });
    if (of_size.empty()) {
      return ERROR_INVALID_PARAMETER;
    }
    const auto exact = std::find_if(of_size.begin(), of_size.end(), [&](const DisplayMode& candidate) {
      return sameRateValue(candidate.refresh_rate, mode.refresh_rate);
    });
    if (!allow_changes) {
      if (exact == of_size.end()) {
        return ERROR_INVALID_PARAMETER;
      }
      continue;
    }
    if (relaxed_takes_first_rate_) {
      mode.refresh_rate = of_size.front().refresh_rate;
      continue;
    }
    if (exact != of_size.end()) {
      continue;
    }
    const double wanted = rateValue(mode.refresh_rate);
    const auto nearest = std::min_element(of_size.begin(), of_size.end(), [&](const DisplayMode& lhs, const DisplayMode& rhs) {
      return std::fabs(rateValue(lhs.refresh_rate) - wanted) < std::fabs(rateValue(rhs.refresh_rate) - wanted);
    });
    mode.refresh_rate = nearest->refresh_rate;
  }
  return ERROR_SUCCESS;
}

bool SimulatedDisplayMachine::missingOrigin(const MachineState& state) {
  return std::none_of(state.begin(), state.end(), [](const SimDisplayState& display) {
    return display.source_id && display.position.x == 0 && display.position.y == 0;
  });
}

}  // namespace velkor::testing
