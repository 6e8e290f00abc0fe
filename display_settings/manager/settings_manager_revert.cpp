// Revert and reset of the settings manager: undo what earlier applies recorded, falling back to
// the Windows display database, or forget the record without touching the displays.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/manager/settings_planning.h"
#include "display_settings/manager/settings_restore.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <type_traits>

namespace velkor {

namespace {

constexpr unsigned kLogIndent{2};

// The modes to restore with those of the displays that now show a desktop of one of them:
// the record holds only the displays of the topology the apply left, but a mode is set for
// every clone of a desktop or for none. A partner keeps its current mode.
DeviceDisplayModeMap withClonePartners(const WinDisplayDeviceInterface& device, DeviceDisplayModeMap modes) {
  const auto topology{device.getCurrentTopology()};
  DeviceIdSet partners;
  for (const auto& entry : modes) {
    for (const auto& mate : win_utils::gatherGroupMates(topology, entry.first)) {
      if (modes.count(mate) == 0) {
        partners.insert(mate);
      }
    }
  }
  if (!partners.empty()) {
    for (const auto& [id, mode] : device.getCurrentDisplayModes(partners)) {
      modes.emplace(id, mode);
    }
  }
  return modes;
}

}  // namespace

RevertSettingsResult SettingsManager::revertSettings() {
  const bool api_access{dd_api_->isApiAccessAvailable()};
  VELKOR_LOG(Info, "Trying to revert applied display device settings. API is available: " << toJson(api_access,
                                                                                                    compactJsonIndent));
  if (!api_access) {
    return RevertSettingsResult::ApiUnavailable;
  }

  const auto current_topology{dd_api_->getCurrentTopology()};
  if (!dd_api_->isTopologyValid(current_topology)) {
    VELKOR_LOG(Error, "Topology prior to revert is invalid:\n" << toJson(current_topology, kLogIndent));
    return RevertSettingsResult::InvalidTopology;
  }

  const auto& cached_state{persistence_state_->getState()};
  if (cached_state && cached_state->modified.hasRecordedChanges()) {
    const auto code{revertCachedChanges(current_topology)};
    if (code == RevertSettingsResult::Ok) {
      if (audio_context_api_->isCaptured()) {
        audio_context_api_->release();
      }
      return RevertSettingsResult::Ok;
    }
    VELKOR_LOG(Warning, "Failed to revert using cached modified state (code: "
                            << static_cast<int>(code) << "). Falling back to Windows database restore.");
  }

  // A copy: clearing the record replaces what getState refers to.
  const std::optional<PersistedDisplayState> record{cached_state};
  if (!dd_api_->restoreFromWindowsDatabase()) {
    VELKOR_LOG(Error, "Failed to restore monitor settings from Windows database!");
    return RevertSettingsResult::TopologyRevertFailed;
  }
  if (record) {
    // The record stays for a later revert when the displays could not all be given back.
    if (const auto code{restoreRecordOverDatabase(*record)}; code != RevertSettingsResult::Ok) {
      return code;
    }
  }
  if (audio_context_api_->isCaptured()) {
    audio_context_api_->release();
  }
  // The displays are back, but a record that could not be cleared would make the next apply
  // start from a stale initial state; the caller is told instead of getting Ok.
  if (!persistence_state_->persistState(std::nullopt)) {
    VELKOR_LOG(Error, "Failed to clear persistent state after revert!");
    return RevertSettingsResult::PersistenceClearFailed;
  }
  return RevertSettingsResult::Ok;
}

// The Windows display database holds what Windows saved for the connected displays: no HDR
// state, and none of the library's changes, which never write it. So the recorded modes, HDR
// states and primary display go back on top, for the displays that are active; a display that
// is not connected any more cannot take its own, but the layout around it is only back when it
// is, so one of the initial topology that is missing fails the revert.
RevertSettingsResult SettingsManager::restoreRecordOverDatabase(const PersistedDisplayState& record) {
  RevertSettingsResult code{RevertSettingsResult::Ok};
  const auto failed{[&](RevertSettingsResult step, const char* what, const DeviceIdSet& left) {
    if (left.empty()) {
      return;
    }
    win_utils::logNotRestored(what, left);
    if (code == RevertSettingsResult::Ok) {
      code = step;
    }
  }};

  const auto connected{win_utils::gatherAvailableDeviceIds(dd_api_->enumAvailableDevices(DeviceInfoDetail::Basic))};
  DeviceIdSet gone;
  for (const auto& id : win_utils::topologyToDeviceIdSet(record.initial.topology)) {
    if (connected.count(id) == 0) {
      gone.insert(id);
    }
  }
  if (!gone.empty()) {
    failed(RevertSettingsResult::TopologyRevertFailed, "topology", gone);
  } else if (!dd_api_->isSameTopology(dd_api_->getCurrentTopology(), record.initial.topology)) {
    VELKOR_LOG(Info, "Reverting topology to initial:\n" << toJson(record.initial.topology, kLogIndent));
    failed(RevertSettingsResult::TopologyRevertFailed, "topology",
           win_utils::restoreTopology(*dd_api_, record.initial.topology, {}, settle_));
  }

  const auto active{win_utils::topologyToDeviceIdSet(dd_api_->getCurrentTopology())};
  const auto of_active{[&](const auto& recorded, const char* what) {
    std::remove_cv_t<std::remove_reference_t<decltype(recorded)>> kept;
    for (const auto& entry : recorded) {
      if (active.count(entry.first) > 0) {
        kept.insert(entry);
      } else if (connected.count(entry.first) == 0) {
        VELKOR_LOG(Warning,
                   "Dropping recorded " << what << " of display " << entry.first << " because it is not connected.");
      }
    }
    return kept;
  }};

  const auto& modified{record.modified};
  if (!modified.original_primary_device.empty()) {
    VELKOR_LOG(Info, "Restoring original primary device: " << toJson(modified.original_primary_device, kLogIndent));
    failed(RevertSettingsResult::PrimaryDeviceRevertFailed, "primary display",
           win_utils::restorePrimary(*dd_api_, modified.original_primary_device, active, settle_));
  }
  if (const auto modes{of_active(modified.original_modes, "display mode")}; !modes.empty()) {
    VELKOR_LOG(Info, "Restoring original display modes.");
    failed(RevertSettingsResult::DisplayModesRevertFailed, "display modes",
           win_utils::restoreModes(*dd_api_, withClonePartners(*dd_api_, modes), settle_));
  }
  if (const auto states{of_active(modified.original_hdr_states, "HDR state")}; !states.empty()) {
    VELKOR_LOG(Info, "Restoring original HDR states.");
    failed(RevertSettingsResult::HdrStatesRevertFailed, "HDR states",
           win_utils::restoreHdrStates(*dd_api_, states, settle_));
  }
  if (code != RevertSettingsResult::Ok) {
    VELKOR_LOG(Error, "Failed to restore the recorded settings over the Windows database (code: "
                          << static_cast<int>(code) << "); the record is kept.");
  }
  return code;
}

RevertSettingsResult SettingsManager::revertCachedChanges(const ActiveTopology& current_topology) {
  if (!persistence_state_->getState()) {
    return RevertSettingsResult::Ok;
  }
  // A copy: clearing the record below replaces what getState refers to.
  const PersistedDisplayState state{*persistence_state_->getState()};

  const auto restore_modes{[&](const DeviceDisplayModeMap& modes) {
    if (modes.empty()) {
      return true;
    }
    VELKOR_LOG(Info, "Restoring original display modes.");
    if (!dd_api_->setDisplayModesTemporarily(withClonePartners(*dd_api_, modes))) {
      VELKOR_LOG(Error, "Failed to restore original display modes!");
      return false;
    }
    return true;
  }};
  const auto restore_hdr_states{[&](const HdrStateMap& states) {
    if (states.empty()) {
      return true;
    }
    VELKOR_LOG(Info, "Restoring original HDR states.");
    if (!dd_api_->setHdrStates(states)) {
      VELKOR_LOG(Error, "Failed to restore original HDR states!");
      return false;
    }
    return true;
  }};

  const auto& modified{state.modified};
  auto staying_modes{modified.original_modes};
  auto staying_hdr_states{modified.original_hdr_states};
  if (!dd_api_->isSameTopology(current_topology, state.initial.topology)) {
    // A display that an apply added leaves with the initial topology, and afterwards its
    // settings can no longer be set: Windows would bring it back next time with what the apply
    // gave it. Its own settings go back first, while it is still active.
    const auto initial_ids{win_utils::topologyToDeviceIdSet(state.initial.topology)};
    const auto leaving{[&](auto& staying) {
      std::remove_reference_t<decltype(staying)> left;
      for (auto entry{staying.begin()}; entry != staying.end();) {
        if (initial_ids.count(entry->first) == 0) {
          left.insert(*entry);
          entry = staying.erase(entry);
        } else {
          ++entry;
        }
      }
      return left;
    }};
    if (!restore_hdr_states(leaving(staying_hdr_states))) {
      return RevertSettingsResult::HdrStatesRevertFailed;
    }
    if (!restore_modes(leaving(staying_modes))) {
      return RevertSettingsResult::DisplayModesRevertFailed;
    }

    VELKOR_LOG(Info, "Reverting topology to initial:\n" << toJson(state.initial.topology, kLogIndent));
    if (!dd_api_->setTopology(state.initial.topology)) {
      VELKOR_LOG(Error, "Failed switching topology back to initial!");
      return RevertSettingsResult::TopologyRevertFailed;
    }
  }

  if (!modified.original_primary_device.empty()) {
    VELKOR_LOG(Info, "Restoring original primary device: " << toJson(modified.original_primary_device, kLogIndent));
    if (!dd_api_->setAsPrimary(modified.original_primary_device)) {
      VELKOR_LOG(Error, "Failed to restore original primary device!");
      return RevertSettingsResult::PrimaryDeviceRevertFailed;
    }
  }
  if (!restore_modes(staying_modes)) {
    return RevertSettingsResult::DisplayModesRevertFailed;
  }
  if (!restore_hdr_states(staying_hdr_states)) {
    return RevertSettingsResult::HdrStatesRevertFailed;
  }

  if (!persistence_state_->persistState(std::nullopt)) {
    VELKOR_LOG(Error, "Failed to clear persistent state after revert!");
    return RevertSettingsResult::PersistenceClearFailed;
  }
  return RevertSettingsResult::Ok;
}

bool SettingsManager::resetPersistence() {
  VELKOR_LOG(Info, "Trying to reset persistent display device settings.");
  if (!persistence_state_->getState()) {
    return true;
  }
  if (!persistence_state_->persistState(std::nullopt)) {
    VELKOR_LOG(Error, "Failed to clear persistence!");
    return false;
  }
  if (audio_context_api_->isCaptured()) {
    audio_context_api_->release();
  }
  return true;
}

}  // namespace velkor
