#pragma once

// Free functions over the raw display configuration that queryDisplayConfig returns: which
// display a path leads to, where its source mode is, from which sources each display can be
// driven, and the path lists that realise a requested topology. Paths are read and written in
// the virtual-mode-aware layout, where each mode-index word holds two 16-bit halves.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "display_settings/types/display_types.h"
#include "display_settings/windows/path_identities.h"
#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor {

// What one display can be connected to, gathered from the list of all paths.
struct PathSourceData {
  // Source id -> position of that source's path to this display in the all-paths list.
  std::map<std::uint32_t, std::size_t> source_id_to_path_index;
  LUID adapter_id{};
  std::optional<std::uint32_t> active_source_id;
};

// Ordered by byte-wise ascending device id.
using PathSourceDataMap = std::map<std::string, PathSourceData>;

namespace win_utils {

[[nodiscard]] bool isTargetAvailable(const DISPLAYCONFIG_PATH_INFO& path);
[[nodiscard]] bool isPathActive(const DISPLAYCONFIG_PATH_INFO& path);
void setPathActive(DISPLAYCONFIG_PATH_INFO& path);
void setPathInactive(DISPLAYCONFIG_PATH_INFO& path);
// The source of the primary display sits at (0, 0).
[[nodiscard]] bool isOriginSourceMode(const DISPLAYCONFIG_SOURCE_MODE& mode);

// Each writes the low 16 bits of the value, or 0xFFFF (no index) when absent, and leaves the
// other half of the word alone.
void setSourceModeIndex(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& index);
void setTargetModeIndex(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& index);
void setDesktopModeIndex(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& index);
void setCloneGroupId(DISPLAYCONFIG_PATH_INFO& path, const std::optional<std::uint32_t>& id);

// Two LUIDs give the same text exactly when both parts are equal.
[[nodiscard]] std::string adapterIdToString(const LUID& id);

[[nodiscard]] std::optional<PathDeviceIdentity> getPathDeviceIdentity(const WinApiLayerInterface& api,
                                                                      const DISPLAYCONFIG_PATH_INFO& path,
                                                                      bool allow_inactive);

// The first active path leading to the display, or null. The forms over the identities of a
// query answer look the paths of that answer up without asking the layer again.
[[nodiscard]] const DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const WinApiLayerInterface& api,
                                                                    const std::string& device_id,
                                                                    const std::vector<DISPLAYCONFIG_PATH_INFO>& paths);
[[nodiscard]] DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const WinApiLayerInterface& api,
                                                              const std::string& device_id,
                                                              std::vector<DISPLAYCONFIG_PATH_INFO>& paths);
[[nodiscard]] const DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const PathIdentities& identities,
                                                                    const std::string& device_id,
                                                                    const std::vector<DISPLAYCONFIG_PATH_INFO>& paths);
[[nodiscard]] DISPLAYCONFIG_PATH_INFO* findActivePathOfDevice(const PathIdentities& identities,
                                                              const std::string& device_id,
                                                              std::vector<DISPLAYCONFIG_PATH_INFO>& paths);

[[nodiscard]] std::optional<std::uint32_t> sourceIndexOfPath(const DISPLAYCONFIG_PATH_INFO& path,
                                                             const std::vector<DISPLAYCONFIG_MODE_INFO>& modes);
[[nodiscard]] const DISPLAYCONFIG_SOURCE_MODE* sourceModeAtIndex(const std::optional<std::uint32_t>& index,
                                                                 const std::vector<DISPLAYCONFIG_MODE_INFO>& modes);
[[nodiscard]] DISPLAYCONFIG_SOURCE_MODE* sourceModeAtIndex(const std::optional<std::uint32_t>& index,
                                                           std::vector<DISPLAYCONFIG_MODE_INFO>& modes);

// Empty means failure. `all_paths` is the unchanged path list of one query of all paths. A
// display whose active path had no identity while its inactive ones had one fails the whole
// list: the read is not to be trusted.
[[nodiscard]] PathSourceDataMap collectPathSourceData(const WinApiLayerInterface& api,
                                                      const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths);
// The same over the identities of those paths.
[[nodiscard]] PathSourceDataMap collectPathSourceData(const PathIdentities& identities,
                                                      const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths);

// Only the chosen paths, each active, with its clone group and no mode index; empty on failure.
// Must be given the very path list the source data was built from.
[[nodiscard]] std::vector<DISPLAYCONFIG_PATH_INFO> makePathsForTopology(
    const ActiveTopology& topology, const PathSourceDataMap& source_data,
    const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths);

// Every path of the list, all inactive and without mode indices except the chosen ones, which
// are active and carry their clone group; empty on failure.
[[nodiscard]] std::vector<DISPLAYCONFIG_PATH_INFO> makeFullPathsForTopology(
    const ActiveTopology& topology, const PathSourceDataMap& source_data,
    const std::vector<DISPLAYCONFIG_PATH_INFO>& all_paths);

// Each active path of `paths` takes the rotation and scaling of the first active path of `from`
// that leads to the same target; the others keep theirs. A path Windows is to build without modes
// shows its display as the path says: one taken from another source, or from an inactive path
// (which reports no rotation), would turn a portrait monitor landscape.
void takeTargetOrientation(std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                           const std::vector<DISPLAYCONFIG_PATH_INFO>& from);

}  // namespace win_utils
}  // namespace velkor
