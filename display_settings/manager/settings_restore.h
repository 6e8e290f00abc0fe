#pragma once

// Putting one recorded setting back on the displays that are there to take it: what the undo of
// a partial apply and a revert after the Windows database restore share. Each restore sets what
// the present displays can take (a clone group whole or not at all, as the mode setter requires)
// and tries once more after a short settle when a display was missing or the change was refused:
// a television that re-reads its EDID is gone for a moment, and while it comes back Windows
// answers every change with "device not functioning".

#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace velkor::win_utils {

// The one place a pause comes from, so tests need not wait for real.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void sleepWholeDelay(std::chrono::milliseconds delay);

// How long a restore waits before its one retry.
inline constexpr std::chrono::milliseconds kRestoreSettleDelay{500};

// Each gives the displays whose value could not be put back, empty when everything is back. A
// display that is not active (or, for the topology, not connected) counts as not restored, and
// for the topology so does one that is on where the topology leaves it off. The
// layout of a primary display is the displays whose desktops move with it; the displays changed
// beside a topology are those a topology change turned on, which must be there to be turned off.
DeviceIdSet restoreTopology(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                            const DeviceIdSet& changed_beside, const Sleeper& settle);
DeviceIdSet restorePrimary(WinDisplayDeviceInterface& device, const std::string& device_id, const DeviceIdSet& layout,
                           const Sleeper& settle);
DeviceIdSet restoreModes(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes, const Sleeper& settle);
DeviceIdSet restoreHdrStates(WinDisplayDeviceInterface& device, const HdrStateMap& states, const Sleeper& settle);

// Desktop positions put back where they differ, all in one configuration change. For a layout
// Windows made afresh, as it does for a topology it could not take from its database.
DeviceIdSet restorePositions(WinDisplayDeviceInterface& device, const DisplayOriginMap& positions,
                             const Sleeper& settle);

// The topology to put back with the displays that came on by themselves left on: every display of
// the current topology that `known` does not hold joins the group of a display it shares a group
// with now (a clone stays a clone), or stands alone as it does now.
ActiveTopology withDisplaysThatCameOnByThemselves(const ActiveTopology& topology, const ActiveTopology& current,
                                                  const DeviceIdSet& known);

// "Could not restore the " + what + " of: " + the ids as one-line JSON, at error level.
void logNotRestored(const char* what, const DeviceIdSet& device_ids);

}  // namespace velkor::win_utils
