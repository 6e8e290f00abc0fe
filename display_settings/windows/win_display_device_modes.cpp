/*
 * Reads and changes the resolution and refresh rate of active displays. The persistent and the
 * temporary setter both require modes for every duplicated display, then share one routine that
 * resolves the request, applies it and confirms it by reading back. They differ in what follows a
 * failure: the persistent setter takes a snapshot beforehand and writes it back, the temporary one
 * leaves the displays as they are. The direct setter skips all of this and only applies.
 */
#include "display_settings/types/logger.h"
#include "display_settings/windows/active_source_mode.h"
#include "display_settings/windows/display_modes.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {

namespace {

// Saving to the database matters here because the failed attempt was persistent and may have
// stored its modes there. Without SDC_ALLOW_CHANGES, Windows may not adjust the restored
// configuration.
constexpr UINT32 kRestoreSavedConfigToDatabase =
    SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_SAVE_TO_DATABASE | SDC_VIRTUAL_MODE_AWARE;

// Map keys are unique, so the set has exactly as many ids as there are modes; the duplicate checks
// compare against that size.
DeviceIdSet keysOf(const DeviceDisplayModeMap& modes) {
  DeviceIdSet ids;
  for (const auto& entry : modes) {
    ids.insert(entry.first);
  }
  return ids;
}

// NotAttempted and Failed are kept apart because only Failed can leave altered displays behind and
// so calls for a rollback.
enum class ModeChange { Unchanged, Applied, NotAttempted, Failed };

// Resolves the requested modes against the current ones and applies them relaxed first, then
// strictly; an attempt counts only when reading the modes back gives what was resolved.
ModeChange resolveAndApplyModes(WinApiLayerInterface& api, const WinDisplayDeviceInterface& device,
                                const DeviceDisplayModeMap& modes, const DeviceIdSet& device_ids, bool temporary,
                                bool log_strict_retry) {
  const auto current_modes = device.getCurrentDisplayModes(device_ids);
  if (current_modes.empty()) {
    return ModeChange::NotAttempted;
  }
  const auto resolution = win_utils::resolveDisplayModes(api, modes, device_ids, current_modes);
  if (!resolution) {
    return ModeChange::NotAttempted;
  }
  // Nothing is applied when the resolved modes match the current ones.
  if (!resolution->changed) {
    return ModeChange::Unchanged;
  }
  const auto tryApply = [&](bool strict) {
    if (!win_utils::applyDisplayModes(api, resolution->modes, strict, temporary)) {
      return false;
    }
    const auto reread = device.getCurrentDisplayModes(device_ids);
    // Success of the apply call is not enough. An empty map means the displays could not be read,
    // which counts as a failed attempt.
    return !reread.empty() && win_utils::fuzzyEqualModeMaps(reread, resolution->modes);
  };
  if (tryApply(false)) {
    return ModeChange::Applied;
  }
  if (log_strict_retry) {
    VELKOR_LOG(Info, "Failed to apply resolved display modes with relaxed strategy; retrying strictly.");
  }
  // The strict attempt starts from whatever the relaxed one left behind and uses the same resolved
  // modes; nothing is restored in between.
  return tryApply(true) ? ModeChange::Applied : ModeChange::Failed;
}

}  // namespace

// All modes come from one query and thus describe the same moment. The first id that fails
// discards the entries already collected, so a returned map is either complete or empty.
DeviceDisplayModeMap WinDisplayDevice::getCurrentDisplayModes(const DeviceIdSet& device_ids) const {
  if (device_ids.empty()) {
    VELKOR_LOG(Error, "Device id set is empty!");
    return {};
  }
  const auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return {};
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  DeviceDisplayModeMap current_modes;
  for (const auto& device_id : device_ids) {
    if (device_id.empty()) {
      VELKOR_LOG(Error, "Device id is empty!");
      return {};
    }
    const auto active = win_utils::findActiveSource(identities, device_id, display_data->paths, display_data->modes);
    if (!active) {
      return {};
    }
    const auto& rate = active->path->targetInfo.refreshRate;
    // The size belongs to the source and the rate to the target. The rate is passed on as
    // reported, including a zero denominator, which enumeration would replace.
    current_modes[device_id] = DisplayMode{Resolution{active->source_mode->width, active->source_mode->height},
                                           Rational{rate.Numerator, rate.Denominator}};
  }
  return current_modes;
}

bool WinDisplayDevice::setDisplayModes(const DeviceDisplayModeMap& modes) {
  if (modes.empty()) {
    VELKOR_LOG(Error, "Modes map is empty!");
    return false;
  }
  const auto device_ids = keysOf(modes);
  const auto all_device_ids = win_utils::collectDuplicatedDevices(*w_api_, device_ids);
  if (all_device_ids.empty()) {
    VELKOR_LOG(Warning, "Failed to get all duplicated devices!");
    return false;
  }
  // Duplicated displays share a source, so changing one affects the other. If A and B mirror each
  // other and only A is given, 2 ids stand against 1 and the request is refused.
  if (all_device_ids.size() != device_ids.size()) {
    VELKOR_LOG(Error, "Not all modes for duplicate displays were provided!");
    return false;
  }

  // Must be taken before anything is applied, since it is the rollback target. All paths are
  // saved, not just the active ones, and without a snapshot no change is tried.
  const auto saved = w_api_->queryDisplayConfig(QueryType::All);
  if (!saved) {
    return false;
  }
  switch (resolveAndApplyModes(*w_api_, *this, modes, device_ids, false, true)) {
    case ModeChange::Unchanged:
    case ModeChange::Applied:
      return true;
    case ModeChange::NotAttempted:
      return false;
    case ModeChange::Failed:
      break;
  }

  // The outcome is ignored because the method returns false either way, so false does not prove
  // that the old modes are back.
  static_cast<void>(w_api_->setDisplayConfig(saved->paths, saved->modes, kRestoreSavedConfigToDatabase));
  VELKOR_LOG(Error, "Failed to set display mode(-s) completely!");
  return false;
}

bool WinDisplayDevice::setDisplayModesTemporarily(const DeviceDisplayModeMap& modes) {
  if (modes.empty()) {
    VELKOR_LOG(Error, "Modes map is empty!");
    return false;
  }
  const auto device_ids = keysOf(modes);
  const auto all_device_ids = win_utils::collectDuplicatedDevices(*w_api_, device_ids);
  if (all_device_ids.empty() || all_device_ids.size() != device_ids.size()) {
    VELKOR_LOG(Error, "Failed to get all duplicated devices for temporary apply!");
    return false;
  }

  // Nothing is restored here: the callers (the manager's guards, the service's restore) own
  // the undo.
  const auto change = resolveAndApplyModes(*w_api_, *this, modes, device_ids, true, false);
  // Both kinds of failure become false, so a caller that gets false must assume the displays may
  // have changed.
  return change == ModeChange::Unchanged || change == ModeChange::Applied;
}

bool WinDisplayDevice::setDisplayModesDirect(const DeviceDisplayModeMap& modes) {
  if (modes.empty()) {
    VELKOR_LOG(Error, "Modes map is empty!");
    return false;
  }
  // The strict attempt runs only if the relaxed one fails. True means that an apply call
  // succeeded, not that the modes were confirmed.
  return win_utils::applyDisplayModes(*w_api_, modes, false, false) ||
         win_utils::applyDisplayModes(*w_api_, modes, true, false);
}

}  // namespace velkor
