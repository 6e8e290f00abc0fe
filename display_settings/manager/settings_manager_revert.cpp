// Revert and reset of the settings manager: undo what earlier applies recorded, falling back to
// the Windows display database, or forget the record without touching the displays.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/manager/settings_planning.h"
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

  if (!dd_api_->restoreFromWindowsDatabase()) {
    VELKOR_LOG(Error, "Failed to restore monitor settings from Windows database!");
    return RevertSettingsResult::TopologyRevertFailed;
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
