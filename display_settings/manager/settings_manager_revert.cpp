// Revert and reset of the settings manager: undo what earlier applies recorded, falling back to
// the Windows display database, or forget the record without touching the displays.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/manager/settings_planning.h"
#include "display_settings/manager/settings_restore.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>

namespace velkor {

namespace {

constexpr unsigned kLogIndent{2};

// The modes to restore with those of the displays that now show a desktop of one of them:
// the record holds only the displays of the topology the apply left, but a mode is set for
// every clone of a desktop or for none. A partner gets the mode it had before the first apply
// when that is known, else it keeps its current one.
DeviceDisplayModeMap withClonePartners(const WinDisplayDeviceInterface& device, DeviceDisplayModeMap modes,
                                       const DeviceDisplayModeMap& known_before) {
  const auto topology{device.getCurrentTopology()};
  DeviceIdSet partners;
  for (const auto& entry : modes) {
    for (const auto& mate : win_utils::gatherGroupMates(topology, entry.first)) {
      if (modes.count(mate) == 0) {
        partners.insert(mate);
      }
    }
  }
  for (auto partner{partners.begin()}; partner != partners.end();) {
    if (const auto found{known_before.find(*partner)}; found != known_before.end()) {
      modes.insert(*found);
      partner = partners.erase(partner);
    } else {
      ++partner;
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

  // A display that Windows turns on again from a fresh path takes, where neither its active path
  // nor the display database tells it, how it was turned when the record's first Apply found it.
  // Kept first, as the revert's own reads of a display keep only what is not known yet. A record
  // read back from the store holds none of it (its format has no place for it): such a revert
  // reads Windows alone.
  std::optional<ScopedOrientationMemory> orientations_before;
  if (before_first_change_) {
    orientations_before.emplace();
    for (const auto& [id, turned] : before_first_change_->orientations) {
      orientation_memory::keep(id, turned);
    }
  }

  const auto current_topology{dd_api_->getCurrentTopology()};
  if (!dd_api_->isTopologyValid(current_topology)) {
    VELKOR_LOG(Error, "Topology prior to revert is invalid:\n" << toJson(current_topology, kLogIndent));
    return RevertSettingsResult::InvalidTopology;
  }

  const auto& cached_state{persistence_state_->getState()};
  if (cached_state && cached_state->modified.hasRecordedChanges()) {
    const auto code{revertCachedChanges()};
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
    if (const auto code{restoreRecord(*record)}; code != RevertSettingsResult::Ok) {
      VELKOR_LOG(Error, "Failed to restore the recorded settings over the Windows database (code: "
                            << static_cast<int>(code) << "); the record is kept.");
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
  before_first_change_.reset();
  return RevertSettingsResult::Ok;
}

// The Windows display database holds what Windows saved for the connected displays: no HDR
// state, and none of the library's changes, which never write it. So after a restore from it the
// recorded settings go back on top, as they go back without it, by the same steps in the same
// order. A display that is not connected any more cannot take its own settings, and the layout
// around it is only back when it is: the displays present go back to the initial topology without
// it, and the revert fails for it, keeping the record for when it returns.
RevertSettingsResult SettingsManager::restoreRecord(const PersistedDisplayState& record) {
  RevertSettingsResult code{RevertSettingsResult::Ok};
  const auto failed{[&](RevertSettingsResult step, const char* what, const char* message, const DeviceIdSet& left) {
    if (left.empty()) {
      return;
    }
    VELKOR_LOG(Error, message);
    win_utils::logNotRestored(what, left);
    if (code == RevertSettingsResult::Ok) {
      code = step;
    }
  }};
  const auto& initial{record.initial};
  const auto& modified{record.modified};
  const auto connected{win_utils::gatherAvailableDeviceIds(dd_api_->enumAvailableDevices(DeviceInfoDetail::Basic))};
  const auto of{[&](const auto& recorded, const DeviceIdSet& ids, const char* what) {
    std::remove_cv_t<std::remove_reference_t<decltype(recorded)>> kept;
    for (const auto& entry : recorded) {
      if (ids.count(entry.first) > 0) {
        kept.insert(entry);
      } else if (connected.count(entry.first) == 0) {
        VELKOR_LOG(Warning,
                   "Dropping recorded " << what << " of display " << entry.first << " because it is not connected.");
      }
    }
    return kept;
  }};
  const auto restore_modes{[&](const DeviceDisplayModeMap& modes) {
    if (!modes.empty()) {
      VELKOR_LOG(Info, "Restoring original display modes.");
      failed(RevertSettingsResult::DisplayModesRevertFailed, "display modes",
             "Failed to restore original display modes!",
             win_utils::restoreModes(
                 *dd_api_,
                 withClonePartners(*dd_api_, modes,
                                   before_first_change_ ? before_first_change_->modes : DeviceDisplayModeMap{}),
                 settle_));
    }
  }};
  const auto restore_hdr_states{[&](const HdrStateMap& states) {
    if (!states.empty()) {
      VELKOR_LOG(Info, "Restoring original HDR states.");
      failed(RevertSettingsResult::HdrStatesRevertFailed, "HDR states", "Failed to restore original HDR states!",
             win_utils::restoreHdrStates(*dd_api_, states, settle_));
    }
  }};

  // A display on now that was not connected when the first apply looked, and that neither the
  // initial topology nor the applied one holds, came on by itself (a television waking): the
  // revert leaves it on. Without the first apply's own list (a record read back from the store)
  // every display the record does not name counts as one.
  const auto current{dd_api_->getCurrentTopology()};
  auto recorded_ids{win_utils::topologyToDeviceIdSet(initial.topology)};
  const auto applied_ids{win_utils::topologyToDeviceIdSet(modified.topology)};
  recorded_ids.insert(applied_ids.begin(), applied_ids.end());
  if (before_first_change_) {
    recorded_ids.insert(before_first_change_->connected.begin(), before_first_change_->connected.end());
  }
  const auto wanted{win_utils::withDisplaysThatCameOnByThemselves(initial.topology, current, recorded_ids)};
  if (!dd_api_->isSameTopology(current, wanted)) {
    // A display that an apply added leaves with the initial topology, and afterwards its settings
    // can no longer be set: Windows would bring it back next time with what the apply gave it.
    // Its own settings go back first, while it is still active.
    const auto wanted_ids{win_utils::topologyToDeviceIdSet(wanted)};
    DeviceIdSet leaving;
    for (const auto& id : win_utils::topologyToDeviceIdSet(current)) {
      if (wanted_ids.count(id) == 0) {
        leaving.insert(id);
      }
    }
    restore_hdr_states(of(modified.original_hdr_states, leaving, "HDR state"));
    restore_modes(of(modified.original_modes, leaving, "display mode"));
    VELKOR_LOG(Info, "Reverting topology to initial:\n" << toJson(initial.topology, kLogIndent));
    failed(RevertSettingsResult::TopologyRevertFailed, "topology", "Failed switching topology back to initial!",
           win_utils::restoreTopology(*dd_api_, wanted, {}, settle_));
  }

  const auto active{win_utils::topologyToDeviceIdSet(dd_api_->getCurrentTopology())};
  // Without a primary display of its own on the record, the initial one: Windows lays out afresh a
  // topology it keeps no layout of (as the initial one without a display that is gone), and may
  // put another display at the origin.
  auto primary{modified.original_primary_device};
  if (primary.empty() &&
      std::none_of(initial.primary_devices.begin(), initial.primary_devices.end(),
                   [&](const std::string& id) { return active.count(id) > 0 && dd_api_->isPrimary(id); })) {
    const auto present{std::find_if(initial.primary_devices.begin(), initial.primary_devices.end(),
                                    [&](const std::string& id) { return active.count(id) > 0; })};
    if (present != initial.primary_devices.end()) {
      primary = *present;
    }
  }
  if (!primary.empty()) {
    VELKOR_LOG(Info, "Restoring original primary device: " << toJson(primary, kLogIndent));
    failed(RevertSettingsResult::PrimaryDeviceRevertFailed, "primary display",
           "Failed to restore original primary device!", win_utils::restorePrimary(*dd_api_, primary, active, settle_));
  }
  // The modes of the record over those the first apply found: Windows may have given a display
  // another one without the record knowing (a topology laid out afresh, a refresh rate an HDR
  // switch moved).
  auto modes{modified.original_modes};
  if (before_first_change_) {
    const auto initial_ids{win_utils::topologyToDeviceIdSet(initial.topology)};
    for (const auto& entry : before_first_change_->modes) {
      if (initial_ids.count(entry.first) > 0) {
        modes.insert(entry);
      }
    }
  }
  restore_modes(of(modes, active, "display mode"));
  restore_hdr_states(of(modified.original_hdr_states, active, "HDR state"));

  // Without a display of the initial layout the others go back to their places too; where that
  // leaves a gap, Windows moves them, and the topology has failed the revert already.
  if (before_first_change_) {
    const auto now_active{win_utils::topologyToDeviceIdSet(dd_api_->getCurrentTopology())};
    DisplayOriginMap places;
    for (const auto& entry : before_first_change_->positions) {
      if (now_active.count(entry.first) > 0) {
        places.insert(entry);
      }
    }
    failed(RevertSettingsResult::TopologyRevertFailed, "desktop position",
           "Failed to restore the desktop positions of the initial layout!",
           win_utils::restorePositions(*dd_api_, places, settle_));
  }
  return code;
}

RevertSettingsResult SettingsManager::revertCachedChanges() {
  if (!persistence_state_->getState()) {
    return RevertSettingsResult::Ok;
  }
  // A copy: clearing the record below replaces what getState refers to.
  const PersistedDisplayState state{*persistence_state_->getState()};
  if (const auto code{restoreRecord(state)}; code != RevertSettingsResult::Ok) {
    return code;
  }
  if (!persistence_state_->persistState(std::nullopt)) {
    VELKOR_LOG(Error, "Failed to clear persistent state after revert!");
    return RevertSettingsResult::PersistenceClearFailed;
  }
  before_first_change_.reset();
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
  before_first_change_.reset();
  if (audio_context_api_->isCaptured()) {
    audio_context_api_->release();
  }
  return true;
}

}  // namespace velkor
