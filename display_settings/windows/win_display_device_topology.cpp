#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"
#include "display_settings/windows/orientation_memory.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/topology_utils.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {

namespace {

// Windows looks the requested topology up in its display database.
constexpr UINT32 kTopologyFromDatabase =
    SDC_TOPOLOGY_SUPPLIED | SDC_APPLY | SDC_ALLOW_PATH_ORDER_CHANGES | SDC_VIRTUAL_MODE_AWARE;
constexpr UINT32 kTopologyFromDatabaseValidation =
    (kTopologyFromDatabase & ~static_cast<UINT32>(SDC_APPLY)) | SDC_VALIDATE;
// Windows builds the topology itself from every path, choosing the modes.
constexpr UINT32 kTopologyFromAllPaths =
    SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_ALLOW_CHANGES | SDC_VIRTUAL_MODE_AWARE;
// Unlike the two sets above, this one lets Windows alter neither the modes nor the path order, so
// the saved configuration goes back as it was or the call fails.
constexpr UINT32 kRestoreSavedConfig = SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE;

// What Windows answers a supplied topology it keeps no layout of: the documented
// ERROR_BAD_CONFIGURATION, or on some systems ERROR_GEN_FAILURE or ERROR_INVALID_PARAMETER.
bool meansNotRemembered(LONG code) {
  return code == ERROR_GEN_FAILURE || code == ERROR_BAD_CONFIGURATION || code == ERROR_INVALID_PARAMETER;
}

// Each path of a display that the operation saw on takes the orientation it had then.
void takeRememberedOrientations(std::vector<DISPLAYCONFIG_PATH_INFO>& paths, const PathSourceDataMap& source_data) {
  for (const auto& [device_id, data] : source_data) {
    const auto remembered = orientation_memory::find(device_id);
    if (!remembered) {
      continue;
    }
    for (const auto& entry : data.source_id_to_path_index) {
      if (entry.second >= paths.size()) {
        continue;
      }
      auto& path = paths[entry.second];
      if (win_utils::isPathActive(path)) {
        path.targetInfo.rotation = static_cast<DISPLAYCONFIG_ROTATION>(remembered->rotation);
        path.targetInfo.scaling = static_cast<DISPLAYCONFIG_SCALING>(remembered->scaling);
      }
    }
  }
}

// The paths Windows is to build the topology from keep the rotation and scaling their displays
// have now, or, for a display that is off, what the display database keeps for it, or else what
// it showed when the operation first saw it on. `paths` are those of `current`, in its order.
void keepOrientations(const WinApiLayerInterface& api, std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                      const std::vector<DISPLAYCONFIG_PATH_INFO>& current, const PathSourceDataMap& source_data) {
  takeRememberedOrientations(paths, source_data);
  const auto active_now = [&](const DISPLAYCONFIG_PATH_INFO& path) {
    return std::any_of(current.begin(), current.end(), [&](const DISPLAYCONFIG_PATH_INFO& other) {
      return win_utils::isPathActive(other) && other.targetInfo.id == path.targetInfo.id &&
             win_utils::adapterIdToString(other.targetInfo.adapterId) ==
                 win_utils::adapterIdToString(path.targetInfo.adapterId);
    });
  };
  const bool turned_on = std::any_of(paths.begin(), paths.end(), [&](const DISPLAYCONFIG_PATH_INFO& path) {
    return win_utils::isPathActive(path) && !active_now(path);
  });
  if (turned_on) {
    if (const auto database = api.queryDisplayConfig(QueryType::Database)) {
      win_utils::takeTargetOrientation(paths, database->paths);
    }
  }
  win_utils::takeTargetOrientation(paths, current);
}

// Whether any display is really active, as opposed to the every-display-extended stand-in
// that getCurrentTopology reports when none is.
bool hasActiveDisplay(const WinApiLayerInterface& api) {
  const auto active = api.queryDisplayConfig(QueryType::Active);
  if (!active) {
    return false;
  }
  const win_utils::PathIdentities identities{api, active->paths};
  for (std::size_t index = 0; index < active->paths.size(); ++index) {
    // The same test by which getCurrentTopology skips a path, so both agree on what counts as
    // active; one identified path is enough.
    if (identities.of(index, false)) {
      return true;
    }
  }
  return false;
}

}  // namespace

