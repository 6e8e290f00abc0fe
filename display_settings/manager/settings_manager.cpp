#include "display_settings/manager/settings_manager.h"

#include "display_settings/manager/scope_exit.h"
#include "display_settings/manager/settings_guards.h"
#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"
#include "display_settings/windows/device_id_cache.h"
#include "display_settings/windows/display_modes_compare.h"
#include "display_settings/windows/orientation_memory.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>

namespace velkor {

namespace {

constexpr unsigned kLogIndent{2};

// A double that has no 32-bit fraction over 10000 would make the conversion undefined; such a
// request is refused before anything is changed.
bool hasUsableRefreshRate(const SingleDisplayConfiguration& config) {
  // A request without a refresh rate passes, as there is nothing to convert.
  return !config.refresh_rate || win_utils::toRefreshRateFraction(*config.refresh_rate).has_value();
}

}  // namespace

SettingsManager::SettingsManager(std::shared_ptr<WinDisplayDeviceInterface> display_device,
                                 std::shared_ptr<AudioContextInterface> audio_context,
                                 std::unique_ptr<PersistentState> persistent_state, WorkaroundSettings workarounds,
                                 win_utils::Sleeper settle)
    : dd_api_(std::move(display_device)),
      audio_context_api_(std::move(audio_context)),
      persistence_state_(std::move(persistent_state)),
      workarounds_(std::move(workarounds)),
      settle_(settle ? std::move(settle) : win_utils::Sleeper{win_utils::sleepWholeDelay}) {
  if (!dd_api_) {
    throw std::logic_error("Nullptr provided for WinDisplayDeviceInterface in SettingsManager!");
  }
  if (!audio_context_api_) {
    audio_context_api_ = std::make_shared<NoopAudioContext>();
  }
  if (!persistence_state_) {
    throw std::logic_error("Nullptr provided for PersistentState in SettingsManager!");
  }
  VELKOR_LOG(Info, "Provided workaround settings for SettingsManager:\n" << toJson(workarounds_, kLogIndent));
}

EnumeratedDeviceList SettingsManager::enumAvailableDevices() {
  return dd_api_->enumAvailableDevices(DeviceInfoDetail::Extended);
}

std::string SettingsManager::getDisplayName(const std::string& device_id) { return dd_api_->getDisplayName(device_id); }

ApplySettingsResult SettingsManager::applySettings(const SingleDisplayConfiguration& config) {
  // Every step and undo reads the displays afresh; each display's id is computed once for all
  // of them, and forgotten when the apply ends. How each display was turned at the first read
  // stays for an undo that Windows makes build a display's path afresh.
  const ScopedDeviceIdCache device_ids;
  const ScopedOrientationMemory orientations_before;
  const bool api_access{dd_api_->isApiAccessAvailable()};
  VELKOR_LOG(Info,
             "Trying to apply display device settings. API is available: " << toJson(api_access, compactJsonIndent));
  if (!api_access) {
    return ApplySettingsResult::ApiUnavailable;
  }

  VELKOR_LOG(Info, "Using the following configuration:\n" << toJson(config, kLogIndent));
  if (!hasUsableRefreshRate(config)) {
    VELKOR_LOG(Error, "Requested refresh rate "
                          << std::get<double>(*config.refresh_rate)
                          << " cannot be applied: it must be a finite number of hertz from 0 up to, but not "
                             "including, 429496.72955!");
    return ApplySettingsResult::DisplayModesFailed;
  }

  const auto topology_before_changes{dd_api_->getCurrentTopology()};
  if (!dd_api_->isTopologyValid(topology_before_changes)) {
    VELKOR_LOG(Error, "Retrieved current topology is invalid:\n" << toJson(topology_before_changes, kLogIndent));
    return ApplySettingsResult::TopologyFailed;
  }
  VELKOR_LOG(Info, "Active topology before any changes:\n" << toJson(topology_before_changes, kLogIndent));

  bool release_context{false};
  bool system_settings_touched{false};
  const bool first_record{!persistence_state_->getState()};

  TopologyUndo topology_undo;
  bool undoing{false};
  // The displays connected now that the Apply's first reads did not see.
  const auto newcomers{[&]() {
    DeviceIdSet came;
    if (topology_undo.connected_at_start.empty()) {
      return came;
    }
    for (const auto& device : dd_api_->enumAvailableDevices(DeviceInfoDetail::Basic)) {
      if (topology_undo.connected_at_start.count(device.device_id) == 0) {
        came.insert(device.device_id);
      }
    }
    return came;
  }};
  // A display of the topology before that is off now was turned off by one of the Apply's
  // changes (a set made while it was gone for a moment).
  const auto lost_a_display{[&]() {
    const auto active_now{win_utils::topologyToDeviceIdSet(dd_api_->getCurrentTopology())};
    const auto before_ids{win_utils::topologyToDeviceIdSet(topology_before_changes)};
    return std::any_of(before_ids.begin(), before_ids.end(),
                       [&](const std::string& id) { return active_now.count(id) == 0; });
  }};

  // Guards run in reverse order of declaration: step undos (latest first), then the topology,
  // then the HDR blank workaround. Each runs once, on any exit while armed, exceptions included.
  ScopeExit blank_guard{[&]() {
    if (!system_settings_touched) {
      return;
    }
    const bool switched{win_utils::applyHdrBlankWorkaround(*dd_api_, workarounds_.hdr_blank_delay, settle_)};
    // The workaround changes displays too: a failed Apply leaves no display off that it found on,
    // and none in another mode or place where a switch of it was refused (a display that takes
    // its highest refresh rate with HDR and dropped off as it was switched keeps that rate).
    if (!undoing || topology_undo.read_disagrees) {
      return;
    }
    if (lost_a_display()) {
      if (!restoreTopologyBefore(topology_before_changes, topology_undo)) {
        VELKOR_LOG(Error, "Failed to revert back to topology in the topology guard!");
      }
    } else if (!switched) {
      restoreModesAndPlacesBefore(topology_undo);
    }
  }};
  ScopeExit topology_guard{[&, topology_before_changes, captured_before = audio_context_api_->isCaptured()]() {
    undoing = true;
    // The undo puts back what the Apply changed: a topology it did not change is left as it is
    // now (a display that came back by itself meanwhile stays on), unless the Apply turned a
    // display of it off, and a topology read that another read contradicts is not put back (a
    // read that missed a display would turn it off).
    if (!topology_undo.read_disagrees &&
        (topology_undo.topology_changed || (system_settings_touched && lost_a_display()))) {
      if (!restoreTopologyBefore(topology_before_changes, topology_undo)) {
        VELKOR_LOG(Error, "Failed to revert back to topology in the topology guard!");
        if (release_context) {
          audio_context_api_->release();
        }
      }
    } else if (!topology_undo.read_disagrees && system_settings_touched) {
      // The steps' own undos put back the primary display and the modes they changed; a refresh
      // rate an HDR switch moved, and where Windows moved the desktops around a display whose size
      // changed and changed back, are put back here.
      restoreModesAndPlacesBefore(topology_undo);
    }
    // What a display that came back during the Apply showed before it is not known: it is left as
    // it is and named.
    if (const auto came{newcomers()}; !came.empty()) {
      win_utils::logNotRestored("display settings", came);
    }
    // A context captured during this apply does not outlive a failed apply.
    if (!captured_before && audio_context_api_->isCaptured()) {
      audio_context_api_->release();
    }
  }};

  auto topology_result{
      applyTopologyStep(config, topology_before_changes, release_context, system_settings_touched, topology_undo)};
  if (!topology_result) {
    return ApplySettingsResult::TopologyFailed;
  }
  auto& [new_state, device_to_configure, additional_devices] = *topology_result;

  const auto do_nothing{[]() {}};
  GuardFn primary_guard_fn{do_nothing};
  GuardFn modes_guard_fn{do_nothing};
  GuardFn hdr_guard_fn{do_nothing};
  ScopeExit primary_guard{[&]() { primary_guard_fn(); }};
  ScopeExit modes_guard{[&]() { modes_guard_fn(); }};
  ScopeExit hdr_guard{[&]() { hdr_guard_fn(); }};

  if (!applyPrimaryDeviceStep(config, device_to_configure, primary_guard_fn, new_state, system_settings_touched)) {
    return ApplySettingsResult::PrimaryDeviceFailed;
  }
  if (!applyDisplayModesStep(config, device_to_configure, additional_devices, topology_undo.modes, modes_guard_fn,
                             new_state, system_settings_touched)) {
    return ApplySettingsResult::DisplayModesFailed;
  }
  if (!applyHdrStatesStep(config, device_to_configure, additional_devices, hdr_guard_fn, new_state,
                          system_settings_touched)) {
    return ApplySettingsResult::HdrStatesFailed;
  }
  // A display back during the Apply that was not there at its first reads: the plan and the
  // record leave it out, and a revert could not tell what it showed. The Apply is undone instead.
  if (const auto came{newcomers()}; !came.empty()) {
    VELKOR_LOG(Error, "Displays came back while the configuration was applied: " << toJson(came, compactJsonIndent));
    return ApplySettingsResult::TopologyFailed;
  }

  if (release_context) {
    audio_context_api_->release();
  }
  hdr_guard.disarm();
  modes_guard.disarm();
  primary_guard.disarm();
  topology_guard.disarm();

  // From here on nothing can be undone: a failed store leaves the new settings in place.
  if (!persistence_state_->persistState(new_state)) {
    VELKOR_LOG(Error, "Failed to persist display device state after apply!");
    return ApplySettingsResult::PersistenceFailed;
  }
  if (first_record) {
    std::map<std::string, PathOrientation> orientations;
    for (const auto& id : win_utils::topologyToDeviceIdSet(topology_before_changes)) {
      if (const auto turned{orientation_memory::find(id)}) {
        orientations.emplace(id, *turned);
      }
    }
    before_first_change_ = BeforeFirstChange{topology_undo.positions, topology_undo.connected_at_start,
                                             topology_undo.modes, std::move(orientations)};
  }
  return ApplySettingsResult::Ok;
}

bool SettingsManager::restoreTopologyBefore(const ActiveTopology& topology, const TopologyUndo& undo) {
  // A display that was not there when the Apply started and is on now came on by itself (a
  // television waking as the stream starts): the Apply did not turn it on, so its undo does not
  // turn it off.
  auto known{undo.connected_at_start};
  const auto wanted_ids{win_utils::topologyToDeviceIdSet(topology)};
  known.insert(wanted_ids.begin(), wanted_ids.end());
  const auto wanted{win_utils::withDisplaysThatCameOnByThemselves(topology, dd_api_->getCurrentTopology(), known)};
  auto left{win_utils::restoreTopology(*dd_api_, wanted, undo.turned_on, settle_)};
  // One that came back while the topology was set and is off now may have been turned off by the
  // set; how it came back is not known, so it is named.
  const auto active_now{win_utils::topologyToDeviceIdSet(dd_api_->getCurrentTopology())};
  for (const auto& id : undo.back_during_the_change) {
    if (active_now.count(id) == 0) {
      left.insert(id);
    }
  }
  restoreModesAndPlacesBefore(undo);
  if (!left.empty()) {
    win_utils::logNotRestored("topology", left);
  }
  return left.empty();
}

void SettingsManager::restoreModesAndPlacesBefore(const TopologyUndo& undo) {
  // A display turned back on comes with the mode Windows gives it; the places of all of them
  // come from the database, or afresh when it had none.
  const auto active{win_utils::topologyToDeviceIdSet(dd_api_->getCurrentTopology())};
  DeviceDisplayModeMap modes;
  DeviceIdSet ids;
  for (const auto& entry : undo.modes) {
    if (active.count(entry.first) > 0) {
      modes.insert(entry);
      ids.insert(entry.first);
    }
  }
  const auto now{ids.empty() ? DeviceDisplayModeMap{} : dd_api_->getCurrentDisplayModes(ids)};
  if (!win_utils::fuzzyEqualModeMaps(now, modes)) {
    if (const auto changed{win_utils::restoreModes(*dd_api_, modes, settle_)}; !changed.empty()) {
      win_utils::logNotRestored("display modes", changed);
    }
  }
  if (const auto misplaced{win_utils::restorePositions(*dd_api_, undo.positions, settle_)}; !misplaced.empty()) {
    win_utils::logNotRestored("desktop position", misplaced);
  }
}

}  // namespace velkor
