#pragma once

// The identities of the paths of one query answer. Within one answer a target's monitor cannot
// change, so its device path and device id (on Windows a SetupAPI search, a registry read and a
// hash each time) are asked of the layer once per target, and a source's display name once per
// path, however many lookups the caller makes. Inside a ScopedDeviceIdCache the ids are kept
// across answers as well, keyed by the monitor device path.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor {

// The identity of the display a path leads to; both strings are non-empty.
struct PathDeviceIdentity {
  std::string device_path;
  std::string device_id;
};

namespace win_utils {

class PathIdentities {
 public:
  // The paths are read, never copied: they must outlive this object, keep their number, and
  // keep each path's target, source and flags (the callers change only modes and rates).
  PathIdentities(const WinApiLayerInterface& api, const std::vector<DISPLAYCONFIG_PATH_INFO>& paths);

  // The identity of the path at that index: none when its target has no monitor, when it has no
  // device path, device id or display name, or, unless allowed, when the path is inactive.
  [[nodiscard]] std::optional<PathDeviceIdentity> of(std::size_t index, bool allow_inactive) const;
  // The monitor device path of the path's target; empty when it has none.
  [[nodiscard]] const std::string& devicePathOf(std::size_t index) const;
  // The device id of the path's target as the layer gives it; empty when it has none.
  [[nodiscard]] const std::string& deviceIdOf(std::size_t index) const;
  // The GDI display name of the path's source; empty when it has none.
  [[nodiscard]] const std::string& displayNameOf(std::size_t index) const;
  // The first active path that leads to the display.
  [[nodiscard]] std::optional<std::size_t> activePathOf(const std::string& device_id) const;

  [[nodiscard]] const WinApiLayerInterface& api() const { return api_; }
  [[nodiscard]] std::size_t size() const { return paths_.size(); }

 private:
  struct Target {
    std::string device_path;
    std::optional<std::string> device_id;
  };
  using TargetKey = std::tuple<DWORD, LONG, UINT32>;

  [[nodiscard]] Target& targetOf(std::size_t index) const;

  const WinApiLayerInterface& api_;
  const std::vector<DISPLAYCONFIG_PATH_INFO>& paths_;
  mutable std::map<TargetKey, Target> targets_;
  mutable std::vector<std::optional<std::string>> display_names_;
};

}  // namespace win_utils
}  // namespace velkor
