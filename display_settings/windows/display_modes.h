#pragma once

// Display-mode helpers over the API layer: clone partners, resolution of requested modes
// against what the displays support, and writing modes into the active configuration.

#include <optional>

#include "display_settings/types/display_types.h"
#include "display_settings/windows/display_modes_compare.h"
#include "display_settings/windows/win_api_layer_interface.h"
#include "display_settings/windows/win_display_device_interface.h"

namespace velkor {

// What resolveDisplayModes decided: the mode to apply per requested device, and whether any
// of them differs from the display's current mode.
struct ModeResolution {
  DeviceDisplayModeMap modes;
  bool changed{false};
};

namespace win_utils {

// The given ids plus every active display sharing a desktop position with one of them;
// empty on any failure.
[[nodiscard]] DeviceIdSet collectDuplicatedDevices(const WinApiLayerInterface& api, const DeviceIdSet& device_ids);

[[nodiscard]] std::optional<ModeResolution> resolveDisplayModes(const WinApiLayerInterface& api,
                                                                const DeviceDisplayModeMap& requested,
                                                                const DeviceIdSet& device_ids,
                                                                const DeviceDisplayModeMap& current);

// Strict compares refresh rates exactly and forbids Windows to adjust the request; temporary
// keeps the change out of the display database.
[[nodiscard]] bool applyDisplayModes(WinApiLayerInterface& api, const DeviceDisplayModeMap& modes, bool strict,
                                     bool temporary);

}  // namespace win_utils
}  // namespace velkor
