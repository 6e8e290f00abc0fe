#include "display_settings/manager/settings_restore.h"

#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <algorithm>
#include <thread>

namespace velkor::win_utils {

namespace {

// One restore with its one retry. A display that is missing may be back in a moment: nothing is
// touched before the settle, or the others would be moved without it (a primary display put
// back shifts every desktop). One that is there and still refused gets one more try.
template <typename Present, typename Attempt>
DeviceIdSet withOneRetry(const DeviceIdSet& expected, const Present& present, const Attempt& attempt,
                         const Sleeper& settle) {
  const auto here{present()};
  const bool missing{std::any_of(expected.begin(), expected.end(), [&](const auto& id) { return here.count(id) == 0; })};
  if (missing) {
    settle(kRestoreSettleDelay);
    return attempt();
  }
  auto left{attempt()};
  if (!left.empty()) {
    settle(kRestoreSettleDelay);
    left = attempt();
  }
  return left;
}

template <typename Map>
DeviceIdSet keysOf(const Map& map) {
  DeviceIdSet keys;
  for (const auto& entry : map) {
    keys.insert(entry.first);
  }
  return keys;
}

void addAll(DeviceIdSet& into, const DeviceIdSet& ids) { into.insert(ids.begin(), ids.end()); }

DeviceIdSet activeIds(const WinDisplayDeviceInterface& device) {
  return topologyToDeviceIdSet(device.getCurrentTopology());
}

DeviceIdSet connectedIds(const WinDisplayDeviceInterface& device) {
  return gatherAvailableDeviceIds(device.enumAvailableDevices(DeviceInfoDetail::Basic));
}

DeviceIdSet topologyAttempt(WinDisplayDeviceInterface& device, const ActiveTopology& topology) {
  const auto available{connectedIds(device)};
  ActiveTopology present;
  DeviceIdSet missing;
  for (const auto& group : topology) {
    std::vector<std::string> kept;
    for (const auto& id : group) {
      if (available.count(id) > 0) {
        kept.push_back(id);
      } else {
        missing.insert(id);
      }
    }
    if (!kept.empty()) {
      present.push_back(std::move(kept));
    }
  }
  // A group loses its missing clone and the others keep their places: Windows cannot drive a
  // display that is not connected, and refuses the whole topology for it.
  if (present.empty() || !device.setTopology(present)) {
    return topologyToDeviceIdSet(topology);
  }
  return missing;
}

// Every desktop moves with the primary one: a display of the layout that is not there keeps a
// place that no longer fits, and is named with a primary display that could not be set.
DeviceIdSet primaryAttempt(WinDisplayDeviceInterface& device, const std::string& device_id,
                           const DeviceIdSet& layout) {
  const auto active{activeIds(device)};
  DeviceIdSet left;
  for (const auto& id : layout) {
    if (active.count(id) == 0) {
      left.insert(id);
    }
  }
  if (active.count(device_id) == 0 || !device.setAsPrimary(device_id)) {
    left.insert(device_id);
  }
  return left;
}

DeviceIdSet modesAttempt(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes) {
  const auto topology{device.getCurrentTopology()};
  DeviceIdSet left{keysOf(modes)};
  DeviceDisplayModeMap settable;
  for (const auto& group : topology) {
    DeviceDisplayModeMap of_group;
    for (const auto& id : group) {
      if (const auto found{modes.find(id)}; found != modes.end()) {
        of_group.insert(*found);
      }
    }
    // Clones show one desktop: the setter takes a mode for each of them or for none.
    if (!of_group.empty() && of_group.size() == group.size()) {
      settable.insert(of_group.begin(), of_group.end());
    }
  }
  if (!settable.empty() && device.setDisplayModesTemporarily(settable)) {
    for (const auto& entry : settable) {
      left.erase(entry.first);
    }
  }
  return left;
}

DeviceIdSet hdrAttempt(WinDisplayDeviceInterface& device, const HdrStateMap& states) {
  HdrStateMap wanted;
  for (const auto& [id, state] : states) {
    if (state) {
      wanted.emplace(id, state);
    }
  }
  if (wanted.empty()) {
    return {};
  }
  const auto active{activeIds(device)};
  DeviceIdSet left;
  DeviceIdSet candidates;
  for (const auto& entry : wanted) {
    (active.count(entry.first) > 0 ? candidates : left).insert(entry.first);
  }
  if (candidates.empty()) {
    return left;
  }
  // A display whose state cannot be read cannot be switched, and setHdrStates would give up on
  // the others for it.
  const auto current{device.getCurrentHdrStates(candidates)};
  HdrStateMap settable;
  for (const auto& id : candidates) {
    const auto found{current.find(id)};
    if (found == current.end() || !found->second) {
      left.insert(id);
    } else {
      settable.emplace(id, wanted.at(id));
    }
  }
  if (!settable.empty() && !device.setHdrStates(settable)) {
    addAll(left, keysOf(settable));
  }
  return left;
}

}  // namespace

void sleepWholeDelay(std::chrono::milliseconds delay) {
  // sleep_for resumes after signal interruptions until the whole duration has passed.
  std::this_thread::sleep_for(delay);
}

DeviceIdSet restoreTopology(WinDisplayDeviceInterface& device, const ActiveTopology& topology, const Sleeper& settle) {
  return withOneRetry(
      topologyToDeviceIdSet(topology), [&]() { return connectedIds(device); },
      [&]() { return topologyAttempt(device, topology); }, settle);
}

DeviceIdSet restorePrimary(WinDisplayDeviceInterface& device, const std::string& device_id, const DeviceIdSet& layout,
                           const Sleeper& settle) {
  DeviceIdSet expected{layout};
  expected.insert(device_id);
  return withOneRetry(
      expected, [&]() { return activeIds(device); }, [&]() { return primaryAttempt(device, device_id, layout); },
      settle);
}

DeviceIdSet restoreModes(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes, const Sleeper& settle) {
  if (modes.empty()) {
    return {};
  }
  return withOneRetry(
      keysOf(modes), [&]() { return activeIds(device); }, [&]() { return modesAttempt(device, modes); }, settle);
}

DeviceIdSet restoreHdrStates(WinDisplayDeviceInterface& device, const HdrStateMap& states, const Sleeper& settle) {
  DeviceIdSet expected;
  for (const auto& [id, state] : states) {
    if (state) {
      expected.insert(id);
    }
  }
  if (expected.empty()) {
    return {};
  }
  return withOneRetry(
      expected, [&]() { return activeIds(device); }, [&]() { return hdrAttempt(device, states); }, settle);
}

void logNotRestored(const char* what, const DeviceIdSet& device_ids) {
  VELKOR_LOG(Error, "Could not restore the " << what << " of: " << toJson(device_ids, compactJsonIndent));
}

}  // namespace velkor::win_utils
