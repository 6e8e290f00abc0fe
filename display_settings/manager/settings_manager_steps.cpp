// The four apply steps of the settings manager. Each looks at what earlier applies recorded,
// reads the current values, changes the displays, arms its undo and records what a revert needs.

#include "display_settings/manager/settings_guards.h"
#include "display_settings/manager/settings_manager.h"
#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <algorithm>
#include <variant>

namespace velkor {

namespace {

constexpr unsigned kLogIndent{2};

template <typename Map>
Map cachedOriginalsInTopology(const Map& cached, const std::set<std::string>& ids, const char* what) {
  Map kept;
  // Named references, not a structured binding: the log macro's lambda captures the id.
  for (const auto& entry : cached) {
    const auto& id = entry.first;
    if (ids.count(id) > 0) {
      kept.emplace(id, entry.second);
      continue;
    }
    VELKOR_LOG(
        Info, "Dropping cached " << what << " for device " << id << " because it is not part of the current topology.");
  }
  return kept;
}

// What was there before the library's first change wins over what is there now; displays the
// library has not changed yet keep their current value as their original.
template <typename Map>
Map layOver(Map current, const Map& cached_originals) {
  for (const auto& [id, value] : cached_originals) {
    current.insert_or_assign(id, value);
  }
  return current;
}

// The primary display from before the library's first change. A topology change of this very
// apply may already have moved the primary (Windows lays the desktops out anew when it
// remembers no layout), so the initial state's primary wins over the current one. It wins also
// when the topology read after the change lacks it: the display may have dropped off for a
// moment while Windows applied the change (and be back by itself later), or the read may have
// failed to identify it; a revert puts the initial topology back before it sets the primary.
std::string primaryBeforeAnyChange(const PersistedDisplayState& new_state, const std::string& current_primary) {
  const auto ids{win_utils::topologyToDeviceIdSet(new_state.modified.topology)};
  const auto& initial{new_state.initial.primary_devices};
  if (initial.empty() || initial.count(current_primary) > 0) {
    return current_primary;
  }
  const auto kept{std::find_if(initial.begin(), initial.end(), [&](const auto& id) { return ids.count(id) > 0; })};
  return kept == initial.end() ? *initial.begin() : *kept;
}

// The displays whose current values a step reads and records: those of the topology, and those
// the request configures. A display Windows left out of the topology it applied (one that
// dropped off for a moment) is set all the same, so what it had must be on the record too.
DeviceIdSet idsToRecord(const ActiveTopology& topology, bool requested, const std::string& device_to_configure,
                        const DeviceIdSet& additional_devices) {
  auto ids{win_utils::topologyToDeviceIdSet(topology)};
  if (requested) {
    ids.insert(device_to_configure);
    ids.insert(additional_devices.begin(), additional_devices.end());
  }
  return ids;
}

// Whether the list holds a display that was not connected at the first reads; names them.
bool gatherNewcomers(const EnumeratedDeviceList& devices, const DeviceIdSet& connected_at_start) {
  DeviceIdSet newcomers;
  for (const auto& device : devices) {
    if (connected_at_start.count(device.device_id) == 0) {
      newcomers.insert(device.device_id);
    }
  }
  if (newcomers.empty()) {
    return false;
  }
  VELKOR_LOG(Error, "Displays came back while the apply was planned; nothing is changed: " << toJson(
                        newcomers, compactJsonIndent));
  return true;
}

}  // namespace

std::optional<SettingsManager::TopologyStepResult> SettingsManager::applyTopologyStep(
    const SingleDisplayConfiguration& config, const ActiveTopology& current_topology, bool& release_context,
    bool& system_settings_touched, TopologyUndo& undo) {
  const auto devices{dd_api_->enumAvailableDevices(DeviceInfoDetail::Basic)};
  if (devices.empty()) {
    VELKOR_LOG(Error, "Failed to enumerate display devices!");
    return std::nullopt;
  }
  VELKOR_LOG(Info, "Currently available devices:\n" << toJson(devices, kLogIndent));

  // The plan rests on two reads of the displays, the topology and this list. When they disagree
  // on which displays are active (one read could not identify a display, or the displays changed
  // in between), the initial state recorded now would be wrong, and a revert would put it in
  // place; so would the topology guard, which is told so. With no active display at all the
  // topology is only a stand-in for every display.
  DeviceIdSet listed_active;
  for (const auto& device : devices) {
    if (device.info) {
      listed_active.insert(device.device_id);
    }
  }
  if (!listed_active.empty() && listed_active != win_utils::topologyToDeviceIdSet(current_topology)) {
    undo.read_disagrees = true;
    VELKOR_LOG(Error, "Active displays differ between two reads of the configuration:\n"
                          << "  - topology: " << toJson(current_topology, compactJsonIndent) << "\n"
                          << "  - listed:   " << toJson(listed_active, compactJsonIndent));
    return std::nullopt;
  }
  // The one record of what the displays showed before the Apply: the topology undo puts it back,
  // and the mode step records it as the original modes and arms its undo with it.
  for (const auto& device : devices) {
    undo.connected_at_start.insert(device.device_id);
    if (device.info) {
      const auto rate{win_utils::toRefreshRateFraction(device.info->refresh_rate)};
      undo.modes.emplace(device.device_id, DisplayMode{device.info->resolution, rate.value_or(Rational{0, 0})});
      undo.positions.emplace(device.device_id, device.info->origin_point);
    }
  }

  if (!config.device_id.empty() && std::none_of(devices.begin(), devices.end(), [&](const auto& device) {
        return device.device_id == config.device_id;
      })) {
    VELKOR_LOG(Error, "Device \"" << config.device_id << "\" is not available in the system!");
    return std::nullopt;
  }

  const auto& cached_state{persistence_state_->getState()};
  const std::optional<InitialState> previous_initial{cached_state ? std::optional{cached_state->initial}
                                                                  : std::nullopt};
  const auto initial_state{win_utils::captureInitialState(previous_initial, current_topology, devices)};
  if (!initial_state) {
    return std::nullopt;
  }

  TopologyStepResult result;
  result.new_state.initial = *initial_state;

  // The adapted state only steers this apply; the record keeps the initial state as captured.
  const auto adapted_state{win_utils::adaptInitialState(*initial_state, devices)};
  if (!adapted_state) {
    return std::nullopt;
  }

  auto targets{win_utils::deriveTopologyAndTargets(config.device_prep, config.device_id, *adapted_state)};
  const bool change_needed{!dd_api_->isSameTopology(current_topology, targets.new_topology)};
  VELKOR_LOG(Info,
             "Newly computed display device topology data:\n"
                 << "  - topology: " << toJson(targets.new_topology, compactJsonIndent) << "\n"
                 << "  - change is needed: " << toJson(change_needed, compactJsonIndent) << "\n"
                 << "  - additional devices to configure: " << toJson(targets.additional_devices, compactJsonIndent));

  if (targets.device_to_configure.empty() ||
      win_utils::topologyToDeviceIdSet(targets.new_topology).count(targets.device_to_configure) == 0) {
    VELKOR_LOG(Error, "Device " << toJson(targets.device_to_configure, compactJsonIndent) << " is not active!");
    return std::nullopt;
  }

  result.device_to_configure = targets.device_to_configure;
  result.additional_devices = targets.additional_devices;
  if (!change_needed) {
    result.new_state.modified.topology = targets.new_topology;
    return result;
  }

  // The plan rests on the first reads. A display that was not there then and is back now (a
  // television waking) would be switched off by a topology set without it, and nothing on the
  // record would bring it back: the displays are read once more before anything is changed.
  if (gatherNewcomers(dd_api_->enumAvailableDevices(DeviceInfoDetail::Basic), undo.connected_at_start)) {
    return std::nullopt;
  }

  const bool captured_before{audio_context_api_->isCaptured()};
  if (!captured_before) {
    const bool back_at_initial{dd_api_->isSameTopology(result.new_state.initial.topology, current_topology)};
    const auto new_ids{win_utils::topologyToDeviceIdSet(targets.new_topology)};
    const auto current_ids{win_utils::topologyToDeviceIdSet(current_topology)};
    const bool all_kept{std::includes(new_ids.begin(), new_ids.end(), current_ids.begin(), current_ids.end())};
    // The first change away from the initial topology that drops a display takes the audio
    // context with it, before the display (and maybe its audio endpoint) goes away.
    if (back_at_initial && !all_kept && !audio_context_api_->capture()) {
      VELKOR_LOG(Error, "Failed to capture audio context!");
      return std::nullopt;
    }
  }

  system_settings_touched = true;
  undo.topology_changed = true;
  for (const auto& id : win_utils::topologyToDeviceIdSet(targets.new_topology)) {
    if (win_utils::topologyToDeviceIdSet(current_topology).count(id) == 0) {
      undo.turned_on.insert(id);
    }
  }
  if (!dd_api_->setTopology(targets.new_topology)) {
    VELKOR_LOG(Error, "Failed to apply new configuration, because a new topology could not be set!");
    return std::nullopt;
  }

  const auto applied_topology{dd_api_->getCurrentTopology()};
  if (!dd_api_->isTopologyValid(applied_topology)) {
    VELKOR_LOG(Error, "Failed to get applied topology after setTopology!");
    return std::nullopt;
  }
  if (!dd_api_->isSameTopology(targets.new_topology, applied_topology)) {
    VELKOR_LOG(Warning,
               "Applied topology differs from requested topology. "
               "Using applied topology for subsequent steps.");
  }
  // A display that came back while the topology was set may have come back turned on, as
  // Windows brings a returning monitor back, and been turned off by the set made without it. The
  // plan no longer fits the machine: the apply stops, and its undo names the display when it is
  // off.
  for (const auto& device : dd_api_->enumAvailableDevices(DeviceInfoDetail::Basic)) {
    if (undo.connected_at_start.count(device.device_id) == 0) {
      undo.back_during_the_change.insert(device.device_id);
    }
  }
  if (!undo.back_during_the_change.empty()) {
    VELKOR_LOG(Error, "Displays came back while the topology was set: " << toJson(undo.back_during_the_change,
                                                                                  compactJsonIndent));
    return std::nullopt;
  }

  // A context that an earlier apply captured goes once the displays are back at the initial
  // topology; applySettings releases it after the last step succeeded.
  release_context = dd_api_->isSameTopology(result.new_state.initial.topology, applied_topology) && captured_before;
  result.new_state.modified.topology = applied_topology;
  return result;
}

bool SettingsManager::applyPrimaryDeviceStep(const SingleDisplayConfiguration& config,
                                             const std::string& device_to_configure, GuardFn& guard_fn,
                                             PersistedDisplayState& new_state, bool& system_settings_touched) {
  const auto& cached_state{persistence_state_->getState()};
  const std::string cached_primary{cached_state ? cached_state->modified.original_primary_device : std::string{}};
  const bool ensure_primary{config.device_prep == SingleDisplayConfiguration::DevicePreparation::EnsurePrimary};
  if (!ensure_primary && cached_primary.empty()) {
    return true;
  }

  const auto& topology{new_state.modified.topology};
  const auto current_primary{win_utils::findPrimaryDeviceOfTopology(*dd_api_, topology)};
  if (current_primary.empty()) {
    VELKOR_LOG(Error, "Failed to get primary device for the topology! Searched topology:\n"
                          << toJson(topology, kLogIndent));
    return false;
  }

  if (ensure_primary) {
    const auto original_primary{cached_primary.empty() ? primaryBeforeAnyChange(new_state, current_primary)
                                                       : cached_primary};
    if (current_primary != device_to_configure) {
      system_settings_touched = true;
      VELKOR_LOG(Info, "Changing primary display to:\n" << toJson(device_to_configure, kLogIndent));
      if (!dd_api_->setAsPrimary(device_to_configure)) {
        VELKOR_LOG(Error, "Failed to apply new configuration, because a new primary device could not be set!");
        return false;
      }
      guard_fn =
          win_utils::primaryGuardFn(*dd_api_, current_primary, win_utils::topologyToDeviceIdSet(topology), settle_);
    }
    new_state.modified.original_primary_device = original_primary;
    return true;
  }

  if (win_utils::topologyToDeviceIdSet(topology).count(cached_primary) == 0) {
    VELKOR_LOG(Warning, "Skipping restore of original primary device "
                            << toJson(cached_primary, kLogIndent)
                            << " because it is not present in the active topology.");
    return true;
  }
  if (cached_primary != current_primary) {
    system_settings_touched = true;
    VELKOR_LOG(Info, "Changing primary display back to:\n" << toJson(cached_primary, kLogIndent));
    if (!dd_api_->setAsPrimary(cached_primary)) {
      VELKOR_LOG(Error, "Failed to restore original primary device!");
      return false;
    }
    guard_fn =
        win_utils::primaryGuardFn(*dd_api_, current_primary, win_utils::topologyToDeviceIdSet(topology), settle_);
  }
  return true;
}

bool SettingsManager::applyDisplayModesStep(const SingleDisplayConfiguration& config,
                                            const std::string& device_to_configure,
                                            const std::set<std::string>& additional_devices,
                                            const DeviceDisplayModeMap& modes_before, GuardFn& guard_fn,
                                            PersistedDisplayState& new_state, bool& system_settings_touched) {
  const bool requested{config.resolution || config.refresh_rate};
  const auto ids{idsToRecord(new_state.modified.topology, requested, device_to_configure, additional_devices)};
  const auto& cached_state{persistence_state_->getState()};
  const auto cached_originals{cachedOriginalsInTopology(
      cached_state ? cached_state->modified.original_modes : DeviceDisplayModeMap{}, ids, "display mode")};

  if (!requested && cached_originals.empty()) {
    return true;
  }

  const auto current_modes{dd_api_->getCurrentDisplayModes(ids)};
  if (current_modes.empty()) {
    VELKOR_LOG(Error, "Failed to get current display modes!");
    return false;
  }
  // The modes before this Apply: a topology it changed may have brought a display back in a mode
  // Windows remembers for the new topology. A display the change turned on has none before and
  // keeps the mode it came with.
  DeviceDisplayModeMap before_apply;
  for (const auto& entry : modes_before) {
    if (current_modes.count(entry.first) > 0) {
      before_apply.insert(entry);
    }
  }
  const auto undo_modes{layOver(current_modes, before_apply)};

  const auto try_change_modes{
      [&](const DeviceDisplayModeMap& modes_to_apply, const char* info_text, const char* error_text) {
        if (modes_to_apply == current_modes) {
          return true;
        }
        VELKOR_LOG(Info, info_text << toJson(modes_to_apply, kLogIndent));
        if (!dd_api_->setDisplayModesTemporarily(modes_to_apply)) {
          // A partial change cannot be ruled out (the attempt that failed may have set some of
          // the displays), so the undo of this step is armed too.
          system_settings_touched = true;
          guard_fn = win_utils::modeGuardFn(*dd_api_, undo_modes, settle_);
          VELKOR_LOG(Error, error_text);
          return false;
        }
        if (dd_api_->getCurrentDisplayModes(ids) == current_modes) {
          return true;
        }
        system_settings_touched = true;
        guard_fn = win_utils::modeGuardFn(*dd_api_, undo_modes, settle_);
        return true;
      }};

  if (!requested) {
    return try_change_modes(cached_originals, "Changing display modes back to:\n",
                            "Failed to restore original display modes!");
  }

  // Without the current modes underneath, a display missing from the cached originals would be
  // given an all-zero mode plus the requested field: a 0 Hz rate that picks the lowest one.
  const auto original_modes{layOver(undo_modes, cached_originals)};
  const auto modes_to_apply{win_utils::deriveDisplayModesToApply(config.resolution, config.refresh_rate,
                                                                 config.device_id.empty(), device_to_configure,
                                                                 additional_devices, original_modes)};
  const bool result{try_change_modes(modes_to_apply, "Changing display modes to:\n",
                                     "Failed to apply new configuration, because new display modes could not be set!")};
  if (result) {
    new_state.modified.original_modes = original_modes;
  }
  return result;
}

bool SettingsManager::applyHdrStatesStep(const SingleDisplayConfiguration& config,
                                         const std::string& device_to_configure,
                                         const std::set<std::string>& additional_devices, GuardFn& guard_fn,
                                         PersistedDisplayState& new_state, bool& system_settings_touched) {
  const bool requested{config.hdr_state.has_value()};
  const auto ids{idsToRecord(new_state.modified.topology, requested, device_to_configure, additional_devices)};
  const auto& cached_state{persistence_state_->getState()};
  const auto cached_originals{cachedOriginalsInTopology(
      cached_state ? cached_state->modified.original_hdr_states : HdrStateMap{}, ids, "HDR state")};

  if (!requested && cached_originals.empty()) {
    return true;
  }

  auto current_states{dd_api_->getCurrentHdrStates(ids)};
  if (current_states.empty()) {
    VELKOR_LOG(Error, "Failed to get current HDR states!");
    return false;
  }
  // A display that is to be switched, and whose state could not be read, would be recorded with
  // no state to go back to. A read fails now and then (the display's driver is busy for a
  // moment): such a display is read once more. One without HDR stays unknown, and the change
  // fails for it.
  if (requested) {
    const auto to_apply{win_utils::deriveHdrStatesToApply(config.hdr_state, config.device_id.empty(),
                                                          device_to_configure, additional_devices,
                                                          layOver(current_states, cached_originals))};
    const bool unread{std::any_of(to_apply.begin(), to_apply.end(), [&](const auto& entry) {
      const auto now{current_states.find(entry.first)};
      return entry.second && cached_originals.count(entry.first) == 0 && (now == current_states.end() || !now->second);
    })};
    if (unread) {
      if (auto again{dd_api_->getCurrentHdrStates(ids)}; !again.empty()) {
        current_states = std::move(again);
      }
    }
  }

  const auto try_change_hdr_states{
      [&](const HdrStateMap& states_to_apply, bool force, const char* info_text, const char* error_text) {
        const bool equal{states_to_apply == current_states};
        if (!force && equal) {
          return true;
        }
        system_settings_touched = true;
        if (equal) {
          VELKOR_LOG(Debug, "Forcing HDR state apply even though reported states already match.");
        } else {
          VELKOR_LOG(Info, info_text << toJson(states_to_apply, kLogIndent));
        }
        if (dd_api_->setHdrStates(states_to_apply)) {
          guard_fn = win_utils::hdrStateGuardFn(*dd_api_, current_states, settle_);
          return true;
        }
        VELKOR_LOG(Error, error_text);
        // setHdrStates switches back what it changed before it gave up, but only the displays
        // whose state it can read once more; one whose read fails at that moment stays switched.
        // The states are read again, and the undo is armed when any of them is not as before.
        if (dd_api_->getCurrentHdrStates(ids) != current_states) {
          guard_fn = win_utils::hdrStateGuardFn(*dd_api_, current_states, settle_);
        }
        return false;
      }};

  if (!requested) {
    return try_change_hdr_states(cached_originals, false, "Changing HDR states back to:\n",
                                 "Failed to restore original HDR states!");
  }

  // As for the modes: a display that joined the topology after the first change keeps its
  // current state as its original, so a revert can put it back too.
  const auto original_states{layOver(current_states, cached_originals)};
  const auto states_to_apply{win_utils::deriveHdrStatesToApply(
      config.hdr_state, config.device_id.empty(), device_to_configure, additional_devices, original_states)};
  const bool result{
      try_change_hdr_states(states_to_apply, true, "Changing HDR states to:\n",
                            "Failed to apply new configuration, because new HDR states could not be set!")};
  if (result) {
    new_state.modified.original_hdr_states = original_states;
  }
  return result;
}

}  // namespace velkor
