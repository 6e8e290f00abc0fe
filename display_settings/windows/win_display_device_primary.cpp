/*
 * Moves displays on the desktop, chooses the primary one, restores the configuration Windows has
 * stored, and reads or switches HDR. The position operations share one path: query the active
 * configuration, find the source mode behind a device id, edit it in the local copy and hand the
 * whole copy back in a single call, so an early return leaves the desktop untouched. HDR is
 * switched display by display instead, so setHdrStates records what it changed and undoes it on
 * failure.
 */
#include <map>
#include <set>

#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"
#include "display_settings/windows/active_source_mode.h"
#include "display_settings/windows/display_modes.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {

namespace {

// Windows takes the configuration from its own database here, which is why the caller passes empty
// path and mode lists.
constexpr UINT32 kRestoreFromDatabase = SDC_APPLY | SDC_USE_DATABASE_CURRENT;
// Windows may adjust the neighbours of a moved display.
constexpr UINT32 kMoveOrigin = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE;
// Every display keeps its place relative to the new primary, exactly as computed.
constexpr UINT32 kSetPrimary = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;

}  // namespace

bool WinDisplayDevice::restoreFromWindowsDatabase() {
  const auto result = w_api_->setDisplayConfig({}, {}, kRestoreFromDatabase);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, w_api_->getErrorString(result) << " failed to restore monitor settings from database!");
    return false;
  }
  return true;
}

// Rewrites the position of one source mode and passes every other path and mode back as queried.
// Clones that share this source mode move with it. The resulting layout is not read back, so true
// means the change was accepted, not that each neighbour kept its place.
bool WinDisplayDevice::moveDisplayToOrigin(const std::string& device_id, const Point& origin) {
  if (device_id.empty()) {
    VELKOR_LOG(Error, "Display id is empty; cannot move display.");
    return false;
  }
  auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return false;
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  const auto* path = win_utils::findActivePathOfDevice(identities, device_id, display_data->paths);
  if (!path) {
    VELKOR_LOG(Error, "Failed to find path for device " << device_id << "!");
    return false;
  }
  const auto source_index = win_utils::sourceIndexOfPath(*path, display_data->modes);
  if (!source_index) {
    VELKOR_LOG(Error, "Device " << device_id << " is missing a source mode!");
    return false;
  }
  auto* source_mode = win_utils::sourceModeAtIndex(source_index, display_data->modes);
  if (!source_mode) {
    VELKOR_LOG(Error, "Source mode lookup failed for device " << device_id << "!");
    return false;
  }
  // The pointer leads into display_data->modes, so this edit is what the apply call below sends.
  source_mode->position.x = origin.x;
  source_mode->position.y = origin.y;

  const auto result = w_api_->setDisplayConfig(display_data->paths, display_data->modes, kMoveOrigin);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, w_api_->getErrorString(result) << " failed to move device " << device_id << " to new origin!");
    return false;
  }
  return true;
}

// Checks and edits are interleaved in one loop over the local copy. A device that fails halfway
// through therefore discards the edits made before it, and the single apply call is reached only
// when every origin has been placed.
bool WinDisplayDevice::moveDisplaysToOrigins(const DisplayOriginMap& origins) {
  if (origins.empty()) {
    VELKOR_LOG(Error, "Origins map is empty!");
    return false;
  }
  auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return false;
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  // The device that placed each source, for clones given two origins.
  std::map<std::uint32_t, std::string> placed_by;
  for (const auto& [device_id, origin] : origins) {
    const auto* path = win_utils::findActivePathOfDevice(identities, device_id, display_data->paths);
    if (!path) {
      VELKOR_LOG(Error, "Failed to find path for device " << device_id << "!");
      return false;
    }
    const auto source_index = win_utils::sourceIndexOfPath(*path, display_data->modes);
    auto* source_mode = win_utils::sourceModeAtIndex(source_index, display_data->modes);
    if (!source_index || !source_mode) {
      VELKOR_LOG(Error, "Device " << device_id << " is missing a source mode!");
      return false;
    }
    // If the source already has a placer, emplace leaves the map alone and returns the earlier
    // entry. With A and B both on source 3, A at (0,0) and B at (1920,0) are refused, while two
    // equal origins pass and write the same position twice. The lookup by placer cannot throw,
    // since each placer is a key of origins.
    const auto [placer, first] = placed_by.emplace(*source_index, device_id);
    if (!first && !(origins.at(placer->second) == origin)) {
      VELKOR_LOG(Error, "Devices " << placer->second << " and " << device_id
                                   << " show one desktop and cannot be given two origins!");
      return false;
    }
    source_mode->position.x = origin.x;
    source_mode->position.y = origin.y;
  }

  const auto result = w_api_->setDisplayConfig(display_data->paths, display_data->modes, kMoveOrigin);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, w_api_->getErrorString(result) << " failed to move devices to their new origins!");
    return false;
  }
  return true;
}

