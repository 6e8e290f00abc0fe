/*
 * Turns a request and the enumerated devices into plain values: the initial state, the topology to
 * set, and the modes and HDR states to apply. The initial state is captured once, adapted to the
 * devices still present, and then used to pick the display to configure and its clone partners.
 * Modes and HDR states are laid over the original values rather than the current ones, so repeated
 * applies do not build on each other. The functions keep no state between calls, and the only
 * display access is the primary query in findPrimaryDeviceOfTopology.
 */
#include "display_settings/manager/settings_planning.h"

#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace velkor::win_utils {

namespace {

// The info check comes first, so a device enumerated without info counts as not primary.
bool reportsPrimary(const EnumeratedDevice& device) { return device.info && device.info->primary; }

bool topologyHolds(const ActiveTopology& topology, const std::string& device_id) {
  return std::any_of(topology.begin(), topology.end(), [&](const auto& group) {
    return std::find(group.begin(), group.end(), device_id) != group.end();
  });
}

// std::set_intersection needs both inputs in the same sorted order, which the iteration order of
// the sets provides.
DeviceIdSet intersection(const DeviceIdSet& lhs, const DeviceIdSet& rhs) {
  DeviceIdSet result;
  std::set_intersection(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(), std::inserter(result, result.end()));
  return result;
}

// Prefers a primary display that is in the topology, in topology order: {{A}, {B, C}} with primary
// C gives C. The result is empty only when there are neither primaries nor displays in the
// topology.
std::string chooseUnspecifiedDevice(const InitialState& initial_state) {
  for (const auto& group : initial_state.topology) {
    for (const auto& id : group) {
      if (initial_state.primary_devices.count(id) > 0) {
        return id;
      }
    }
  }
  // Reached for instance with the empty topology that adaptInitialState returns when none of the
  // initial displays is left; its fallback devices are then picked from here, lowest id first.
  if (!initial_state.primary_devices.empty()) {
    return *initial_state.primary_devices.begin();
  }
  for (const auto& group : initial_state.topology) {
    if (!group.empty()) {
      return group.front();
    }
  }
  return {};
}

}  // namespace

DeviceIdSet gatherAvailableDeviceIds(const EnumeratedDeviceList& devices) {
  DeviceIdSet ids;
  for (const auto& device : devices) {
    ids.insert(device.device_id);
  }
  return ids;
}

DeviceIdSet gatherPrimaryDeviceIds(const EnumeratedDeviceList& devices) {
  DeviceIdSet ids;
  for (const auto& device : devices) {
    if (reportsPrimary(device)) {
      ids.insert(device.device_id);
    }
  }
  return ids;
}

// For {{A, B}, {C}}, A gives {B}, while C or an unknown id gives an empty set. The device itself
// is left out, which lets listDevicesToConfigure put it in front without listing it twice.
DeviceIdSet gatherGroupMates(const ActiveTopology& topology, const std::string& device_id) {
  DeviceIdSet mates;
  for (const auto& group : topology) {
    if (std::find(group.begin(), group.end(), device_id) == group.end()) {
      continue;
    }
    for (const auto& id : group) {
      if (id != device_id) {
        mates.insert(id);
      }
    }
  }
  return mates;
}

DeviceIdSet topologyToDeviceIdSet(const ActiveTopology& topology) {
  DeviceIdSet ids;
  for (const auto& group : topology) {
    ids.insert(group.begin(), group.end());
  }
  return ids;
}

// Goes through the ids in sorted order, so if several clones report as primary the lowest id is
// returned. An empty string means that none did, which applyPrimaryDeviceStep treats as a failure.
std::string findPrimaryDeviceOfTopology(WinDisplayDeviceInterface& device, const ActiveTopology& topology) {
  for (const auto& id : topologyToDeviceIdSet(topology)) {
    if (device.isPrimary(id)) {
      return id;
    }
  }
  return {};
}

std::vector<std::string> listDevicesToConfigure(const std::string& device_to_configure,
                                                const DeviceIdSet& additional_devices) {
  std::vector<std::string> ids{device_to_configure};
  ids.insert(ids.end(), additional_devices.begin(), additional_devices.end());
  return ids;
}

// With {{A, B}, {C}} as the initial topology, EnsureActive for D gives {{A, B}, {C}, {D}}.
// EnsureOnlyDisplay gives {{A}} if the request named A, but {{A, B}} if A was chosen for an
// unspecified device.
ActiveTopology deriveTopologyToApply(SingleDisplayConfiguration::DevicePreparation device_prep,
                                     bool configuring_unspecified_device, const std::string& device_to_configure,
                                     const DeviceIdSet& additional_devices, const ActiveTopology& initial_topology) {
  using Prep = SingleDisplayConfiguration::DevicePreparation;
  switch (device_prep) {
    case Prep::EnsureActive:
    case Prep::EnsurePrimary: {
      if (topologyHolds(initial_topology, device_to_configure)) {
        return initial_topology;
      }
      ActiveTopology topology{initial_topology};
      // The added display gets a group of its own, so it extends the desktop and the existing
      // clone groups stay as they are.
      topology.push_back({device_to_configure});
      return topology;
    }
    case Prep::EnsureOnlyDisplay:
      if (configuring_unspecified_device) {
        return {listDevicesToConfigure(device_to_configure, additional_devices)};
      }
      return {{device_to_configure}};
    // Yields the initial topology, not the current one, so applyTopologyStep switches back if an
    // earlier apply had changed it.
    case Prep::VerifyOnly:
      break;
  }
  return initial_topology;
}

