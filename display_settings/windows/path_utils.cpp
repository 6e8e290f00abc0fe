/*
 * Turns the raw path list of a display query into per-display source data, and that data plus a
 * topology into a path list for Windows to apply. collectPathSourceData records, for each device
 * id, which sources can drive it and at which list position; choosePaths then picks one position
 * per requested display, and the two make functions copy and mark those paths. Positions are plain
 * indices, so the list must not be reordered or filtered between these steps.
 * takeTargetOrientation can then carry rotation and scaling over from paths that were active. The
 * remaining helpers read and write single fields or look up a path or a mode.
 */
#include "display_settings/windows/path_utils.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "display_settings/types/logger.h"

namespace velkor::win_utils {

namespace {

constexpr std::uint32_t kNoIndex = 0xFFFF;
// Both 16-bit halves absent at once, for a mode-index word that is written whole.
constexpr std::uint32_t kNoIndexWord = 0xFFFFFFFF;

// Cuts the value to 16 bits: 2 stays 2, 0x10002 also becomes 2, and 0xFFFF cannot be told from an
// absent value.
std::uint32_t indexHalf(const std::optional<std::uint32_t>& value) { return value ? (*value & 0xFFFF) : kNoIndex; }

bool sameAdapter(const LUID& lhs, const LUID& rhs) {
  return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart;
}

// path_index is a position in the all-paths list; clone_group is the position of the display's
// group in the topology, so displays to be cloned carry equal numbers.
struct ChosenPath {
  std::size_t path_index;
  std::uint32_t clone_group;
};

// The path each display of the topology is to use. Every group (one desktop position) takes a
// source of its own on each adapter it touches; displays of one group on one adapter are
// clones and share that group's source.
std::optional<std::vector<ChosenPath>> choosePaths(const ActiveTopology& topology, const PathSourceDataMap& source_data,
                                                   const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths) {
  // Lives across all groups, so that no two groups get the same source on one adapter, while
  // group_sources below starts empty for each group. With {A, B} and {C} on one adapter, A may
  // take source 0, B must then use source 0 as well, and C has to take another.
  std::map<std::string, std::set<std::uint32_t>> used_sources;
  std::vector<ChosenPath> chosen;
  for (std::size_t group_index = 0; group_index < topology.size(); ++group_index) {
    std::map<std::string, std::uint32_t> group_sources;
    for (const auto& device_id : topology[group_index]) {
      const auto data = source_data.find(device_id);
      if (data == source_data.end()) {
        VELKOR_LOG(Warning, "Device " << device_id << " does not exist in the available path source data!");
        return std::nullopt;
      }
      const auto& source_map = data->second.source_id_to_path_index;
      const std::string adapter = adapterIdToString(data->second.adapter_id);

      std::size_t path_index = 0;
      const auto group_source = group_sources.find(adapter);
      if (group_source != group_sources.end()) {
        // A clone has no choice of its own: it needs a path from the source the group's first
        // display on this adapter took. There is no second attempt with another source, so the
        // whole topology fails if that path is missing.
        const auto path = source_map.find(group_source->second);
        if (path == source_map.end()) {
          VELKOR_LOG(Error, "Device " << device_id << " does not have a path with a source id " << group_source->second
                                      << "!");
          return std::nullopt;
        }
        path_index = path->second;
      } else {
        auto& adapter_used = used_sources[adapter];
        std::optional<std::pair<std::uint32_t, std::size_t>> free_source;
        for (const auto& [source_id, index] : source_map) {
          // The free source with the lowest list position wins, not the one with the lowest id:
          // with source 0 at position 7 and source 1 at position 3, source 1 is taken.
          // collectPathSourceData accepts an active path only as a display's first entry, so a
          // display that is on keeps its present source unless an earlier group has taken it.
          if (adapter_used.count(source_id) == 0 && (!free_source || index < free_source->second)) {
            free_source = std::make_pair(source_id, index);
          }
        }
        if (!free_source) {
          VELKOR_LOG(Error, "Device " << device_id
                                      << " cannot be enabled as the adapter has no more free source ids "
                                         "(GPU limitation)!");
          return std::nullopt;
        }
        adapter_used.insert(free_source->first);
        group_sources[adapter] = free_source->first;
        path_index = free_source->second;
      }

      // Catches source data that was built from a longer list than the one given here; a list of
      // the same length in another order would pass unnoticed.
      if (path_index >= all_paths.size()) {
        VELKOR_LOG(Error, "Selected path index " << path_index << " is out of range! List size: " << all_paths.size());
        return std::nullopt;
      }
      chosen.push_back({path_index, static_cast<std::uint32_t>(group_index)});
    }
  }
  // An empty topology ends here with an empty list rather than none, which is why the callers
  // check for that case themselves.
  return chosen;
}

}  // namespace

bool isTargetAvailable(const DISPLAYCONFIG_PATH_INFO& path) { return path.targetInfo.targetAvailable == 1; }

bool isPathActive(const DISPLAYCONFIG_PATH_INFO& path) { return (path.flags & DISPLAYCONFIG_PATH_ACTIVE) != 0; }

void setPathActive(DISPLAYCONFIG_PATH_INFO& path) { path.flags |= DISPLAYCONFIG_PATH_ACTIVE; }

void setPathInactive(DISPLAYCONFIG_PATH_INFO& path) { path.flags &= ~static_cast<UINT32>(DISPLAYCONFIG_PATH_ACTIVE); }

bool isOriginSourceMode(const DISPLAYCONFIG_SOURCE_MODE& mode) { return mode.position.x == 0 && mode.position.y == 0; }

void setSourceModeIndex(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& index) {
  path.sourceInfo.sourceModeInfoIdx = indexHalf(index);
}

void setTargetModeIndex(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& index) {
  path.targetInfo.targetModeInfoIdx = indexHalf(index);
}

void setDesktopModeIndex(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& index) {
  path.targetInfo.desktopModeInfoIdx = indexHalf(index);
}

void setCloneGroupId(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& id) {
  path.sourceInfo.cloneGroupId = indexHalf(id);
}

// The colon keeps the parts apart: without it, (1, 23) and (12, 3) would both read 123.
std::string adapterIdToString(const LUID& id) { return std::to_string(id.HighPart) + ":" + std::to_string(id.LowPart); }

std::optional<PathDeviceIdentity> getPathDeviceIdentity(const WinApiLayerInterface& api,
                                                        const DISPLAYCONFIG_PATH_INFO& path, bool allow_inactive) {
  // PathIdentities refers to its list instead of copying it, so the one-path list is a local that
  // outlives the call.
  const std::vector<DISPLAYCONFIG_PATH_INFO> one{path};
  return PathIdentities{api, one}.of(0, allow_inactive);
}

const DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const WinApiLayerInterface& api, const std::string& device_id,
                                                      const std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  // The temporary identities are gone after this line, but the pointer leads into the caller's
  // vector and stays good until that vector reallocates.
  return findActivePathOfDevice(PathIdentities{api, paths}, device_id, paths);
}

DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const WinApiLayerInterface& api, const std::string& device_id,
                                                std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  return findActivePathOfDevice(PathIdentities{api, paths}, device_id, paths);
}

const DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const PathIdentities& identities, const std::string& device_id,
                                                      const std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  const auto index = identities.activePathOf(device_id);
  // The index was found in the list the identities were built over, so `paths` has to be that list
  // or a copy in the same order.
  return index ? &paths[*index] : nullptr;
}

DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const PathIdentities& identities, const std::string& device_id,
                                                std::vector<DISPLAYCONFIG_PATH_INFO>& paths) {
  const auto index = identities.activePathOf(device_id);
  return index ? &paths[*index] : nullptr;
}

std::optional<std::uint32_t> sourceIndexOfPath(const DISPLAYCONFIG_PATH_INFO& path,
                                               const std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  const std::uint32_t index = path.sourceInfo.sourceModeInfoIdx;
  // Tested before the range, so that a path without a source mode gives none quietly, and only an
  // index that leads nowhere is logged.
  if (index == kNoIndex) {
    return std::nullopt;
  }
  if (index < modes.size()) {
    return index;
  }
  VELKOR_LOG(Error, "Source index " << index << " is out of range " << modes.size());
  return std::nullopt;
}

const DISPLAYCONFIG_SOURCE_MODE* sourceModeAtIndex(const std::optional<std::uint32_t>& index,
                                                   const std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  if (!index) {
    return nullptr;
  }
  if (*index >= modes.size()) {
    VELKOR_LOG(Error, "Source index " << *index << " is out of range " << modes.size());
    return nullptr;
  }
  const auto& mode = modes[*index];
  // A mode entry holds a union, and infoType tells which member is filled; without this test a
  // target mode's bytes would be read as a position and size.
  if (mode.infoType != DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
    VELKOR_LOG(Error, "Mode at index " << *index << " is not source mode!");
    return nullptr;
  }
  return &mode.sourceMode;
}

