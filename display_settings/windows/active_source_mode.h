#pragma once

// The lookup every per-display query of the active configuration starts with: the display's
// active path, then the source mode that path points at. Each failure is logged here, so the
// callers agree on the texts.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "display_settings/types/logger.h"
#include "display_settings/windows/path_utils.h"
#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor::win_utils {

struct ActiveSource {
  const DISPLAYCONFIG_PATH_INFO* path;
  const DISPLAYCONFIG_SOURCE_MODE* source_mode;
};

// Null, with an error, when the path has no usable source mode.
[[nodiscard]] inline const DISPLAYCONFIG_SOURCE_MODE* activeSourceModeOfPath(
    const std::string& device_id, const DISPLAYCONFIG_PATH_INFO& path,
    const std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  const auto* source_mode = sourceModeAtIndex(sourceIndexOfPath(path, modes), modes);
  if (!source_mode) {
    VELKOR_LOG(Error, "Active device does not have a source mode: " << device_id << "!");
  }
  return source_mode;
}

// Empty, with an error, when the display has no active path or that path no source mode.
[[nodiscard]] inline std::optional<ActiveSource> findActiveSource(const PathIdentities& identities,
                                                                  const std::string& device_id,
                                                                  const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                                                  const std::vector<DISPLAYCONFIG_MODE_INFO>& modes) {
  const auto* path = findActivePathOfDevice(identities, device_id, paths);
  if (!path) {
    VELKOR_LOG(Error, "Failed to find device for " << device_id << "!");
    return std::nullopt;
  }
  const auto* source_mode = activeSourceModeOfPath(device_id, *path, modes);
  if (!source_mode) {
    return std::nullopt;
  }
  return ActiveSource{path, source_mode};
}

}  // namespace velkor::win_utils
