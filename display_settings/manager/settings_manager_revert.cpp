// Revert and reset of the settings manager: undo what earlier applies recorded, falling back to
// the Windows display database, or forget the record without touching the displays.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

namespace velkor {

namespace {

constexpr unsigned kLogIndent{2};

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

  if (!dd_api_->isSameTopology(current_topology, state.initial.topology)) {
    VELKOR_LOG(Info, "Reverting topology to initial:\n" << toJson(state.initial.topology, kLogIndent));
    if (!dd_api_->setTopology(state.initial.topology)) {
      VELKOR_LOG(Error, "Failed switching topology back to initial!");
      return RevertSettingsResult::TopologyRevertFailed;
    }
  }

  const auto& modified{state.modified};
  if (!modified.original_primary_device.empty()) {
    VELKOR_LOG(Info, "Restoring original primary device: " << toJson(modified.original_primary_device, kLogIndent));
    if (!dd_api_->setAsPrimary(modified.original_primary_device)) {
      VELKOR_LOG(Error, "Failed to restore original primary device!");
      return RevertSettingsResult::PrimaryDeviceRevertFailed;
    }
  }

  if (!modified.original_modes.empty()) {
    VELKOR_LOG(Info, "Restoring original display modes.");
    if (!dd_api_->setDisplayModesTemporarily(modified.original_modes)) {
      VELKOR_LOG(Error, "Failed to restore original display modes!");
      return RevertSettingsResult::DisplayModesRevertFailed;
    }
  }

  if (!modified.original_hdr_states.empty()) {
    VELKOR_LOG(Info, "Restoring original HDR states.");
    if (!dd_api_->setHdrStates(modified.original_hdr_states)) {
      VELKOR_LOG(Error, "Failed to restore original HDR states!");
      return RevertSettingsResult::HdrStatesRevertFailed;
    }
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