DISPLAYCONFIG_SOURCE_MODE* sourceModeAtIndex(const std::optional<std::uint32_t>& index,
                                             std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  // The const reference selects the const overload, as passing `modes` itself would make this
  // function call itself without end. Casting const away is allowed because the caller's vector is
  // not const.
  const auto& const_modes = modes;
  return const_cast<DISPLAYCONFIG_SOURCE_MODE*>(sourceModeAtIndex(index, const_modes));
}

PathSourceDataMap collectPathSourceData(const WinApiLayerInterface& api,
                                        const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths) {
  return collectPathSourceData(PathIdentities{api, all_paths}, all_paths);
}

// Goes through the list once, in order. For example, active A from source 0 at position 0, A from
// source 1 at position 1 and B from source 0 at position 2 give A {0: 0, 1: 1} with active source
// 0, and B {0: 2} with none. Any contradiction drops everything gathered so far.
PathSourceDataMap collectPathSourceData(const PathIdentities& identities,
                                        const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths) {
  PathSourceDataMap result;
  std::map<std::string, std::string> device_path_to_id;
  // Targets whose active path had no identity. A source name read that fails for a moment leaves
  // only that path without one: the display would pass for an inactive one whose other paths
  // are free, and a topology built from them would move it to another source, where Windows
  // turns it on afresh (unrotated, in a mode of its choosing).
  std::set<std::tuple<DWORD, LONG, UINT32>> unread_active_targets;
  const auto target_of = [](const DISPLAYCONFIG_PATH_INFO& path) {
    return std::make_tuple(path.targetInfo.adapterId.LowPart, path.targetInfo.adapterId.HighPart, path.targetInfo.id);
  };
  for (std::size_t index = 0; index < all_paths.size(); ++index) {
    const auto& path = all_paths[index];
    const auto identity = identities.of(index, true);
    if (!identity) {
      // An active path without a monitor is left out here, as its missing identity is no failed
      // read.
      if (isPathActive(path) && isTargetAvailable(path)) {
        unread_active_targets.insert(target_of(path));
      }
      continue;
    }
    const auto& [device_path, device_id] = *identity;
    if (unread_active_targets.count(target_of(path)) > 0) {
      VELKOR_LOG(Error, "Device path " << device_path << " is active, but its active path could not be read!");
      return {};
    }

    const auto known_path = device_path_to_id.find(device_path);
    // Together the two branches keep device paths and device ids one to one: a known device path
    // must bring the same id again, and a new one must bring an id that no other has. Otherwise
    // two monitors would be merged into one entry of the result.
    if (known_path != device_path_to_id.end()) {
      if (known_path->second != device_id) {
        VELKOR_LOG(Error,
                   "Duplicate display device id found: " << device_id << " (device path: " << device_path << ")");
        return {};
      }
    } else {
      for (const auto& [other_path, other_id] : device_path_to_id) {
        if (other_id == device_id) {
          VELKOR_LOG(Error, "Device id " << device_id << " is shared between 2 different paths: " << other_path
                                         << " and " << device_path);
          return {};
        }
      }
      device_path_to_id.emplace(device_path, device_id);
    }

    const auto entry = result.find(device_id);
    if (entry != result.end()) {
      auto& data = entry->second;
      // An entry has room for one adapter id, and source ids mean something only within their
      // adapter, so paths from two adapters cannot share a map.
      if (!sameAdapter(path.sourceInfo.adapterId, data.adapter_id)) {
        VELKOR_LOG(Error, "Device path " << device_path << " has different adapters!");
        return {};
      }
      // active_source_id is set only when the entry is created, and choosePaths relies on the
      // active path having the lowest position, so a later active path would break both.
      if (isPathActive(path)) {
        VELKOR_LOG(Error, "Device path " << device_path << " is active, but not the first entry in the list!");
        return {};
      }
      // emplace refuses a source id that is already there, so neither of the two positions is
      // silently lost.
      if (!data.source_id_to_path_index.emplace(path.sourceInfo.id, index).second) {
        VELKOR_LOG(Error, "Device path " << device_path << " has duplicate source ids!");
        return {};
      }
    } else {
      PathSourceData data;
      data.source_id_to_path_index.emplace(path.sourceInfo.id, index);
      data.adapter_id = path.sourceInfo.adapterId;
      if (isPathActive(path)) {
        data.active_source_id = path.sourceInfo.id;
      }
      result.emplace(device_id, std::move(data));
    }
    VELKOR_LOG(Verbose, "Device " << device_id << " (active: " << (isPathActive(path) ? 1 : 0) << ") at index " << index
                                  << " added to the source data list.");
  }

  if (result.empty()) {
    VELKOR_LOG(Warning, "Failed to collect path source data or none was available!");
  }
  return result;
}

