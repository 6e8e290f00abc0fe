/*
 * Answers the SetDisplayConfig side of the simulated machine: a request is checked, turned into
 * the state it would lead to, and only then put in place. setDisplayConfig first looks for a
 * scripted answer and otherwise hands the request to evaluate, which works on a copy of the
 * present state. evaluate picks the displays and their sources from the paths, takes modes and
 * positions from the request, the database or its own defaults, and lets settleModes fit the
 * result to what the monitors support. The machine changes only after success with SDC_APPLY, so a
 * validation or a refusal leaves the displays alone, yet is still recorded.
 */
#include "display_settings/testing/simulated_display_machine.h"

#include <algorithm>
#include <cmath>

namespace velkor::testing {

namespace {

// The no-index value of a 16-bit half of a mode-index word; the constant below is the same for a
// whole 32-bit word.
constexpr std::uint32_t kNoIndex = 0xFFFF;
constexpr std::uint32_t kNoIndexWord = 0xFFFFFFFF;

bool sameLuid(const LUID& lhs, const LUID& rhs) { return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart; }

// Compares by cross-multiplying, so 60/1 equals 60000/1000 but not 60000/1001 (60000 against
// 60060). The 64-bit products cannot overflow for 32-bit terms. A rate with a zero denominator
// equals nothing, not even itself.
bool sameRateValue(const Rational& lhs, const Rational& rhs) {
  return lhs.denominator != 0 && rhs.denominator != 0 &&
         static_cast<std::uint64_t>(lhs.numerator) * rhs.denominator ==
             static_cast<std::uint64_t>(rhs.numerator) * lhs.denominator;
}

double rateValue(const Rational& rate) {
  return rate.denominator == 0 ? 0.0 : static_cast<double>(rate.numerator) / rate.denominator;
}

}  // namespace

// --- applying ---------------------------------------------------------------------------

LONG SimulatedDisplayMachine::setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                               const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) {
  ++set_call_number_;
  LONG code = ERROR_SUCCESS;
  std::optional<MachineState> next;
  // A fault scripted for this call number wins over one scripted for its flags, and the flags'
  // remaining count is then not used up. Scripted codes leave next empty, so even a scripted
  // ERROR_SUCCESS applies nothing.
  if (const auto scripted = failing_set_calls_.find(set_call_number_); scripted != failing_set_calls_.end()) {
    code = scripted->second;
    failing_set_calls_.erase(scripted);
  } else if (auto by_flags = failing_flags_.find(flags);
             by_flags != failing_flags_.end() && by_flags->second.second > 0) {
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
    // The state to go back to has to be captured before this line, and saving has to follow it,
    // because saveToDatabase stores the present configuration.
    restoreState(*next);
    if ((flags & SDC_SAVE_TO_DATABASE) != 0) {
      saveToDatabase();
    }
    // Arms the undo for this one change only; a validation or a failed apply leaves the request
    // waiting for the next applied change.
    if (revert_after_reads_) {
      pending_revert_ = PendingRevert{before, *revert_after_reads_};
      revert_after_reads_.reset();
    }
  }
  set_calls_.push_back({paths, modes, flags, code});
  return code;
}