// A fraction passes through unchanged. A double becomes ten-thousandths: 59.94 turns into
// 599400/10000, not reduced. The largest rate that fits is 429496.7295; negative or larger ones
// give nullopt.
std::optional<Rational> toRefreshRateFraction(const DoubleOrRational& refresh_rate) {
  if (const auto* fraction = std::get_if<Rational>(&refresh_rate)) {
    return *fraction;
  }
  constexpr double kScale{10000.0};
  // Rounding matters because the cast below truncates: a product just under 599400 would otherwise
  // end up as 599399.
  const double scaled{std::round(std::get<double>(refresh_rate) * kScale)};
  // The comparisons are false for NaN, so it falls through to the rejection as well.
  if (!(scaled >= 0.0 && scaled <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))) {
    return std::nullopt;
  }
  return Rational{static_cast<std::uint32_t>(scaled), static_cast<std::uint32_t>(kScale)};
}

// The resolution goes to the device and its clone partners, since they show one desktop, but the
// refresh rate of a named device goes to that device alone. Asking for 1920x1080 at 60 Hz on A,
// cloned with B, sets the resolution on both and leaves B its original rate. Displays not
// addressed get their original mode, which takes back what an earlier apply gave them.
DeviceDisplayModeMap deriveDisplayModesToApply(const std::optional<Resolution>& resolution,
                                               const std::optional<DoubleOrRational>& refresh_rate,
                                               bool configuring_unspecified_device,
                                               const std::string& device_to_configure,
                                               const DeviceIdSet& additional_devices,
                                               const DeviceDisplayModeMap& original_modes) {
  DeviceDisplayModeMap modes{original_modes};
  const auto devices{listDevicesToConfigure(device_to_configure, additional_devices)};
  if (resolution) {
    for (const auto& id : devices) {
      modes[id].resolution = *resolution;
    }
  }
  if (refresh_rate) {
    // A rate that cannot be converted leaves the original rates in place, while the resolution set
    // above still applies.
    if (const auto fraction{toRefreshRateFraction(*refresh_rate)}) {
      if (configuring_unspecified_device) {
        for (const auto& id : devices) {
          modes[id].refresh_rate = *fraction;
        }
      } else {
        modes[device_to_configure].refresh_rate = *fraction;
      }
    }
  }
  return modes;
}

// Clone partners follow the requested state only when the device was unspecified. The other
// displays get their original state: with A off and B on, enabling HDR for a named A leaves B on
// even if an earlier apply had switched it off.
HdrStateMap deriveHdrStatesToApply(const std::optional<HdrState>& hdr_state, bool configuring_unspecified_device,
                                   const std::string& device_to_configure, const DeviceIdSet& additional_devices,
                                   const HdrStateMap& original_states) {
  HdrStateMap states{original_states};
  if (!hdr_state) {
    return states;
  }
  if (configuring_unspecified_device) {
    for (const auto& id : listDevicesToConfigure(device_to_configure, additional_devices)) {
      states[id] = *hdr_state;
    }
  } else {
    states[device_to_configure] = *hdr_state;
  }
  return states;
}

std::optional<InitialState> captureInitialState(const std::optional<InitialState>& previous_state,
                                                const ActiveTopology& current_topology,
                                                const EnumeratedDeviceList& devices) {
  // An existing state wins over what is there now. During a second apply without a revert, the
  // current topology is already the library's own work, and capturing it would lose the layout to
  // go back to.
  if (previous_state) {
    return previous_state;
  }
  auto primary_devices{gatherPrimaryDeviceIds(devices)};
  if (primary_devices.empty()) {
    VELKOR_LOG(Error, "Enumerated device list does not contain primary devices!");
    return std::nullopt;
  }
  return InitialState{current_topology, std::move(primary_devices)};
}