// False also covers an empty id, a failed query and an inactive device, so it does not prove that
// another display is primary.
bool WinDisplayDevice::isPrimary(const std::string& device_id) const {
  if (device_id.empty()) {
    VELKOR_LOG(Error, "Device id is empty!");
    return false;
  }
  const auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return false;
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  const auto* path = win_utils::findActivePathOfDevice(identities, device_id, display_data->paths);
  if (!path) {
    VELKOR_LOG(Error, "Failed to find active device for " << device_id << "!");
    return false;
  }
  const auto* source_mode = win_utils::activeSourceModeOfPath(device_id, *path, display_data->modes);
  return source_mode && win_utils::isOriginSourceMode(*source_mode);
}

// Windows treats the display at the desktop origin as primary, so the whole desktop is shifted
// until the chosen device lies there. With A at (0,0) and B at (1920,0), making B primary
// subtracts (1920,0) from both: B lands on (0,0) and A on (-1920,0).
bool WinDisplayDevice::setAsPrimary(const std::string& device_id) {
  if (device_id.empty()) {
    VELKOR_LOG(Error, "Device id is empty!");
    return false;
  }
  auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return false;
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  const auto active = win_utils::findActiveSource(identities, device_id, display_data->paths, display_data->modes);
  if (!active) {
    return false;
  }
  const auto* source_mode = active->source_mode;
  // Nothing is applied in this case, which spares the displays a needless reconfiguration.
  if (win_utils::isOriginSourceMode(*source_mode)) {
    VELKOR_LOG(Debug, "Device " << device_id << " is already a primary device.");
    return true;
  }

  // Copied before the modes are shifted: the pointer's target moves along with the others.
  const POINTL shift = source_mode->position;
  std::set<std::uint32_t> shifted_indices;
  for (std::size_t path_index = 0; path_index < display_data->paths.size(); ++path_index) {
    const auto& other_path = display_data->paths[path_index];
    const auto& other_id = identities.deviceIdOf(path_index);
    const auto index = win_utils::sourceIndexOfPath(other_path, display_data->modes);
    auto* other_mode = win_utils::sourceModeAtIndex(index, display_data->modes);
    // One active path without a source mode stops the operation, because shifting only the others
    // would break the relative layout.
    if (!index || !other_mode) {
      VELKOR_LOG(Error, "Active device does not have a source mode: " << other_id << "!");
      return false;
    }
    // Clones refer to the same source mode, which must be shifted once. A cloned pair at x = 1920
    // would otherwise go to 0 and then to -1920.
    if (!shifted_indices.insert(*index).second) {
      VELKOR_LOG(Debug, "Device " << other_id
                                  << " shares the same mode index as a previous device. Device is "
                                     "duplicated. Skipping.");
      continue;
    }
    // Wrapping arithmetic: positions far apart must not overflow a signed 32-bit subtraction.
    other_mode->position.x =
        static_cast<LONG>(static_cast<std::uint32_t>(other_mode->position.x) - static_cast<std::uint32_t>(shift.x));
    // For example, 0 minus 1080 wraps to 4294966216, which the cast back to LONG turns into -1080.
    other_mode->position.y =
        static_cast<LONG>(static_cast<std::uint32_t>(other_mode->position.y) - static_cast<std::uint32_t>(shift.y));
  }

  const auto result = w_api_->setDisplayConfig(display_data->paths, display_data->modes, kSetPrimary);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, w_api_->getErrorString(result) << " failed to set primary mode for " << device_id << "!");
    return false;
  }
  return true;
}

HdrStateMap WinDisplayDevice::getCurrentHdrStates(const DeviceIdSet& device_ids) const {
  if (device_ids.empty()) {
    VELKOR_LOG(Error, "Device id set is empty!");
    return {};
  }
  const auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return {};
  }
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  HdrStateMap states;
  for (const auto& device_id : device_ids) {
    const auto* path = win_utils::findActivePathOfDevice(identities, device_id, display_data->paths);
    if (!path) {
      VELKOR_LOG(Error, "Failed to find device for " << device_id << "!");
      // States already collected are dropped, so a caller never takes a partial map for a complete
      // one.
      return {};
    }
    // An empty state is stored as it is: a display without readable HDR does not fail the whole
    // call.
    states[device_id] = w_api_->getHdrState(*path);
  }
  return states;
}

