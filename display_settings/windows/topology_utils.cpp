/*
 * Checks, compares and builds topologies, which are lists of groups of device ids where two ids in
 * one group mean a clone. Only the building of the extended topology asks the device for anything;
 * the rest works on its arguments.
 */
#include "display_settings/windows/topology_utils.h"

#include <algorithm>
#include <set>
#include <string>

#include "display_settings/types/logger.h"

namespace velkor::win_utils {

namespace {

// Takes its argument by value, so the caller's order is untouched. The groups must be sorted
// inside first, because sorting the outer list compares their contents: {D}, {C, A} becomes {A,
// C}, {D}.
ActiveTopology canonicalTopology(ActiveTopology topology) {
  for (auto& group : topology) {
    std::sort(group.begin(), group.end());
  }
  std::sort(topology.begin(), topology.end());
  return topology;
}

}  // namespace

bool checkTopology(const ActiveTopology& topology) {
  if (topology.empty()) {
    VELKOR_LOG(Warning, "Topology input is empty!");
    return false;
  }
  // One set spans all groups, so an id repeated in another group, as in {A}, {A, B}, is caught
  // like one repeated within a group.
  std::set<std::string> seen_ids;
  for (const auto& group : topology) {
    if (group.empty() || group.size() > 2) {
      VELKOR_LOG(Warning, "Topology group is invalid!");
      return false;
    }
    for (const auto& device_id : group) {
      if (!seen_ids.insert(device_id).second) {
        VELKOR_LOG(Warning, "Duplicate device ids found in topology!");
        return false;
      }
    }
  }
  return true;
}

bool sameTopology(const ActiveTopology& lhs, const ActiveTopology& rhs) {
  return canonicalTopology(lhs) == canonicalTopology(rhs);
}

ActiveTopology buildFullExtendedTopology(const WinDisplayDeviceInterface& device) {
  const auto devices = device.enumAvailableDevices(DeviceInfoDetail::Basic);
  if (devices.empty()) {
    VELKOR_LOG(Error, "Failed to enumerate available devices for full extended topology!");
    return {};
  }
  ActiveTopology topology;
  topology.reserve(devices.size());
  for (const auto& available : devices) {
    topology.push_back({available.device_id});
  }
  return topology;
}

}  // namespace velkor::win_utils