std::vector<DISPLAYCONFIG_PATH_INFO> makePathsForTopology(const ActiveTopology& topology,
                                                          const PathSourceDataMap& source_data,
                                                          const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths) {
  const auto chosen = choosePaths(topology, source_data, all_paths);
  if (!chosen) {
    return {};
  }
  std::vector<DISPLAYCONFIG_PATH_INFO> paths;
  paths.reserve(chosen->size());
  for (const auto& [path_index, clone_group] : *chosen) {
    DISPLAYCONFIG_PATH_INFO path = all_paths[path_index];
    setPathActive(path);
    setCloneGroupId(path, clone_group);
    // Only the source-mode half is cleared, since the other half of that word holds the clone
    // group just written. The target word has nothing to keep and is overwritten whole.
    setSourceModeIndex(path, std::nullopt);
    path.targetInfo.modeInfoIdx = kNoIndexWord;
    paths.push_back(path);
  }
  if (paths.empty()) {
    VELKOR_LOG(Error, "Failed to make paths for new topology!");
  }
  return paths;
}

std::vector<DISPLAYCONFIG_PATH_INFO> makeFullPathsForTopology(const ActiveTopology& topology,
                                                              const PathSourceDataMap& source_data,
                                                              const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths) {
  std::vector<DISPLAYCONFIG_PATH_INFO> paths = all_paths;
  for (auto& path : paths) {
    setPathInactive(path);
    // Writing the whole word also wipes the clone group, so this has to come before
    // setCloneGroupId below. A chosen path of group 1 ends with clone group 1 and its source-mode
    // half still at 0xFFFF.
    path.sourceInfo.modeInfoIdx = kNoIndexWord;
    path.targetInfo.modeInfoIdx = kNoIndexWord;
  }
  const auto chosen = choosePaths(topology, source_data, all_paths);
  if (!chosen) {
    return {};
  }
  bool any_active = false;
  for (const auto& [path_index, clone_group] : *chosen) {
    setPathActive(paths[path_index]);
    setCloneGroupId(paths[path_index], clone_group);
    any_active = true;
  }
  // Without this check an empty topology would return a list with every path inactive, which is
  // not empty and would pass for success.
  if (!any_active) {
    VELKOR_LOG(Error, "Failed to make full paths for new topology!");
    return {};
  }
  return paths;
}

void takeTargetOrientation(std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                           const std::vector<DISPLAYCONFIG_PATH_INFO>& from) {
  for (auto& path : paths) {
    if (!isPathActive(path)) {
      continue;
    }
    const auto source = std::find_if(from.begin(), from.end(), [&](const DISPLAYCONFIG_PATH_INFO& other) {
      // Target ids are unique only within an adapter, so both have to match. The source is not
      // compared, because a display may have been moved to another one. Inactive paths of `from`
      // are passed over, as they would bring no usable rotation.
      return isPathActive(other) && other.targetInfo.id == path.targetInfo.id &&
             sameAdapter(other.targetInfo.adapterId, path.targetInfo.adapterId);
    });
    if (source != from.end()) {
      path.targetInfo.rotation = source->targetInfo.rotation;
      path.targetInfo.scaling = source->targetInfo.scaling;
    }
  }
}

}  // namespace velkor::win_utils
