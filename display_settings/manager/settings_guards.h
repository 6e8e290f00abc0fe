#pragma once

// Undo callables for a partial apply, and the HDR "blank" workaround that makes some drivers
// repaint an HDR display correctly after a configuration change.

#include "display_settings/manager/settings_restore.h"
#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velkor::win_utils {

// A callable holds a reference to the device (which must outlive it) and its own copy of the
// value it puts back; each invocation puts that value back again, as far as the displays present
// can take it (settings_restore.h), and logs which displays it could not restore. The sleeper
// gives the settle before a restore's one retry.
using GuardFn = std::function<void()>;

GuardFn topologyGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                        const Sleeper& settle = sleepWholeDelay);
GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes,
                    const Sleeper& settle = sleepWholeDelay);
GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                    const Sleeper& settle = sleepWholeDelay);
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const std::string& device_id,
                       const Sleeper& settle = sleepWholeDelay);
// With the displays whose desktops move with the primary one: the guard waits for them too.
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const std::string& device_id, const DeviceIdSet& layout,
                       const Sleeper& settle);
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                       const Sleeper& settle = sleepWholeDelay);
GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const HdrStateMap& states,
                        const Sleeper& settle = sleepWholeDelay);
GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                        const Sleeper& settle = sleepWholeDelay);

void applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay);
// The sleeper gives the pause, and the settle before switching a display back on once more.
// False when a switch was refused: the displays' HDR states are put back, but a display that
// takes another refresh rate with HDR may be left in it, which only a caller that knows the
// modes from before can put back.
bool applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay,
                             const Sleeper& sleeper);

}  // namespace velkor::win_utils
