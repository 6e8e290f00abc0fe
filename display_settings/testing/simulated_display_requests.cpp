// SetDisplayConfig on the simulated machine: the documented flag combinations, the reading of
// each path in its own layout, the checks of every mode index, and the state a valid request
// leads to.

#include <algorithm>
#include <cmath>

#include "display_settings/testing/simulated_display_machine.h"
#include "display_settings/windows/win_api_headers.h"

namespace velkor::testing {

namespace {

// In the split layout a mode index or clone group fills a 16-bit half and "none" is 0xFFFF; in the
// classic layout an index fills the whole 32-bit word and has a marker of its own. Testing one
// layout against the other's marker would take "none" for a real index.
constexpr std::uint32_t kNoIndex = 0xFFFF;
constexpr std::uint32_t kNoIndexWord = DISPLAYCONFIG_PATH_MODE_IDX_INVALID;
// The database flag is the four topology flags together, so one value serves both as the mask for
// them and as the request that sets all four.
constexpr UINT32 kTopologyBits = SDC_USE_DATABASE_CURRENT;
constexpr UINT32 kKnownFlags = kTopologyBits | SDC_TOPOLOGY_SUPPLIED | SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_VALIDATE |
                               SDC_APPLY | SDC_NO_OPTIMIZATION | SDC_SAVE_TO_DATABASE | SDC_ALLOW_CHANGES |
                               SDC_PATH_PERSIST_IF_REQUIRED | SDC_FORCE_MODE_ENUMERATION |
                               SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE;
const DisplayMode kFallbackMode{{1920, 1080}, {60, 1}};

bool has(UINT32 flags, UINT32 flag) { return (flags & flag) == flag; }

bool sameLuid(const LUID& lhs, const LUID& rhs) { return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart; }

// Compares by cross-multiplying in 64 bits, so no rounding or overflow gets in: 60/1 equals 120/2,
// but 60/1 and 60000/1001 differ (60060 against 60000). A rate with a zero denominator equals
// nothing, not even itself.
bool sameRateValue(const Rational& lhs, const Rational& rhs) {
  return lhs.denominator != 0 && rhs.denominator != 0 &&
         static_cast<std::uint64_t>(lhs.numerator) * rhs.denominator ==
             static_cast<std::uint64_t>(rhs.numerator) * lhs.denominator;
}

// Good enough to measure distances between rates; equality goes through sameRateValue, because a
// rounded quotient could mislead there.
double rateValue(const Rational& rate) {
  return rate.denominator == 0 ? 0.0 : static_cast<double>(rate.numerator) / rate.denominator;
}

// A refresh rate of 0/0 asks Windows for the best rate of the size.
bool unspecifiedRate(const Rational& rate) { return rate.numerator == 0 && rate.denominator == 0; }

Rational nearestRate(const std::vector<DisplayMode>& of_size, const Rational& wanted_rate) {
  const double wanted = rateValue(wanted_rate);
  const auto nearest =
      std::min_element(of_size.begin(), of_size.end(), [&](const DisplayMode& lhs, const DisplayMode& rhs) {
        return std::fabs(rateValue(lhs.refresh_rate) - wanted) < std::fabs(rateValue(rhs.refresh_rate) - wanted);
      });
  return nearest->refresh_rate;
}

// The topology flags that decide: beside SDC_TOPOLOGY_SUPPLIED, which the documentation allows
// them, the supplied paths do and the other topology flags are ignored.
UINT32 topologyBitsOf(UINT32 flags) { return has(flags, SDC_TOPOLOGY_SUPPLIED) ? 0 : flags & kTopologyBits; }

// The combinations the SetDisplayConfig documentation allows: exactly one of SDC_APPLY and
// SDC_VALIDATE; exactly one source of the configuration (any combination of the topology flags,
// the supplied topology, or the supplied configuration) with the arrays that source takes; and
// the modifiers only beside what they modify. SDC_PATH_PERSIST_IF_REQUIRED goes with neither a
// supplied topology nor a supplied configuration.
LONG refusedFlags(UINT32 flags, bool has_paths, bool has_modes, bool virtual_mode_aware_known) {
  const UINT32 topology = topologyBitsOf(flags);
  const bool supplied_topology = has(flags, SDC_TOPOLOGY_SUPPLIED);
  const bool supplied_config = has(flags, SDC_USE_SUPPLIED_DISPLAY_CONFIG);
  const bool apply = has(flags, SDC_APPLY);
  const bool invalid =
      (flags & ~kKnownFlags) != 0 || (has(flags, SDC_VIRTUAL_MODE_AWARE) && !virtual_mode_aware_known) ||
      apply == has(flags, SDC_VALIDATE) || (topology != 0) + supplied_topology + supplied_config != 1 ||
      (topology != 0 && (has_paths || has_modes)) || (supplied_topology && (!has_paths || has_modes)) ||
      (supplied_config && !has_paths) || (has(flags, SDC_ALLOW_PATH_ORDER_CHANGES) && !supplied_topology) ||
      (has(flags, SDC_SAVE_TO_DATABASE) && !supplied_config) ||
      (has(flags, SDC_PATH_PERSIST_IF_REQUIRED) && (supplied_config || supplied_topology)) ||
      (has(flags, SDC_FORCE_MODE_ENUMERATION) && !(apply && supplied_config)) ||
      (has(flags, SDC_NO_OPTIMIZATION) && !apply);
  return invalid ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// A path that leaves its refresh rate to Windows says so twice: a rate of 0/0 and an unspecified
// scan-line order. The scan-line ordering page allows the unspecified order only with 0/0, and a
// rate of n/0 is no rate at all.
bool rateFitsScanLineOrder(const DISPLAYCONFIG_PATH_TARGET_INFO& target) {
  const Rational rate{target.refreshRate.Numerator, target.refreshRate.Denominator};
  const bool unspecified_order = target.scanLineOrdering == DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED;
  return unspecifiedRate(rate) ? unspecified_order : !unspecified_order && rate.denominator != 0;
}

// Reads a 16-bit half of the split layout, turning its marker into an empty optional so that later
// code need not know the layout.
std::optional<std::uint32_t> half(std::uint32_t value) {
  return value == kNoIndex ? std::nullopt : std::optional<std::uint32_t>{value};
}

// The same for the whole word of the classic layout, where 0xFFFF would be an ordinary, if
// out-of-range, index.
std::optional<std::uint32_t> word(std::uint32_t value) {
  return value == kNoIndexWord ? std::nullopt : std::optional<std::uint32_t>{value};
}

}  // namespace

// One active path after its layout has been resolved. The display is an index into displays_, and
// the mode indices refer to the mode array of the same call. A classic path leaves clone_group and
// desktop_mode empty, since its words have no room for them.
struct SimulatedDisplayMachine::RequestedPath {
  std::size_t display;
  std::uint32_t source_id;
  bool split;
  std::optional<std::uint32_t> clone_group;
  std::optional<std::uint32_t> source_mode;
  std::optional<std::uint32_t> target_mode;
  std::optional<std::uint32_t> desktop_mode;
};

LONG SimulatedDisplayMachine::platformSetDisplayConfig(UINT32 path_count, const DISPLAYCONFIG_PATH_INFO* paths,
                                                       UINT32 mode_count, const DISPLAYCONFIG_MODE_INFO* modes,
                                                       UINT32 flags) {
  const auto scripted = countPlatformCall();
  std::vector<DISPLAYCONFIG_PATH_INFO> path_list;
  std::vector<DISPLAYCONFIG_MODE_INFO> mode_list;
  LONG code = ERROR_SUCCESS;
  if (scripted) {
    code = *scripted;
  } else if ((path_count != 0) != (paths != nullptr) || (mode_count != 0) != (modes != nullptr)) {
    code = ERROR_INVALID_PARAMETER;
  } else {
    path_list.assign(paths, paths + path_count);
    mode_list.assign(modes, modes + mode_count);
  }

  std::optional<MachineState> next;
  if (code == ERROR_SUCCESS && flap_ && flap_->before) {
    code = ERROR_GEN_FAILURE;  // the display stack is busy with the monitor that comes and goes
  } else if (code == ERROR_SUCCESS) {
    auto evaluated = evaluate(path_list, mode_list, flags);
    code = evaluated.first;
    next = std::move(evaluated.second);
  }

  if (code == ERROR_SUCCESS && has(flags, SDC_APPLY) && next) {
    runPendingRevert();
    const auto before = currentState();
    restoreState(*next);
    if (has(flags, SDC_SAVE_TO_DATABASE)) {
      saveToDatabase();
    }
    const auto after = currentState();
    const bool changed = !std::equal(before.begin(), before.end(), after.begin(), after.end(),
                                     [](const SimDisplayState& lhs, const SimDisplayState& rhs) {
                                       return lhs.source_id == rhs.source_id && lhs.mode == rhs.mode &&
                                              lhs.position == rhs.position && lhs.rotation == rhs.rotation;
                                     });
    if (revert_after_reads_ && changed) {
      pending_revert_ = PendingRevert{before, *revert_after_reads_};
      revert_after_reads_.reset();
    }
  }
  platform_set_calls_.push_back({std::move(path_list), std::move(mode_list), flags, code, currentState()});
  return code;
}

// Resolves one path and checks everything it refers to. On failure requested may be partly filled,
// so the caller must drop it. The order of checks decides the code: an unknown target is an
// invalid parameter, while a known but unplugged one is a general failure, whatever else is wrong
// with the path.
LONG SimulatedDisplayMachine::readRequestedPath(const DISPLAYCONFIG_PATH_INFO& path, bool virtual_aware,
                                                const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
                                                RequestedPath& requested) const {
  const auto index = displayOfTarget(path);
  if (!index) {
    return ERROR_INVALID_PARAMETER;
  }
  const auto& target = displays_[*index];
  if (!target.state.available) {
    return ERROR_GEN_FAILURE;
  }
  const auto& adapter = adapters_[target.adapter];
  // Source ids count from zero on each adapter, so one with 4 sources takes 0 to 3. The rotation
  // values start at 1, which makes a zero-initialized rotation an error.
  if (!sameLuid(path.sourceInfo.adapterId, adapter.luid) || path.sourceInfo.id >= adapter.source_count ||
      path.targetInfo.rotation < DISPLAYCONFIG_ROTATION_IDENTITY ||
      path.targetInfo.rotation > DISPLAYCONFIG_ROTATION_ROTATE270) {
    return ERROR_INVALID_PARAMETER;
  }
  requested = RequestedPath{};
  requested.display = *index;
  requested.source_id = path.sourceInfo.id;
  // Which half of the union holds the indices is the path's own say, in a call that knows
  // about virtual modes at all.
  requested.split = virtual_aware && (path.flags & DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE) != 0;
  // Both layouts share the same 32 bits. A classic source index of 2 read as split would become
  // clone group 2 and source mode 0, so the wrong branch would quietly name another mode.
  if (requested.split) {
    requested.clone_group = half(path.sourceInfo.cloneGroupId);
    requested.source_mode = half(path.sourceInfo.sourceModeInfoIdx);
    requested.desktop_mode = half(path.targetInfo.desktopModeInfoIdx);
    requested.target_mode = half(path.targetInfo.targetModeInfoIdx);
  } else {
    requested.source_mode = word(path.sourceInfo.modeInfoIdx);
    requested.target_mode = word(path.targetInfo.modeInfoIdx);
  }

  // An absent index passes, because whether one is required depends on the request and is settled
  // in evaluate. A present one is checked for range before the array is touched, then for type, id
  // and adapter. The type check is what allows evaluate to read the matching union member.
  const auto names = [&](const std::optional<std::uint32_t>& mode_index, DISPLAYCONFIG_MODE_INFO_TYPE type, UINT32 id) {
    if (!mode_index) {
      return true;
    }
    if (*mode_index >= modes.size()) {
      return false;
    }
    const auto& mode = modes[*mode_index];
    return mode.infoType == type && mode.id == id && sameLuid(mode.adapterId, adapter.luid);
  };
  // Target modes and desktop images both carry the target's id; only source modes carry the
  // source's. A desktop image is also refused for a monitor without virtual modes.
  if (!names(requested.source_mode, DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE, path.sourceInfo.id) ||
      !names(requested.target_mode, DISPLAYCONFIG_MODE_INFO_TYPE_TARGET, target.target_id) ||
      !names(requested.desktop_mode, DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE, target.target_id) ||
      (requested.desktop_mode && !target.monitor.virtual_modes)) {
    return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

std::pair<LONG, SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::evaluate(
    const std::vector<DISPLAYCONFIG_PATH_INFO>& paths, const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
    UINT32 flags) const {
  const MachineState current = currentState();
  if (refusedFlags(flags, !paths.empty(), !modes.empty(), virtual_mode_aware_) != ERROR_SUCCESS) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  const UINT32 topology_bits = topologyBitsOf(flags);
  if (topology_bits == kTopologyBits) {
    // The last configuration stored for the monitors that are connected now.
    const auto* configuration = configurationOfConnected();
    if (configuration == nullptr) {
      return {ERROR_GEN_FAILURE, current};
    }
    MachineState stored = *configuration;
    arrangeLayout(stored);
    return {ERROR_SUCCESS, stored};
  }
  if (topology_bits != 0) {
    return topologyFromFlags(topology_bits);
  }
  const bool supplied_topology = has(flags, SDC_TOPOLOGY_SUPPLIED);
  const bool allow_changes = has(flags, SDC_ALLOW_CHANGES);
  const bool virtual_aware = has(flags, SDC_VIRTUAL_MODE_AWARE);

  MachineState next = current;
  for (auto& state : next) {
    state.source_id.reset();
  }
  using SourceKey = std::pair<std::size_t, std::uint32_t>;
  std::set<std::size_t> seen;
  // A path without a source mode says by its clone group which paths show one desktop: the
  // paths of one group are clones on the source of the first of them, whatever source the later
  // ones name; two groups on one source cannot both be shown.
  std::map<SourceKey, std::uint32_t> group_of_source;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> source_of_group;
  const auto join_clone_group = [&](const RequestedPath& requested) -> std::optional<std::uint32_t> {
    const auto adapter = displays_[requested.display].adapter;
    std::uint32_t source = requested.source_id;
    if (requested.split && requested.clone_group && !requested.source_mode) {
      const auto [by_group, new_group] =
          source_of_group.emplace(std::make_pair(adapter, *requested.clone_group), source);
      source = by_group->second;
      const auto [by_source, new_source] =
          group_of_source.emplace(std::make_pair(adapter, source), *requested.clone_group);
      if (!new_source && by_source->second != *requested.clone_group) {
        return std::nullopt;
      }
    }
    return source;
  };
  std::map<SourceKey, std::uint32_t> mode_of_source;
  std::vector<SourceKey> source_order;
  // Paths that leave their source mode to Windows, beside others that name theirs.
  std::vector<UnnamedSource> unnamed;
  for (const auto& path : paths) {
    if ((path.flags & DISPLAYCONFIG_PATH_ACTIVE) == 0) {
      continue;
    }
    RequestedPath requested;
    if (const LONG code = readRequestedPath(path, virtual_aware, modes, requested); code != ERROR_SUCCESS) {
      return {code, current};
    }
    if (!seen.insert(requested.display).second) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    if (const auto source = join_clone_group(requested)) {
      requested.source_id = *source;
    } else {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto& target = displays_[requested.display];
    const SourceKey source_key{target.adapter, requested.source_id};
    if (std::find(source_order.begin(), source_order.end(), source_key) == source_order.end()) {
      source_order.push_back(source_key);
    }
    auto& state = next[requested.display];
    state.source_id = requested.source_id;
    state.rotation = path.targetInfo.rotation;
    state.scaling = path.targetInfo.scaling;

    if (supplied_topology) {
      // Windows takes the modes from its database: the paths name none. A clone group of
      // DISPLAYCONFIG_PATH_CLONE_GROUP_INVALID leaves the grouping to the sources.
      if (requested.source_mode || requested.target_mode || requested.desktop_mode) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      continue;
    }
    if (modes.empty() || !requested.source_mode) {
      // Windows chooses the source mode itself (below), from what the path names besides.
      if (!requested.target_mode && !rateFitsScanLineOrder(path.targetInfo)) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      if (modes.empty()) {
        continue;
      }
      state.scaled_timing.reset();
      std::optional<Resolution> desktop;
      if (requested.desktop_mode) {
        const auto image = win_api::loadDesktopImageInfo(modes[*requested.desktop_mode]);
        desktop = Resolution{static_cast<std::uint32_t>(image.PathSourceSize.x),
                             static_cast<std::uint32_t>(image.PathSourceSize.y)};
      }
      state.mode.refresh_rate = {path.targetInfo.refreshRate.Numerator, path.targetInfo.refreshRate.Denominator};
      if (requested.target_mode) {
        const auto& signal = modes[*requested.target_mode].targetMode.targetVideoSignalInfo;
        const Resolution timing{signal.activeSize.cx, signal.activeSize.cy};
        const Resolution shown = desktop ? rotatedSize(*desktop, state.rotation) : timing;
        if (shown.width > timing.width || shown.height > timing.height) {
          return {ERROR_INVALID_PARAMETER, current};
        }
        if (shown != timing) {
          state.scaled_timing = timing;
        }
        desktop = rotatedSize(shown, state.rotation);
        state.mode.refresh_rate = {signal.vSyncFreq.Numerator, signal.vSyncFreq.Denominator};
      }
      unnamed.push_back({requested.display, desktop});
      continue;
    }
    // Clones show one desktop area: every path of a source that names a mode names its one mode.
    const auto [shared, first_of_source] = mode_of_source.emplace(source_key, *requested.source_mode);
    if (!first_of_source && shared->second != *requested.source_mode) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto& source = modes[*requested.source_mode].sourceMode;
    state.mode.resolution = {source.width, source.height};
    state.position = {source.position.x, source.position.y};
    state.scaled_timing.reset();
    const Resolution desktop = rotatedSize(state.mode.resolution, state.rotation);
    if (requested.desktop_mode) {
      const auto image = win_api::loadDesktopImageInfo(modes[*requested.desktop_mode]);
      if (image.PathSourceSize.x != static_cast<LONG>(source.width) ||
          image.PathSourceSize.y != static_cast<LONG>(source.height)) {
        return {ERROR_INVALID_PARAMETER, current};  // a desktop image of another source size
      }
    }
    if (requested.target_mode) {
      // A named target mode decides the timing; the path's own refresh rate is not read. A
      // desktop smaller than the timing is shown scaled (a panel below its native size); one
      // larger than the timing does not fit it.
      const auto& signal = modes[*requested.target_mode].targetMode.targetVideoSignalInfo;
      const Resolution timing{signal.activeSize.cx, signal.activeSize.cy};
      if (desktop.width > timing.width || desktop.height > timing.height) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      if (timing != desktop) {
        state.scaled_timing = timing;
      }
      state.mode.refresh_rate = {signal.vSyncFreq.Numerator, signal.vSyncFreq.Denominator};
    } else {
      if (!rateFitsScanLineOrder(path.targetInfo)) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      state.mode.refresh_rate = {path.targetInfo.refreshRate.Numerator, path.targetInfo.refreshRate.Denominator};
    }
  }
  if (seen.empty()) {
    return {ERROR_INVALID_PARAMETER, current};
  }

  if (supplied_topology) {
    if (!applyRememberedLayout(next)) {
      return {topology_miss_code_, current};
    }
  } else if (modes.empty()) {
    layOutLeftToRight(next, source_order);
  } else if (!unnamed.empty()) {
    placeUnnamedSources(next, unnamed, modes, mode_of_source);
  }

  if (const auto code = settleModes(next, allow_changes); code != ERROR_SUCCESS) {
    return {code, current};
  }
  // Without leave to adjust, Windows wants the primary desktop at (0, 0).
  if (!allow_changes && missingOrigin(next)) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  arrangeLayout(next, &current);
  return {ERROR_SUCCESS, next};
}

// A path without a source mode takes the desktop of its source when another path of that source
// names one; otherwise Windows gives the source the size its desktop image or target mode tells,
// or the display's last mode, and puts it to the right of the desktops the request placed.
void SimulatedDisplayMachine::placeUnnamedSources(
    MachineState& next, const std::vector<UnnamedSource>& unnamed, const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
    const std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t>& mode_of_source) const {
  std::int32_t right = 0;
  for (const auto& [key, mode_index] : mode_of_source) {
    const auto& source = modes[mode_index].sourceMode;
    right = std::max<std::int32_t>(right, source.position.x + static_cast<std::int32_t>(source.width));
  }
  std::map<std::pair<std::size_t, std::uint32_t>, std::optional<Resolution>> picked_by_windows;
  std::vector<std::pair<std::size_t, std::uint32_t>> order;
  for (const auto& [index, desktop] : unnamed) {
    const std::pair<std::size_t, std::uint32_t> key{displays_[index].adapter, *next[index].source_id};
    const auto named = mode_of_source.find(key);
    if (named != mode_of_source.end()) {
      const auto& source = modes[named->second].sourceMode;
      next[index].mode.resolution = {source.width, source.height};
      next[index].position = {source.position.x, source.position.y};
      continue;
    }
    const auto [entry, first] = picked_by_windows.emplace(key, desktop);
    if (first) {
      order.push_back(key);
    } else if (!entry->second) {
      entry->second = desktop;
    }
  }
  for (const auto& key : order) {
    const auto& desktop = picked_by_windows.at(key);
    std::optional<Resolution> size;
    for (std::size_t index = 0; index < next.size(); ++index) {
      if (displays_[index].adapter != key.first || next[index].source_id != key.second) {
        continue;
      }
      if (!size) {
        size = desktop ? *desktop : lastModeOf(index, next[index].rotation).resolution;
      }
      const auto last = lastModeOf(index, next[index].rotation);
      next[index].mode.resolution = *size;
      if (!desktop && unspecifiedRate(next[index].mode.refresh_rate) && last.resolution == *size) {
        next[index].mode.refresh_rate = last.refresh_rate;
      }
      next[index].position = {right, 0};
    }
    right += static_cast<std::int32_t>(size->width);
  }
}

DisplayMode SimulatedDisplayMachine::lastModeOf(std::size_t display, DISPLAYCONFIG_ROTATION rotation) const {
  const auto& target = displays_[display];
  if (target.last_mode) {
    return *target.last_mode;
  }
  if (target.monitor.supported_modes.empty()) {
    return kFallbackMode;
  }
  DisplayMode mode = target.monitor.supported_modes.front();
  mode.resolution = rotatedSize(mode.resolution, rotation);
  return mode;
}

// No modes supplied: Windows gives each display the mode it had last (its database entry),
// clones a size all of them show (the first one's last size when they all take it, else the
// largest they share), and lays the desktops out left to right.
void SimulatedDisplayMachine::layOutLeftToRight(MachineState& next,
                                                const std::vector<std::pair<std::size_t, std::uint32_t>>& sources,
                                                std::int32_t from_x) const {
  std::int32_t x = from_x;
  for (const auto& [adapter, source_id] : sources) {
    std::vector<std::size_t> members;
    for (std::size_t index = 0; index < next.size(); ++index) {
      if (displays_[index].adapter == adapter && next[index].source_id == source_id) {
        members.push_back(index);
      }
    }
    if (members.empty()) {
      continue;
    }
    const auto shown_by_all = [&](const Resolution& size) {
      return std::all_of(members.begin(), members.end(), [&](std::size_t index) {
        const auto& supported = displays_[index].monitor.supported_modes;
        return supported.empty() || std::any_of(supported.begin(), supported.end(), [&](const DisplayMode& mode) {
                 return rotatedSize(mode.resolution, next[index].rotation) == size;
               });
      });
    };
    std::optional<DisplayMode> desktop = lastModeOf(members.front(), next[members.front()].rotation);
    if (members.size() > 1 && !shown_by_all(desktop->resolution)) {
      const auto area = [](const Resolution& r) { return static_cast<std::uint64_t>(r.width) * r.height; };
      std::optional<Resolution> shared;
      for (const auto& mode : displays_[members.front()].monitor.supported_modes) {
        const auto size = rotatedSize(mode.resolution, next[members.front()].rotation);
        if (shown_by_all(size) && (!shared || area(size) > area(*shared))) {
          shared = size;
        }
      }
      if (shared) {
        desktop = DisplayMode{*shared, Rational{0, 0}};
      }
    }
    for (const auto index : members) {
      const DisplayMode mode = lastModeOf(index, next[index].rotation);
      next[index].mode =
          DisplayMode{desktop->resolution, mode.resolution == desktop->resolution ? mode.refresh_rate : Rational{0, 0}};
      next[index].position = {x, 0};
      next[index].scaled_timing.reset();
    }
    x += static_cast<std::int32_t>(desktop->resolution.width);
  }
}

LONG SimulatedDisplayMachine::settleModes(MachineState& state, bool allow_changes) const {
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (!state[index].source_id) {
      continue;
    }
    auto& mode = state[index].mode;
    const auto& supported = displays_[index].monitor.supported_modes;
    if (supported.empty()) {
      if (unspecifiedRate(mode.refresh_rate)) {
        mode.refresh_rate = kFallbackMode.refresh_rate;
      }
      continue;
    }
    // The monitor runs the timing; a rotated desktop has its sides swapped against it.
    const Resolution timing = timingOf(state[index]);
    std::vector<DisplayMode> of_size;
    std::copy_if(supported.begin(), supported.end(), std::back_inserter(of_size),
                 [&](const DisplayMode& candidate) { return candidate.resolution == timing; });
    if (of_size.empty()) {
      // Leave to adjust lets Windows change the given modes until they work.
      if (!allow_changes || !adjustToAWorkingTiming(index, state[index])) {
        return ERROR_INVALID_PARAMETER;
      }
      continue;
    }
    if (unspecifiedRate(mode.refresh_rate)) {
      mode.refresh_rate = of_size.front().refresh_rate;
      continue;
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
    mode.refresh_rate = nearestRate(of_size, mode.refresh_rate);
  }
  // Clones show one desktop area.
  std::map<std::pair<std::size_t, std::uint32_t>, Resolution> source_size;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (!state[index].source_id) {
      continue;
    }
    const auto [size, inserted] = source_size.emplace(std::make_pair(displays_[index].adapter, *state[index].source_id),
                                                      state[index].mode.resolution);
    if (!inserted && size->second != state[index].mode.resolution) {
      return ERROR_INVALID_PARAMETER;
    }
  }
  return ERROR_SUCCESS;
}

// A desktop no timing of its size can show: a larger timing shows it scaled (the monitor's
// preferred one first, else the smallest that holds it); when none holds it, the desktop itself
// becomes the size of the preferred timing (or of the first one the monitor lists).
bool SimulatedDisplayMachine::adjustToAWorkingTiming(std::size_t display, SimDisplayState& state) const {
  const auto& monitor = displays_[display].monitor;
  const auto& supported = monitor.supported_modes;
  const Resolution desktop = rotatedSize(state.mode.resolution, state.rotation);
  const auto supports = [&](const Resolution& size) {
    return std::any_of(supported.begin(), supported.end(),
                       [&](const DisplayMode& candidate) { return candidate.resolution == size; });
  };
  const auto holds = [&](const Resolution& size) {
    return size.width >= desktop.width && size.height >= desktop.height;
  };
  const auto area = [](const Resolution& size) { return static_cast<std::uint64_t>(size.width) * size.height; };
  std::optional<Resolution> timing;
  if (monitor.preferred_resolution && supports(*monitor.preferred_resolution) && holds(*monitor.preferred_resolution)) {
    timing = monitor.preferred_resolution;
  } else {
    for (const auto& candidate : supported) {
      if (holds(candidate.resolution) && (!timing || area(candidate.resolution) < area(*timing))) {
        timing = candidate.resolution;
      }
    }
  }
  if (timing) {
    state.scaled_timing = *timing;
  } else {
    timing = monitor.preferred_resolution && supports(*monitor.preferred_resolution) ? *monitor.preferred_resolution
                                                                                     : supported.front().resolution;
    state.mode.resolution = rotatedSize(*timing, state.rotation);
    state.scaled_timing.reset();
  }
  std::vector<DisplayMode> of_size;
  std::copy_if(supported.begin(), supported.end(), std::back_inserter(of_size),
               [&](const DisplayMode& candidate) { return candidate.resolution == *timing; });
  state.mode.refresh_rate = unspecifiedRate(state.mode.refresh_rate) ? of_size.front().refresh_rate
                                                                     : nearestRate(of_size, state.mode.refresh_rate);
  return true;
}

// Displays that are off keep their old position, so the source has to be tested too, or a stale
// (0, 0) would count as the primary.
bool SimulatedDisplayMachine::missingOrigin(const MachineState& state) {
  return std::none_of(state.begin(), state.end(), [](const SimDisplayState& display) {
    return display.source_id && display.position.x == 0 && display.position.y == 0;
  });
}

}  // namespace velkor::testing