// Reads the modes, switches each wanted display, then checks that the modes survived. If either
// step fails, the displays already switched get their former state back and the modes are checked
// once more; the result is then false even when that undo works.
bool WinDisplayDevice::setHdrStates(const HdrStateMap& states) {
  if (states.empty()) {
    VELKOR_LOG(Error, "States map is empty!");
    return false;
  }
  std::map<std::string, HdrState> wanted;
  for (const auto& [device_id, state] : states) {
    if (state) {
      wanted.emplace(device_id, *state);
    }
  }
  // With no state to set there is nothing to do, and success is reported without querying Windows.
  if (wanted.empty()) {
    return true;
  }
  const auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return false;
  }

  // This snapshot of the active paths serves both the switching and the undo; it is not refreshed
  // in between.
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  // Some displays take their highest refresh rate when HDR is switched: the modes of the displays
  // switched, with their clones, are read before and put back after. A read that fails for a
  // moment (a display's driver busy) is made once more; without one, whether the rate moved
  // cannot be told, and without the modes before nothing is switched at all.
  DeviceIdSet switched;
  for (const auto& entry : wanted) {
    switched.insert(entry.first);
  }
  auto with_clones = win_utils::collectDuplicatedDevices(*w_api_, switched);
  if (with_clones.empty()) {
    with_clones = win_utils::collectDuplicatedDevices(*w_api_, switched);
  }
  // An empty map means the read failed, since getCurrentDisplayModes returns nothing when any one
  // id cannot be read. Without a clone set the result stays empty on every call.
  const auto read_modes = [&]() {
    if (with_clones.empty()) {
      return DeviceDisplayModeMap{};
    }
    auto modes = getCurrentDisplayModes(with_clones);
    return modes.empty() ? getCurrentDisplayModes(with_clones) : modes;
  };
  const auto modes_before = read_modes();
  const auto keep_modes = [&]() {
    // No modes from before means applyAll refused to switch anything, so there is nothing to put
    // back.
    if (modes_before.empty()) {
      return true;
    }
    const auto now = read_modes();
    if (now.empty()) {
      VELKOR_LOG(Error, "Failed to read the display modes back after switching HDR!");
      return false;
    }
    if (win_utils::fuzzyEqualModeMaps(now, modes_before)) {
      return true;
    }
    VELKOR_LOG(Info, "Switching HDR changed the display modes; putting back:\n" << toJson(modes_before, 2U));
    // The temporary variant keeps this correction out of the Windows display database.
    if (setDisplayModesTemporarily(modes_before)) {
      return true;
    }
    VELKOR_LOG(Error, "Failed to put back the display modes that switching HDR changed!");
    return false;
  };

  // The state each display had before its successful switch, which is what the undo restores.
  std::map<std::string, HdrState> changed;
  const auto applyAll = [&]() {
    for (const auto& [device_id, state] : wanted) {
      const auto* path = win_utils::findActivePathOfDevice(identities, device_id, display_data->paths);
      if (!path) {
        VELKOR_LOG(Error, "Failed to find device for " << device_id << "!");
        return false;
      }
      // Read before switching for two reasons: an empty answer rules the display out, and the
      // value is needed for the undo. It is not compared with the wanted state, so a display
      // already in that state is still sent the request.
      const auto current = w_api_->getHdrState(*path);
      if (!current) {
        VELKOR_LOG(Error, "HDR state cannot be changed for " << device_id << "!");
        return false;
      }
      // Tested only after the display's own checks, so a missing path or unreadable HDR state is
      // reported first.
      if (modes_before.empty()) {
        VELKOR_LOG(Error, "Failed to read the display modes before switching HDR!");
        return false;
      }
      if (!w_api_->setHdrState(*path, state)) {
        return false;
      }
      changed.emplace(device_id, *current);
    }
    return true;
  };
  // The modes are checked here only when every switch succeeded; after a failed one, that check
  // waits until the undo is done.
  if (applyAll() && keep_modes()) {
    return true;
  }

  // Unlike applyAll, the undo goes on past a display it cannot handle, so the remaining ones still
  // get their state back. If A and B were switched and C failed, A and B are restored here.
  for (const auto& [device_id, previous] : changed) {
    const auto* path = win_utils::findActivePathOfDevice(identities, device_id, display_data->paths);
    if (!path) {
      VELKOR_LOG(Error, "Failed to find device for " << device_id << "!");
      continue;
    }
    if (!w_api_->getHdrState(*path)) {
      VELKOR_LOG(Error, "HDR state cannot be changed for " << device_id << "!");
      continue;
    }
    static_cast<void>(w_api_->setHdrState(*path, previous));
  }
  // Switching HDR back can move the refresh rate as well, so the modes are compared after the
  // undo. The outcome is ignored because the call has failed either way.
  static_cast<void>(keep_modes());
  return false;
}

}  // namespace velkor
