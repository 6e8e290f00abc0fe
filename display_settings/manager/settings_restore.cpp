#include "display_settings/manager/settings_restore.h"

#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"
#include "display_settings/windows/display_modes_compare.h"

#include <algorithm>
#include <optional>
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
  const bool missing{
      std::any_of(expected.begin(), expected.end(), [&](const auto& id) { return here.count(id) == 0; })};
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

DeviceIdSet topologyAttempt(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                            const DeviceIdSet& changed_beside) {
  const auto available{connectedIds(device)};
  ActiveTopology present;
  DeviceIdSet missing;
  for (const auto& id : changed_beside) {
    if (available.count(id) == 0) {
      missing.insert(id);
    }
  }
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
  // What setTopology found in place may have been a read that missed a display for a moment;
  // the topology is read once more.
  if (!device.isSameTopology(device.getCurrentTopology(), present)) {
    return topologyToDeviceIdSet(topology);
  }
  // A display that dropped off while the topology was set was not seen by it, and comes back as
  // it was when it went: maybe still turned on, where the topology wants it off.
  const auto devices{device.enumAvailableDevices(DeviceInfoDetail::Basic)};
  const auto still_there{gatherAvailableDeviceIds(devices)};
  for (const auto& id : topologyToDeviceIdSet(topology)) {
    if (still_there.count(id) == 0) {
      missing.insert(id);
    }
  }
  for (const auto& id : changed_beside) {
    if (still_there.count(id) == 0) {
      missing.insert(id);
    }
  }
  const auto kept{topologyToDeviceIdSet(present)};
  for (const auto& listed : devices) {
    if (listed.info && kept.count(listed.device_id) == 0) {
      missing.insert(listed.device_id);
    }
  }
  return missing;
}

// Every desktop moves with the primary one: a display of the layout that is not there keeps a
// place that no longer fits, and is named with a primary display that could not be set.
DeviceIdSet primaryAttempt(WinDisplayDeviceInterface& device, const std::string& device_id, const DeviceIdSet& layout) {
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
  if (settable.empty() || !device.setDisplayModesTemporarily(settable)) {
    return left;
  }
  // The setter resolves a mode to one the display supports now: a display that came back turned
  // another way takes a mode of other sides, and is not back as it was.
  const auto now{device.getCurrentDisplayModes(keysOf(settable))};
  for (const auto& [id, mode] : settable) {
    const auto found{now.find(id)};
    if (found != now.end() && fuzzyEqualModes(found->second, mode)) {
      left.erase(id);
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

DisplayOriginMap positionsOf(const EnumeratedDeviceList& devices) {
  DisplayOriginMap positions;
  for (const auto& device : devices) {
    if (device.info) {
      positions.emplace(device.device_id, device.info->origin_point);
    }
  }
  return positions;
}

// The whole layout in one change: moved one at a time, the desktops would pass through gaps and
// overlaps, which Windows rearranges as it likes. The places are read back, since Windows may
// still have moved a display (around one that is not where the layout expects it).
DeviceIdSet positionsAttempt(WinDisplayDeviceInterface& device, const DisplayOriginMap& wanted) {
  const auto current{positionsOf(device.enumAvailableDevices(DeviceInfoDetail::Basic))};
  DeviceIdSet left;
  DisplayOriginMap moves;
  for (const auto& [id, position] : wanted) {
    const auto found{current.find(id)};
    if (found == current.end()) {
      left.insert(id);
    } else if (!(found->second == position)) {
      moves.emplace(id, position);
    }
  }
  if (moves.empty()) {
    return left;
  }
  if (!device.moveDisplaysToOrigins(moves)) {
    addAll(left, keysOf(moves));
    return left;
  }
  const auto now{positionsOf(device.enumAvailableDevices(DeviceInfoDetail::Basic))};
  for (const auto& [id, position] : moves) {
    const auto found{now.find(id)};
    if (found == now.end() || !(found->second == position)) {
      left.insert(id);
    }
  }
  return left;
}

}  // namespace

void sleepWholeDelay(std::chrono::milliseconds delay) {
  // sleep_for resumes after signal interruptions until the whole duration has passed.
  std::this_thread::sleep_for(delay);
}

DeviceIdSet restoreTopology(WinDisplayDeviceInterface& device, const ActiveTopology& topology,
                            const DeviceIdSet& changed_beside, const Sleeper& settle) {
  auto expected{topologyToDeviceIdSet(topology)};
  expected.insert(changed_beside.begin(), changed_beside.end());
  return withOneRetry(
      expected, [&]() { return connectedIds(device); },
      [&]() { return topologyAttempt(device, topology, changed_beside); }, settle);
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

DeviceIdSet restorePositions(WinDisplayDeviceInterface& device, const DisplayOriginMap& positions,
                             const Sleeper& settle) {
  if (positions.empty()) {
    return {};
  }
  return withOneRetry(
      keysOf(positions), [&]() { return activeIds(device); }, [&]() { return positionsAttempt(device, positions); },
      settle);
}

ActiveTopology withDisplaysThatCameOnByThemselves(const ActiveTopology& topology, const ActiveTopology& current,
                                                  const DeviceIdSet& known) {
  auto wanted{topology};
  DeviceIdSet came;
  for (const auto& group : current) {
    std::vector<std::string> newcomers;
    std::optional<std::string> partner;
    for (const auto& id : group) {
      if (known.count(id) == 0) {
        newcomers.push_back(id);
      } else if (!partner) {
        partner = id;
      }
    }
    if (newcomers.empty()) {
      continue;
    }
    came.insert(newcomers.begin(), newcomers.end());
    const auto home{partner ? std::find_if(wanted.begin(), wanted.end(),
                                           [&](const auto& kept) {
                                             return std::find(kept.begin(), kept.end(), *partner) != kept.end();
                                           })
                            : wanted.end()};
    if (home != wanted.end()) {
      home->insert(home->end(), newcomers.begin(), newcomers.end());
    } else {
      wanted.push_back(std::move(newcomers));
    }
  }
  if (!came.empty()) {
    VELKOR_LOG(Info, "Leaving on the displays that came on by themselves: " << toJson(came, compactJsonIndent));
  }
  return wanted;
}

void logNotRestored(const char* what, const DeviceIdSet& device_ids) {
  VELKOR_LOG(Error, "Could not restore the " << what << " of: " << toJson(device_ids, compactJsonIndent));
}

}  // namespace velkor::win_utils