// Every refusal returns the unchanged state beside its code, so the state means something new only
// with ERROR_SUCCESS. The order of the checks decides which error a request with several mistakes
// gets.
std::pair<LONG, SimulatedDisplayMachine::MachineState> SimulatedDisplayMachine::evaluate(
    const std::vector<DISPLAYCONFIG_PATH_INFO>& paths, const std::vector<DISPLAYCONFIG_MODE_INFO>& modes,
    UINT32 flags) const {
  const MachineState current = currentState();
  const bool validate = (flags & SDC_VALIDATE) != 0;
  const bool apply = (flags & SDC_APPLY) != 0;
  // Refuses both flags together as well as neither.
  if (validate == apply) {
    return {ERROR_INVALID_PARAMETER, current};
  }
  // SDC_USE_DATABASE_CURRENT is the union of the single topology flags, so the mask keeps
  // whichever of them are set, and only the full set asks for the stored configuration.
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
  // Displays that no active path names end up inactive, but keep their mode and position in the
  // copy.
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
    // The insert comes last, so a target is noted only once its source has passed; a second path
    // to the same target fails here.
    if (!sameLuid(path.sourceInfo.adapterId, adapter.luid) || path.sourceInfo.id >= adapter.source_count ||
        !seen.insert(*index).second) {
      return {ERROR_INVALID_PARAMETER, current};
    }
    // Sources are kept in order of first appearance, clones once, which later decides the
    // left-to-right layout.
    const auto source_key = std::make_pair(target.adapter, path.sourceInfo.id);
    if (std::find(source_order.begin(), source_order.end(), source_key) == source_order.end()) {
      source_order.push_back(source_key);
    }
    if (supplied_topology) {
      if (path.sourceInfo.sourceModeInfoIdx != kNoIndex || path.targetInfo.modeInfoIdx != kNoIndexWord) {
        return {ERROR_INVALID_PARAMETER, current};
      }
      // The two maps keep source and clone group one to one within an adapter. Source 0 in groups
      // 0 and 1 fails on the first map; sources 0 and 1 both in group 0 fail on the second.
      const std::uint32_t group = path.sourceInfo.cloneGroupId;
      const auto [by_source, new_source] = group_of_source.emplace(source_key, group);
      const auto [by_group, new_group] =
          source_of_group.emplace(std::make_pair(target.adapter, group), path.sourceInfo.id);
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
    // No modes supplied: Windows chooses them itself and lays the desktops out left to right.
    std::int32_t x = 0;
    // x advances once per source, so clones share a position: with two sources 1920 wide, the
    // first sits at 0 and the second at 1920.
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
        // The lowest display index on the source sets the desktop size, since seen is ordered.
        if (!desktop) {
          desktop = mode;
        }
        // A clone keeps its own rate only if its size agrees. Beside a first display at 1920x1080
        // and 60 Hz, one preferring 3840x2160 at 120 Hz gets 1920x1080 at 60 Hz.
        next[index].mode = DisplayMode{
            desktop->resolution, mode.resolution == desktop->resolution ? mode.refresh_rate : desktop->refresh_rate};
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

// Adjusts refresh rates in place, never sizes: a size the monitor does not list is refused even
// with SDC_ALLOW_CHANGES.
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
    // Comes before the exact match on purpose: with 60 and 120 Hz listed in that order, a request
    // for 120 gets 60.
    if (relaxed_takes_first_rate_) {
      mode.refresh_rate = of_size.front().refresh_rate;
      continue;
    }
    if (exact != of_size.end()) {
      continue;
    }
    const double wanted = rateValue(mode.refresh_rate);
    // For a wanted 75 Hz with 60 and 144 listed, the distances are 15 and 69, so 60 is taken. On a
    // tie the earlier entry wins; a zero denominator counts as 0 Hz and leads to the lowest rate.
    const auto nearest =
        std::min_element(of_size.begin(), of_size.end(), [&](const DisplayMode& lhs, const DisplayMode& rhs) {
          return std::fabs(rateValue(lhs.refresh_rate) - wanted) < std::fabs(rateValue(rhs.refresh_rate) - wanted);
        });
    mode.refresh_rate = nearest->refresh_rate;
  }
  return ERROR_SUCCESS;
}

// Only active displays count, so an inactive one still holding position (0, 0) does not satisfy
// the rule.
bool SimulatedDisplayMachine::missingOrigin(const MachineState& state) {
  return std::none_of(state.begin(), state.end(), [](const SimDisplayState& display) {
    return display.source_id && display.position.x == 0 && display.position.y == 0;
  });
}

}  // namespace velkor::testing
