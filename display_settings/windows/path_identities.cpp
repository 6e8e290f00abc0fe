/*
 * Finds out which display each path of a list leads to, asking the layer only when an answer is
 * first needed. The answers are remembered in mutable members, so the const lookups write shared
 * state and concurrent callers need a lock of their own. Target answers are found by adapter and
 * target id, so paths to one monitor share them, while names go by path index.
 */
#include "display_settings/windows/path_identities.h"

#include "display_settings/windows/device_id_cache.h"

namespace velkor::win_utils {

PathIdentities::PathIdentities(const WinApiLayerInterface& api, const std::vector<DISPLAYCONFIG_PATH_INFO>& paths)
    : api_(api), paths_(paths), display_names_(paths.size()) {}

PathIdentities::Target& PathIdentities::targetOf(std::size_t index) const {
  const auto& path = paths_.at(index);
  const TargetKey key{path.targetInfo.adapterId.LowPart, path.targetInfo.adapterId.HighPart, path.targetInfo.id};
  auto found = targets_.find(key);
  if (found == targets_.end()) {
    // The reference handed out stays valid as more targets are added, because std::map does not
    // move its nodes.
    found = targets_.emplace(key, Target{api_.getMonitorDevicePath(path), std::nullopt}).first;
  }
  return found->second;
}

const std::string& PathIdentities::devicePathOf(std::size_t index) const { return targetOf(index).device_path; }

const std::string& PathIdentities::deviceIdOf(std::size_t index) const {
  auto& target = targetOf(index);
  if (!target.device_id) {
    target.device_id = device_id_cache::find(target.device_path);
  }
  if (!target.device_id) {
    target.device_id = api_.getDeviceId(paths_[index]);
    // An empty id is remembered in the target too, so this object does not ask the layer for it
    // again.
    device_id_cache::keep(target.device_path, *target.device_id);
  }
  return *target.device_id;
}

const std::string& PathIdentities::displayNameOf(std::size_t index) const {
  // The slots are counted at construction, so an index past that count throws here.
  auto& name = display_names_.at(index);
  if (!name) {
    name = api_.getDisplayName(paths_[index]);
  }
  return *name;
}

std::optional<PathDeviceIdentity> PathIdentities::of(std::size_t index, bool allow_inactive) const {
  const auto& path = paths_.at(index);
  const bool available = path.targetInfo.targetAvailable == 1;
  const bool active = (path.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0;
  if (!available || (!allow_inactive && !active)) {
    return std::nullopt;
  }
  // The calls stop at the first empty answer, in the order device path, device id, name.
  const auto& device_path = targetOf(index).device_path;
  if (device_path.empty()) {
    return std::nullopt;
  }
  const auto& device_id = deviceIdOf(index);
  if (device_id.empty()) {
    return std::nullopt;
  }
  // A path whose source has no GDI name cannot be addressed by the display settings calls.
  if (displayNameOf(index).empty()) {
    return std::nullopt;
  }
  return PathDeviceIdentity{device_path, device_id};
}

std::optional<std::size_t> PathIdentities::activePathOf(const std::string& device_id) const {
  if (device_id.empty()) {
    return std::nullopt;
  }
  for (std::size_t index = 0; index < paths_.size(); ++index) {
    // Inactive paths are turned down before any call to the layer.
    const auto identity = of(index, false);
    if (identity && identity->device_id == device_id) {
      return index;
    }
  }
  return std::nullopt;
}

}  // namespace velkor::win_utils