ActiveTopology WinDisplayDevice::getCurrentTopology() const {
  const auto display_data = w_api_->queryDisplayConfig(QueryType::Active);
  if (!display_data) {
    return {};
  }
  if (display_data->paths.empty()) {
    return win_utils::buildFullExtendedTopology(*this);
  }

  ActiveTopology topology;
  std::map<std::pair<LONG, LONG>, std::size_t> position_to_group;
  const win_utils::PathIdentities identities{*w_api_, display_data->paths};
  for (std::size_t index = 0; index < display_data->paths.size(); ++index) {
    const auto& path = display_data->paths[index];
    const auto identity = identities.of(index, false);
    if (!identity) {
      continue;
    }
    const auto* source_mode =
        win_utils::sourceModeAtIndex(win_utils::sourceIndexOfPath(path, display_data->modes), display_data->modes);
    if (!source_mode) {
      VELKOR_LOG(Error, "Active device does not have a source mode: " << identity->device_id << "!");
      return {};
    }
    orientation_memory::keep(identity->device_id, {static_cast<std::uint32_t>(path.targetInfo.rotation),
                                                   static_cast<std::uint32_t>(path.targetInfo.scaling)});
    const auto position = std::make_pair(source_mode->position.x, source_mode->position.y);
    const auto [group, inserted] = position_to_group.emplace(position, topology.size());
    if (inserted) {
      topology.push_back({identity->device_id});
    } else {
      topology[group->second].push_back(identity->device_id);
    }
  }

  if (topology.empty()) {
    return win_utils::buildFullExtendedTopology(*this);
  }
  return topology;
}

bool WinDisplayDevice::isTopologyValid(const ActiveTopology& topology) const {
  return win_utils::checkTopology(topology);
}

bool WinDisplayDevice::isSameTopology(const ActiveTopology& lhs, const ActiveTopology& rhs) const {
  return win_utils::sameTopology(lhs, rhs);
}

bool WinDisplayDevice::setTopology(const ActiveTopology& new_topology) {
  const WinDisplayDeviceInterface& self = *this;
  if (!self.isTopologyValid(new_topology)) {
    VELKOR_LOG(Error, "Topology input is invalid!");
    return false;
  }

  const auto current_topology = self.getCurrentTopology();
  if (!self.isTopologyValid(current_topology)) {
    VELKOR_LOG(Error, "Failed to get current topology!");
    return false;
  }

  if (self.isSameTopology(current_topology, new_topology)) {
    // With no display active, the current topology is only the stand-in of every display
    // extended: it matches a request without anything being in place.
    if (hasActiveDisplay(*w_api_)) {
      VELKOR_LOG(Debug, "Same topology provided.");
      return true;
    }
    VELKOR_LOG(Debug, "No display is active; applying the requested topology.");
  }

  const auto saved = w_api_->queryDisplayConfig(QueryType::All);
  if (!saved) {
    return false;
  }
  const auto source_data = win_utils::collectPathSourceData(*w_api_, saved->paths);
  if (source_data.empty()) {
    return false;
  }
  const auto paths = win_utils::makePathsForTopology(new_topology, source_data, saved->paths);
  if (paths.empty()) {
    return false;
  }

  // A topology Windows does not remember meets ERROR_BAD_CONFIGURATION: no workable modes for the
  // paths that name none. It is asked first without applying anything: an apply that fails goes
  // through forced mode enumeration and the display-stack recovery, whose topology jog leaves a
  // laptop's panel on alone, before it comes back with the same answer. Asking Windows to build
  // the topology from every path is the way out, as for the general failure that other systems
  // answer to it.
  auto result = w_api_->setDisplayConfig(paths, {}, kTopologyFromDatabaseValidation);
  if (result == ERROR_SUCCESS) {
    result = w_api_->setDisplayConfig(paths, {}, kTopologyFromDatabase);
  }
  if (meansNotRemembered(result)) {
    const bool gen_failure = result != ERROR_INVALID_PARAMETER;
    if (gen_failure) {
      VELKOR_LOG(Warning, w_api_->getErrorString(result)
                              << " failed to change topology using the topology from Windows DB! Asking "
                                 "Windows to create the topology.");
    } else {
      VELKOR_LOG(Warning, w_api_->getErrorString(result)
                              << " failed to change topology configuration; retrying with supplied config "
                                 "and relaxed changes.");
    }
    auto full_paths = win_utils::makeFullPathsForTopology(new_topology, source_data, saved->paths);
    if (full_paths.empty()) {
      return false;
    }
    keepOrientations(*w_api_, full_paths, saved->paths, source_data);
    result = w_api_->setDisplayConfig(full_paths, {}, kTopologyFromAllPaths);
    if (result != ERROR_SUCCESS) {
      VELKOR_LOG(Error, w_api_->getErrorString(result)
                            << (gen_failure ? " failed to create new topology configuration!"
                                            : " failed to create new topology configuration with supplied "
                                              "config!"));
      return false;
    }
  } else if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, w_api_->getErrorString(result) << " failed to change topology configuration!");
    return false;
  }

  const auto updated_topology = self.getCurrentTopology();
  if (!self.isTopologyValid(updated_topology)) {
    VELKOR_LOG(Error, "Failed to get updated topology!");
    static_cast<void>(w_api_->setDisplayConfig(saved->paths, saved->modes, kRestoreSavedConfig));
    return false;
  }
  if (!self.isSameTopology(new_topology, updated_topology)) {
    VELKOR_LOG(Warning,
               "Requested topology differs from applied topology; proceeding with OS-selected "
               "topology.\n"
                   << "  - requested: " << toJson(new_topology, compactJsonIndent) << "\n"
                   << "  - applied:   " << toJson(updated_topology, compactJsonIndent));
  }
  return true;
}

}  // namespace velkor
