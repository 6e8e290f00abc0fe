#pragma once

// Planning helpers of the settings manager: turn the machine's state and one configuration
// request into the topology, modes and HDR states to apply, without changing anything.

#include "display_settings/types/display_types.h"
#include "display_settings/types/persisted_state.h"
#include "display_settings/windows/win_display_device_interface.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velkor::win_utils {

struct TopologyTargets {
  ActiveTopology new_topology;
  std::string device_to_configure;
  DeviceIdSet additional_devices;
};

DeviceIdSet gatherAvailableDeviceIds(const EnumeratedDeviceList& devices);
DeviceIdSet gatherPrimaryDeviceIds(const EnumeratedDeviceList& devices);
DeviceIdSet gatherGroupMates(const ActiveTopology& topology, const std::string& device_id);
DeviceIdSet topologyToDeviceIdSet(const ActiveTopology& topology);
std::string findPrimaryDeviceOfTopology(WinDisplayDeviceInterface& device, const ActiveTopology& topology);
std::vector<std::string> listDevicesToConfigure(const std::string& device_to_configure,
                                                const DeviceIdSet& additional_devices);

ActiveTopology deriveTopologyToApply(SingleDisplayConfiguration::DevicePreparation device_prep,
                                     bool configuring_unspecified_device, const std::string& device_to_configure,
                                     const DeviceIdSet& additional_devices, const ActiveTopology& initial_topology);

// The refresh rate the displays are given for a requested one. A double x becomes
// round(x * 10000) / 10000; a value that has no such fraction in 32 bits (NaN, infinite,
// negative, or 429496.72955 Hz and above) gives nothing.
std::optional<Rational> toRefreshRateFraction(const DoubleOrRational& refresh_rate);

// A refresh rate that toRefreshRateFraction rejects is left out of the result; callers check
// the request first.
DeviceDisplayModeMap deriveDisplayModesToApply(const std::optional<Resolution>& resolution,
                                               const std::optional<DoubleOrRational>& refresh_rate,
                                               bool configuring_unspecified_device,
                                               const std::string& device_to_configure,
                                               const DeviceIdSet& additional_devices,
                                               const DeviceDisplayModeMap& original_modes);

HdrStateMap deriveHdrStatesToApply(const std::optional<HdrState>& hdr_state, bool configuring_unspecified_device,
                                   const std::string& device_to_configure, const DeviceIdSet& additional_devices,
                                   const HdrStateMap& original_states);

std::optional<InitialState> captureInitialState(const std::optional<InitialState>& previous_state,
                                                const ActiveTopology& current_topology,
                                                const EnumeratedDeviceList& devices);
std::optional<InitialState> adaptInitialState(const InitialState& initial_state, const EnumeratedDeviceList& devices);

// A named device that the derived topology does not hold stays the device to configure (with
// no additional devices), so the caller reports it instead of configuring another display.
TopologyTargets deriveTopologyAndTargets(SingleDisplayConfiguration::DevicePreparation device_prep,
                                         const std::string& device_id, const InitialState& initial_state);
TopologyTargets deriveTopologyAndTargets(SingleDisplayConfiguration::DevicePreparation device_prep,
                                         const SingleDisplayConfiguration& config, const InitialState& initial_state);

}  // namespace velkor::win_utils