// With {{A, B}, {C}}, primary A and A unplugged, the result is {{B}, {C}} with the primaries
// reported now. A returned state has at least one primary, so chooseUnspecifiedDevice finds a
// device; nullopt means there was none to offer.
std::optional<InitialState> adaptInitialState(const InitialState& initial_state, const EnumeratedDeviceList& devices) {
  const auto available_ids{gatherAvailableDeviceIds(devices)};

  ActiveTopology new_topology;
  for (const auto& group : initial_state.topology) {
    std::vector<std::string> kept;
    std::copy_if(group.begin(), group.end(), std::back_inserter(kept),
                 [&](const auto& id) { return available_ids.count(id) > 0; });
    // A group whose displays are all gone is dropped, as it would stand for a desktop without a
    // display.
    if (!kept.empty()) {
      new_topology.push_back(std::move(kept));
    }
  }
  auto new_primary_devices{intersection(initial_state.primary_devices, available_ids)};

  if (new_topology.empty()) {
    VELKOR_LOG(Warning,
               "Enumerated device list does not contain any devices from the initial state! "
               "Returning empty topology for manual configuration.");
    // These need not be real primaries: if no device reports as one, all available devices stand
    // in, so that an unspecified request still has something to choose from.
    auto fallback_devices{gatherPrimaryDeviceIds(devices)};
    if (fallback_devices.empty()) {
      fallback_devices = available_ids;
    }
    if (fallback_devices.empty()) {
      VELKOR_LOG(Error, "No devices available at all!");
      return std::nullopt;
    }
    return InitialState{ActiveTopology{}, std::move(fallback_devices)};
  }

  if (new_primary_devices.empty()) {
    new_primary_devices = gatherPrimaryDeviceIds(devices);
    if (new_primary_devices.empty()) {
      VELKOR_LOG(Error, "Enumerated device list does not contain primary devices!");
      return std::nullopt;
    }
  }

  // Only the log depends on this comparison. copy_if keeps the order of groups and ids, so the
  // topologies differ only if a display was dropped.
  if (new_topology != initial_state.topology || new_primary_devices != initial_state.primary_devices) {
    VELKOR_LOG(Warning,
               "Trying to apply configuration without reverting back to initial topology first, however not "
               "all devices from that topology are available.\n"
                   << "Will try adapting the initial topology that is used as a base:\n"
                   << "  - topology: " << toJson(initial_state.topology, compactJsonIndent) << " -> "
                   << toJson(new_topology, compactJsonIndent) << "\n"
                   << "  - primary devices: " << toJson(initial_state.primary_devices, compactJsonIndent) << " -> "
                   << toJson(new_primary_devices, compactJsonIndent));
  }
  return InitialState{std::move(new_topology), std::move(new_primary_devices)};
}

// Partners are gathered twice: from the initial topology to build the new one, then from the new
// one for the result. For a named A in {{A, B}} with EnsureOnlyDisplay, B is a partner at first
// but not in the targets.
TopologyTargets deriveTopologyAndTargets(SingleDisplayConfiguration::DevicePreparation device_prep,
                                         const std::string& device_id, const InitialState& initial_state) {
  const bool configuring_unspecified_device{device_id.empty()};
  std::string device_to_configure{configuring_unspecified_device ? chooseUnspecifiedDevice(initial_state) : device_id};
  DeviceIdSet additional_devices;
  if (!device_to_configure.empty()) {
    additional_devices = gatherGroupMates(initial_state.topology, device_to_configure);
  }

  VELKOR_LOG(Info,
             "Will compute new display device topology from the following input:\n"
                 << "  - initial topology: " << toJson(initial_state.topology, compactJsonIndent) << "\n"
                 << "  - initial primary devices: " << toJson(initial_state.primary_devices, compactJsonIndent) << "\n"
                 << "  - configuring unspecified device: " << toJson(configuring_unspecified_device, compactJsonIndent)
                 << "\n"
                 << "  - device to configure: " << toJson(device_to_configure, compactJsonIndent) << "\n"
                 << "  - additional devices to configure: " << toJson(additional_devices, compactJsonIndent));

  TopologyTargets targets;
  targets.new_topology = deriveTopologyToApply(device_prep, configuring_unspecified_device, device_to_configure,
                                               additional_devices, initial_state.topology);

  const auto ids{topologyToDeviceIdSet(targets.new_topology)};
  if (device_to_configure.empty()) {
    // Nothing to configure: no partners either.
  } else if (ids.count(device_to_configure) > 0) {
    // Partners of the initial topology that the new one does not keep in the group drop out.
    targets.additional_devices = gatherGroupMates(targets.new_topology, device_to_configure);
  } else if (configuring_unspecified_device) {
    // Happens for example with VerifyOnly when the chosen primary lies outside the initial
    // topology; the lowest id of the topology takes its place. With an empty topology the name
    // becomes empty, and applyTopologyStep rejects that.
    device_to_configure = ids.empty() ? std::string{} : *ids.begin();
    if (!device_to_configure.empty()) {
      targets.additional_devices = gatherGroupMates(targets.new_topology, device_to_configure);
    }
  }
  // A device the request named keeps its name even when the new topology lacks it: configuring
  // whichever display happens to sort first would change a display the host did not ask for.
  targets.device_to_configure = std::move(device_to_configure);
  return targets;
}

// Only the device id is taken from config; the preparation is the separate argument, even if
// config.device_prep differs.
TopologyTargets deriveTopologyAndTargets(SingleDisplayConfiguration::DevicePreparation device_prep,
                                         const SingleDisplayConfiguration& config, const InitialState& initial_state) {
  return deriveTopologyAndTargets(device_prep, config.device_id, initial_state);
}

}  // namespace velkor::win_utils
