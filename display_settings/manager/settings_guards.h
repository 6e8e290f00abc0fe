#pragma once

// Undo callables for a partial apply, and the HDR "blank" workaround that makes some drivers
// repaint an HDR display correctly after a configuration change.

#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velkor::win_utils {

// A callable holds a reference to the device (which must outlive it) and its own copy of the
// value it puts back; each invocation applies that value again.
using GuardFn = std::function<void()>;

GuardFn topologyGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology);
GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes);
GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology);
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const std::string& device_id);
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology);
GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const HdrStateMap& states);
GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology);

// The one place the workaround's pause comes from, so tests need not wait for real.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleepWholeDelay(std::chrono::milliseconds delay);

void applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay);
void applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay,
                             const Sleeper& sleeper);

}  // namespace velkor::win_utils
