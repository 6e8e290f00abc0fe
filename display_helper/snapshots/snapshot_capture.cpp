/*
 * Reads the live display state into a snapshot, narrows it to the displays worth keeping and
 * writes it out. A save captures first, then checks and filters the capture, logs what was
 * excluded or refused, and writes only when a snapshot is left. The functions share the display
 * stack in ServiceState: each asks whether it is ready and takes a hold before touching the
 * display device, while read_origins relies on its caller's hold. Displays are matched across
 * topology, modes, HDR states and origins by the id from snapshot_id_of.
 */
#include "display_helper/snapshots/snapshot_capture.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "logging/logging.h"

namespace display_helper {

velkor::EnumeratedDeviceList enumerate_devices(ServiceState& state) {
  if (!state.display_stack_ready()) {
    return {};
  }
  try {
    const auto use = state.use_display_stack();
    return state.display_control->enumAvailableDevices(velkor::DeviceInfoDetail::Basic);
  } catch (...) {
    // The library has logged its own failure; an unreadable machine has no devices.
    return {};
  }
}

std::string snapshot_id_of(const velkor::EnumeratedDevice& device) {
  return device.device_id.empty() ? device.display_name : device.device_id;
}

std::set<std::string> enumerate_present_devices(ServiceState& state) {
  std::set<std::string> ids;
  for (const auto& device : enumerate_devices(state)) {
    auto id = snapshot_id_of(device);
    if (!id.empty()) {
      ids.insert(std::move(id));
    }
  }
  return ids;
}

namespace {

// The origin of every display of the topology as the enumeration reports it; none when any of
// them has no current settings there (then comparisons leave the origins out).
std::optional<DisplayOrigins> read_origins(const velkor::WinDisplayDeviceInterface& display,
                                           const velkor::ActiveTopology& topology) {
  // Flattens the groups, so cloned displays count one by one: {{A, B}, {C}} gives three ids.
  std::set<std::string> ids;
  for (const auto& group : topology) {
    ids.insert(group.begin(), group.end());
  }
  if (ids.empty()) {
    return std::nullopt;
  }
  DisplayOrigins origins;
  for (const auto& device : display.enumAvailableDevices(velkor::DeviceInfoDetail::Basic)) {
    auto id = snapshot_id_of(device);
    if (device.info && ids.contains(id)) {
      origins.emplace(std::move(id), device.info->origin_point);
    }
  }
  // The map holds only ids of the topology, each once, so equal sizes mean that none is missing.
  // With ids A, B and C and no current settings for C, two origins stand against three ids and the
  // result is none rather than a partial layout.
  if (origins.size() != ids.size()) {
    return std::nullopt;
  }
  return origins;
}

}  // namespace

DisplaySnapshot capture_display_snapshot(ServiceState& state) {
  DisplaySnapshot snapshot;
  if (!state.display_stack_ready()) {
    return snapshot;
  }
  const auto& display = *state.display_control;
  // One capture reads the four parts under one hold, so no other thread's change falls between.
  const auto use = state.use_display_stack();
  try {
    // Each part goes straight into the snapshot, so an exception costs only the parts not read
    // yet: if the HDR query throws, topology and modes are still returned.
    snapshot.topology = display.getCurrentTopology();
    velkor::DeviceIdSet ids;
    for (const auto& group : snapshot.topology) {
      ids.insert(group.begin(), group.end());
    }
    // Without a topology the modes and HDR states are asked for every enumerated display instead.
    // This takes a second hold while the one above is alive, so holds must be able to nest on one
    // thread.
    if (ids.empty()) {
      ids = enumerate_present_devices(state);
    }
    snapshot.modes = display.getCurrentDisplayModes(ids);
    snapshot.hdr_states = display.getCurrentHdrStates(ids);
    // Asked again after the reads: if the stack is no longer ready, primary and origins stay unset
    // and the parts already read are kept.
    if (state.display_stack_ready()) {
      // Cloned displays share the origin: the one whose id sorts first is named.
      for (const auto& id : ids) {
        if (display.isPrimary(id)) {
          snapshot.primary_device = id;
          break;
        }
      }
      snapshot.origins = read_origins(display, snapshot.topology);
    }
  } catch (...) {
    // Keep what was read so far; the library has logged the failure.
  }
  return snapshot;
}

// The first check that fails sets the refusal and returns; the snapshot is filled in only at the
// very end, so a refusal always comes without one. The excluded ids may be filled in either way.
SavableSnapshot capture_savable_snapshot(ServiceState& state) {
  SavableSnapshot result;
  DisplaySnapshot snapshot = capture_display_snapshot(state);
  const auto exclusions = copy_snapshot_exclusions(state);

  // Starts as false so that a stack that is not ready ends in a refusal, as an exception does.
  bool topology_valid = false;
  if (state.display_stack_ready()) {
    try {
      const auto use = state.use_display_stack();
      topology_valid = state.display_control->isTopologyValid(snapshot.topology);
    } catch (...) {
      topology_valid = false;
    }
  }
  if (!topology_valid) {
    result.refusal = "topology is invalid or empty";
    return result;
  }
  if (snapshot.modes.empty()) {
    result.refusal = "mode set is empty";
    return result;
  }

  // Only displays that are part of the desktop have a display name.
  std::set<std::string> available;
  for (const auto& device : enumerate_devices(state)) {
    if (!device.display_name.empty()) {
      available.insert(snapshot_id_of(device));
    }
  }

  if (!exclusions.empty()) {
    const std::set<std::string> excluded_set(exclusions.begin(), exclusions.end());
    std::set<std::string> kept;
    for (const auto& id : available) {
      if (excluded_set.contains(normalize_device_id(id))) {
        if (!result.excluded.empty()) {
          result.excluded += ", ";
        }
        result.excluded += id;
      } else {
        // Kept as spelled, not normalized, because the filters below look ids up by exact
        // spelling.
        kept.insert(id);
      }
    }
    available = std::move(kept);
    if (available.empty()) {
      result.refusal = "all devices are excluded";
      return result;
    }
  }

  // Rebuilds the groups in stored order and drops those left empty: {{A, B}, {C}} with B excluded
  // and C inactive becomes {{A}}.
  velkor::ActiveTopology topology;
  for (const auto& group : snapshot.topology) {
    std::vector<std::string> kept;
    for (const auto& id : group) {
      if (available.contains(id)) {
        kept.push_back(id);
      }
    }
    if (!kept.empty()) {
      topology.push_back(std::move(kept));
    }
  }
  if (topology.empty()) {
    result.refusal = "no devices with valid display_name";
    return result;
  }

  snapshot.topology = std::move(topology);
  std::erase_if(snapshot.modes, [&](const auto& entry) { return !available.contains(entry.first); });
  std::erase_if(snapshot.hdr_states, [&](const auto& entry) { return !available.contains(entry.first); });
  // An empty primary makes apply_snapshot skip that step, so a restore never names a dropped
  // display.
  if (!available.contains(snapshot.primary_device)) {
    snapshot.primary_device.clear();
  }
  // Origins must shrink along with the topology: parse_snapshot_text discards them all unless they
  // name exactly its displays.
  if (snapshot.origins) {
    std::erase_if(*snapshot.origins, [&](const auto& entry) { return !available.contains(entry.first); });
  }
  result.snapshot = std::move(snapshot);
  return result;
}

std::optional<DisplaySnapshot> snapshot_to_save(ServiceState& state, const std::filesystem::path& path) {
  auto savable = capture_savable_snapshot(state);
  if (!savable.excluded.empty()) {
    BOOST_LOG(logging::info_logger) << "Display snapshot: excluding devices from snapshot: [" << savable.excluded
                                    << "]";
  }
  if (!savable.snapshot) {
    BOOST_LOG(logging::warning_logger) << "Skipping display snapshot save; " << savable.refusal
                                       << " for path=" << path_to_utf8(path);
  }
  // A member of a local is not moved on return by itself; without the move the whole snapshot
  // would be copied.
  return std::move(savable.snapshot);
}

bool write_display_snapshot(const DisplaySnapshot& snapshot, const std::filesystem::path& path) {
  if (write_snapshot_file(snapshot, path)) {
    return true;
  }
  BOOST_LOG(logging::error_logger) << "Display snapshot could not be written: the snapshot folder "
                                   << path_to_utf8(path.parent_path())
                                   << " cannot be written; a restore after a crash or at logon needs it. path="
                                   << path_to_utf8(path);
  return false;
}

bool save_display_snapshot(ServiceState& state, const std::filesystem::path& path) {
  const auto snapshot = snapshot_to_save(state, path);
  return snapshot && write_display_snapshot(*snapshot, path);
}

}  // namespace display_helper
