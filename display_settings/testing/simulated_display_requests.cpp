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

// The combinations the SetDisplayConfig documentation allows: exactly one of SDC_APPLY and
// SDC_VALIDATE; exactly one source of the configuration (one topology flag or all four, the
// supplied topology, or the supplied configuration) with the arrays that source takes; and
// the modifiers only beside what they modify.
LONG refusedFlags(UINT32 flags, bool has_paths, bool has_modes, bool virtual_mode_aware_known) {
  const UINT32 topology = flags & kTopologyBits;
  const bool supplied_topology = has(flags, SDC_TOPOLOGY_SUPPLIED);
  const bool supplied_config = has(flags, SDC_USE_SUPPLIED_DISPLAY_CONFIG);
  const bool apply = has(flags, SDC_APPLY);
  // Two terms pack a rule into one comparison. Apply equal to validate means both or neither is
  // set, and the sum of the three sources must be exactly 1. Two or three topology bits pass that
  // sum as one source, so the list of permitted topology values has to refuse them separately.
  const bool invalid =
      (flags & ~kKnownFlags) != 0 || (has(flags, SDC_VIRTUAL_MODE_AWARE) && !virtual_mode_aware_known) ||
      apply == has(flags, SDC_VALIDATE) || (topology != 0) + supplied_topology + supplied_config != 1 ||
      (topology != 0 && topology != SDC_TOPOLOGY_INTERNAL && topology != SDC_TOPOLOGY_CLONE &&
       topology != SDC_TOPOLOGY_EXTEND && topology != SDC_TOPOLOGY_EXTERNAL && topology != kTopologyBits) ||
      (topology != 0 && (has_paths || has_modes)) || (supplied_topology && (!has_paths || has_modes)) ||
      (supplied_config && !has_paths) || (has(flags, SDC_ALLOW_PATH_ORDER_CHANGES) && !supplied_topology) ||
      (has(flags, SDC_SAVE_TO_DATABASE) && !supplied_config) ||
      (has(flags, SDC_FORCE_MODE_ENUMERATION) && !(apply && supplied_config)) ||
      (has(flags, SDC_NO_OPTIMIZATION) && !apply);
  return invalid ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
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

// Decides first and changes state afterwards: evaluate works out the complete next state, and only
// a successful request with SDC_APPLY puts it in place. A validation or a refused request leaves
// the configuration alone, but every call is counted and recorded with its result.
LONG SimulatedDisplayMachine::platformSetDisplayConfig(UINT32 path_count, const DISPLAYCONFIG_PATH_INFO* paths,
                                                       UINT32 mode_count, const DISPLAYCONFIG_MODE_INFO* modes,
                                                       UINT32 flags) {
  countPlatformCall();
  std::vector<DISPLAYCONFIG_PATH_INFO> path_list;
  std::vector<DISPLAYCONFIG_MODE_INFO> mode_list;
  LONG code = ERROR_SUCCESS;
  // A count and its pointer must agree: 2 paths with a null pointer are refused, and so are 0
  // paths with a pointer. The lists are copied only after this check, so such a call is recorded
  // with empty lists.
  if ((path_count != 0) != (paths != nullptr) || (mode_count != 0) != (modes != nullptr)) {
    code = ERROR_INVALID_PARAMETER;
  } else {
    path_list.assign(paths, paths + path_count);
    mode_list.assign(modes, modes + mode_count);
  }

  std::optional<MachineState> next;
  // This comes before evaluate, so during a flap even a request with bad flags gets
  // ERROR_GEN_FAILURE instead of ERROR_INVALID_PARAMETER.
  if (code == ERROR_SUCCESS && flap_ && flap_->before) {
    code = ERROR_GEN_FAILURE;  // the display stack is busy with the monitor that comes and goes
  } else if (code == ERROR_SUCCESS) {
    // A refusal also carries a state, the current one, so next being filled says nothing about
    // success; the code has to be tested as well.
    auto evaluated = evaluate(path_list, mode_list, flags);
    code = evaluated.first;
    next = std::move(evaluated.second);
  }

  if (code == ERROR_SUCCESS && has(flags, SDC_APPLY) && next) {
    // A revert left over from an earlier apply is run before the snapshot, so that before does not
    // hold a state which is still due to be undone.
    runPendingRevert();
    const auto before = currentState();
    restoreState(*next);
    if (has(flags, SDC_SAVE_TO_DATABASE)) {
      saveToDatabase();
    }
    const auto after = currentState();
    // Only source, mode, position and rotation count as a change. An apply that repeats the
    // present configuration leaves revert_after_reads_ armed for the next one that really changes
    // something.
    const bool changed = !std::equal(before.begin(), before.end(), after.begin(), after.end(),
                                     [](const SimDisplayState& lhs, const SimDisplayState& rhs) {
                                       return lhs.source_id == rhs.source_id && lhs.mode == rhs.mode &&
                                              lhs.position == rhs.position && lhs.rotation == rhs.rotation;
                                     });
    if (revert_after_reads_ && changed) {
      // Keeps the snapshot to go back to, then disarms the order, so one order undoes one apply.
      pending_revert_ = PendingRevert{before, *revert_after_reads_};
      revert_after_reads_.reset();
    }
  }
  // The lists are moved into the record last, because evaluate reads them above.
  platform_set_calls_.push_back({std::move(path_list), std::move(mode_list), flags, code});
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

// Works out the state a request leads to without changing the machine, which is why validation and
// apply can share it. The returned state means something only beside ERROR_SUCCESS; with any other
// code it is the unchanged current state.
std::pair<LONG, SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::evaluate(
    const std::vector<DISPLAYCONFIG_PATH_INFO>& paths, const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
    UINT32 flags) const {
  const MachineState current = currentState();
  if (refusedFlags(flags, !paths.empty(), !modes.empty(), virtual_mode_aware_) != ERROR_SUCCESS) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  const UINT32 topology_bits = flags & kTopologyBits;
  // The full mask must be tested before the single topology flags, since it would also satisfy the
  // test for nonzero bits below. The saved state is returned as it is, without passing through
  // settleModes.
  if (topology_bits == kTopologyBits) {
    if (!database_current_) {
      return {ERROR_GEN_FAILURE, current};
    }
    return {ERROR_SUCCESS, *database_current_};
  }
  if (topology_bits != 0) {
    return {ERROR_SUCCESS, current};  // a topology jog: the machine has no internal panel to switch to
  }
  const bool supplied_topology = has(flags, SDC_TOPOLOGY_SUPPLIED);
  const bool allow_changes = has(flags, SDC_ALLOW_CHANGES);
  const bool virtual_aware = has(flags, SDC_VIRTUAL_MODE_AWARE);

  // Every display starts switched off and gets a source again only from an active path, so leaving
  // a display out of the request turns it off. Its other fields carry over.
  MachineState next = current;
  for (auto& state : next) {
    state.source_id.reset();
  }
  std::set<std::size_t> seen;
  // These maps are keyed by adapter and number together, because source ids and clone groups may
  // repeat on another adapter.
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> group_of_source;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> source_of_group;
  std::map<std::pair<std::size_t, std::uint32_t>, std::uint32_t> mode_of_source;
  std::vector<std::pair<std::size_t, std::uint32_t>> source_order;
  for (const auto& path : paths) {
    // Inactive paths are skipped unchecked, so the answer to a query for all paths can be handed
    // back whole.
    if ((path.flags & DISPLAYCONFIG_PATH_ACTIVE) == 0) {
      continue;
    }
    RequestedPath requested;
    if (const LONG code = readRequestedPath(path, virtual_aware, modes, requested); code != ERROR_SUCCESS) {
      return {code, current};
    }
    // A display can be driven by one source at a time, so a second active path to it is refused.
    if (!seen.insert(requested.display).second) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto& target = displays_[requested.display];
    const auto source_key = std::make_pair(target.adapter, requested.source_id);
    // Sources are kept in the order of their first path, which layOutLeftToRight turns into the
    // order on the desktop.
    if (std::find(source_order.begin(), source_order.end(), source_key) == source_order.end()) {
      source_order.push_back(source_key);
    }
    auto& state = next[requested.display];
    state.source_id = requested.source_id;
    state.rotation = path.targetInfo.rotation;

    if (supplied_topology) {
      // Windows takes the modes from its database: the paths name none.
      if (requested.source_mode || requested.target_mode || requested.desktop_mode ||
          (requested.split && !requested.clone_group)) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      if (requested.split) {
        const std::uint32_t group = *requested.clone_group;
        // The two maps together keep sources and groups one to one. emplace leaves an earlier
        // entry in place, so the comparison sees the first choice: sources 0 and 1 both naming
        // group 0 fail on the second path, as do two paths of source 0 naming groups 0 and 1.
        const auto [by_source, new_source] = group_of_source.emplace(source_key, group);
        const auto [by_group, new_group] =
            source_of_group.emplace(std::make_pair(target.adapter, group), requested.source_id);
        if ((!new_source && by_source->second != group) || (!new_group && by_group->second != requested.source_id)) {
          return {ERROR_INVALID_PARAMETER, current};
        }
      }
      continue;
    }
    if (modes.empty()) {
      continue;  // Windows chooses the modes itself, below
    }
    // Clones show one desktop area: every path of a source names that source's one mode.
    if (!requested.source_mode) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto [shared, first_of_source] = mode_of_source.emplace(source_key, *requested.source_mode);
    if (!first_of_source && shared->second != *requested.source_mode) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    const auto& source = modes[*requested.source_mode].sourceMode;
    state.mode.resolution = {source.width, source.height};
    state.position = {source.position.x, source.position.y};
    // Signal sizes are those of the panel, not of the desktop: a 1080x1920 desktop rotated by 90
    // degrees needs a 1920x1080 timing. The target mode is compared with this size, the desktop
    // image with the unrotated source.
    const Resolution timing = rotatedSize(state.mode.resolution, state.rotation);
    if (requested.desktop_mode) {
      const auto image = win_api::loadDesktopImageInfo(modes[*requested.desktop_mode]);
      if (image.PathSourceSize.x != static_cast<LONG>(source.width) ||
          image.PathSourceSize.y != static_cast<LONG>(source.height)) {
        return {ERROR_INVALID_PARAMETER, current};  // a desktop image of another source size
      }
    }
    if (requested.target_mode) {
      // A named target mode decides the timing; the path's own refresh rate is not read.
      const auto& signal = modes[*requested.target_mode].targetMode.targetVideoSignalInfo;
      if (signal.activeSize.cx != timing.width || signal.activeSize.cy != timing.height) {
        return {ERROR_INVALID_PARAMETER, current};  // a target mode that no longer fits its source
      }
      state.mode.refresh_rate = {signal.vSyncFreq.Numerator, signal.vSyncFreq.Denominator};
    } else {
      // The path's own rate counts here. 0/0 leaves the choice to settleModes but must come with
      // an unspecified scan line ordering, and a numerator over zero, such as 60/0, is refused.
      const auto& rate = path.targetInfo.refreshRate;
      state.mode.refresh_rate = {rate.Numerator, rate.Denominator};
      if ((unspecifiedRate(state.mode.refresh_rate) &&
           path.targetInfo.scanLineOrdering != DISPLAYCONFIG_SCANLINE_ORDERING_UNSPECIFIED) ||
          (rate.Denominator == 0 && rate.Numerator != 0)) {
        return {ERROR_INVALID_PARAMETER, current};
      }
    }
  }
  // A request without an active path would switch off the whole desktop. Inactive paths do not
  // help, since they never enter seen.
  if (seen.empty()) {
    return {ERROR_INVALID_PARAMETER, current};
  }

  // The key can be built only now that every path has set its source. The remembered layout then
  // replaces mode, position and also the rotation taken from the path.
  if (supplied_topology) {
    const auto layout = topology_database_.find(topologyKeyOf(next));
    if (layout == topology_database_.end()) {
      return {topology_miss_code_, current};
    }
    for (const auto& [index, remembered] : layout->second.displays) {
      next[index].mode = remembered.mode;
      next[index].position = remembered.position;
      next[index].rotation = remembered.rotation;
    }
  } else if (modes.empty()) {
    layOutLeftToRight(next, source_order);
  }

  // Database layouts and modes chosen for the caller go through the same checks as supplied ones,
  // so a remembered mode the monitor lacks is still refused.
  if (const auto code = settleModes(next, allow_changes); code != ERROR_SUCCESS) {
    return {code, current};
  }
  // Without leave to adjust, Windows wants the primary desktop at (0, 0).
  if (!allow_changes && missingOrigin(next)) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  return {ERROR_SUCCESS, next};
}

// No modes supplied: Windows gives each display the mode it had last (its database entry),
// clones the size of their desktop, and lays the desktops out left to right.
void SimulatedDisplayMachine::layOutLeftToRight(
    MachineState& next, const std::vector<std::pair<std::size_t, std::uint32_t>>& sources) const {
  std::int32_t x = 0;
  for (const auto& [adapter, source_id] : sources) {
    std::optional<DisplayMode> desktop;
    for (std::size_t index = 0; index < next.size(); ++index) {
      if (displays_[index].adapter != adapter || next[index].source_id != source_id) {
        continue;
      }
      const auto& target = displays_[index];
      DisplayMode mode = kFallbackMode;
      if (target.last_mode) {
        // A last mode is used as stored, but a supported mode is a panel timing and has to be
        // turned to the display's rotation first.
        mode = *target.last_mode;
      } else if (!target.monitor.supported_modes.empty()) {
        mode = target.monitor.supported_modes.front();
        mode.resolution = rotatedSize(mode.resolution, next[index].rotation);
      }
      if (!desktop) {
        desktop = mode;
      }
      // The first display of a source, by index, sets the desktop size. A clone whose own mode has
      // another size loses its rate too: 1920x1080 at 144 Hz beside a 2560x1440 desktop becomes
      // 2560x1440 at 0/0, and settleModes then picks a rate for that size.
      next[index].mode =
          DisplayMode{desktop->resolution, mode.resolution == desktop->resolution ? mode.refresh_rate : Rational{0, 0}};
      next[index].position = {x, 0};
    }
    x += static_cast<std::int32_t>(desktop->resolution.width);
  }
}

// Fits each active display to its monitor's mode list, changing rates in place but never sizes. A
// failure can leave earlier displays already adjusted, so the caller must discard the state.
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
    // An empty list means nothing to check against: the size passes as it is, and only an open
    // rate is filled in.
    if (supported.empty()) {
      if (unspecifiedRate(mode.refresh_rate)) {
        mode.refresh_rate = kFallbackMode.refresh_rate;
      }
      continue;
    }
    // The monitor runs the timing; a rotated desktop has its sides swapped against it.
    const Resolution timing = rotatedSize(mode.resolution, state[index].rotation);
    std::vector<DisplayMode> of_size;
    std::copy_if(supported.begin(), supported.end(), std::back_inserter(of_size),
                 [&](const DisplayMode& candidate) { return candidate.resolution == timing; });
    // Leave to adjust does not help here, as it covers the rate alone.
    if (of_size.empty()) {
      return ERROR_INVALID_PARAMETER;
    }
    // The first listed rate of the size wins, not the highest, so the order of supported_modes
    // matters.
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
    // With this switch the first listed rate replaces even one that matches exactly: 144 Hz
    // becomes 60 Hz if 60 is listed first.
    if (relaxed_takes_first_rate_) {
      mode.refresh_rate = of_size.front().refresh_rate;
      continue;
    }
    if (exact != of_size.end()) {
      continue;
    }
    const double wanted = rateValue(mode.refresh_rate);
    // For 100 Hz against 60, 59.94 and 144, the distances are 40, 40.06 and 44, so 60 is taken. On
    // a tie min_element keeps the earlier entry.
    const auto nearest =
        std::min_element(of_size.begin(), of_size.end(), [&](const DisplayMode& lhs, const DisplayMode& rhs) {
          return std::fabs(rateValue(lhs.refresh_rate) - wanted) < std::fabs(rateValue(rhs.refresh_rate) - wanted);
        });
    mode.refresh_rate = nearest->refresh_rate;
  }
  return ERROR_SUCCESS;
}

// Displays that are off keep their old position, so the source has to be tested too, or a stale
// (0, 0) would count as the primary.
bool SimulatedDisplayMachine::missingOrigin(const MachineState& state) {
  return std::none_of(state.begin(), state.end(), [](const SimDisplayState& display) {
    return display.source_id && display.position.x == 0 && display.position.y == 0;
  });
}

}  // namespace velkor::testing
