#include "display_helper/snapshots/snapshot_apply.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "logging/logging.h"

namespace display_helper {

namespace {

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 sequences stay whole.
std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// False also covers a display stack that is not ready. prepare_session_snapshot therefore tests
// readiness itself first, because it removes the file on a false from here.
bool topology_is_valid(ServiceState& state, const velkor::ActiveTopology& topology) {
  if (!state.display_stack_ready()) {
    return false;
  }
  try {
    const auto use = state.use_display_stack();
    return state.display_control->isTopologyValid(topology);
  } catch (...) {
    return false;
  }
}

// A session snapshot that cannot serve is removed so that a later start does not try it again;
// a failed removal changes nothing for this run. Always false, the check's answer for it.
bool remove_unusable_snapshot(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return false;
}

}  // namespace

void apply_snapshot(ServiceState& state, const DisplaySnapshot& snapshot, const OriginMove& move_origin) {
  if (!state.display_stack_ready()) {
    return;
  }
  auto& display = *state.display_control;
  const auto use = state.use_display_stack(ServiceState::StackAccess::change);
  // Success is judged by reading the state back afterwards, so no single answer is consulted.
  try {
    (void)display.setTopology(snapshot.topology);
    (void)display.setDisplayModesTemporarily(snapshot.modes);
    (void)display.setHdrStates(snapshot.hdr_states);
    if (!snapshot.primary_device.empty()) {
      (void)display.setAsPrimary(snapshot.primary_device);
    }
    if (!snapshot.origins) {
      return;
    }
    // Last: the topology and the primary display above lay the desktops out anew. The displays
    // that stand elsewhere move together, in one change: one at a time, they would pass through
    // gaps and overlaps between desktops, which Windows rearranges in a way of its own (swapping
    // two displays around a third overlaps two of them on the way).
    DisplayOrigins now;
    for (const auto& device : enumerate_devices(state)) {
      if (device.info) {
        now.emplace(snapshot_id_of(device), device.info->origin_point);
      }
    }
    DisplayOrigins moves;
    for (const auto& [id, origin] : *snapshot.origins) {
      const auto found = now.find(id);
      if (found != now.end() && !(found->second == origin)) {
        moves.emplace(id, origin);
      }
    }
    if (!moves.empty()) {
      (void)(move_origin ? move_origin(moves) : display.moveDisplaysToOrigins(moves));
    }
  } catch (...) {
  }
}

// Compares each capture with the one before it, so success takes at least two captures and one
// sleep: A, B, B settles on the third. With a limit of 2000 ms, a poll of 150 ms and instant
// captures, at most 14 are taken, at 0, 150 and so on to 1950 ms.
bool wait_for_snapshot_match(ServiceState& state, DisplaySnapshot& settled, std::chrono::milliseconds time_limit,
                             std::chrono::milliseconds poll, std::stop_token stop) {
  const auto start = state.now_ms();
  std::optional<DisplaySnapshot> previous;
  // The limit is tested before a capture, not after it, so a match found by a capture that began
  // in time still counts. A limit of zero captures nothing.
  while (state.now_ms() - start < time_limit.count()) {
    if (stop.stop_requested()) {
      return false;
    }
    auto capture = capture_display_snapshot(state);
    // Two failed captures in a row are equal too; without the emptiness test they would pass for a
    // settled state.
    if (previous && !is_empty_capture(capture) && capture == *previous) {
      settled = std::move(capture);
      return true;
    }
    previous = std::move(capture);
    if (stop.stop_requested()) {
      return false;
    }
    state.clock->sleep_for(poll);
  }
  return false;
}

// Settles once for a reference, then settles again and again and compares. One differing result
// ends the call with false; there is no fresh reference.
bool confirm_snapshot_stable(ServiceState& state, std::chrono::milliseconds stability, std::chrono::milliseconds poll,
                             std::stop_token stop) {
  DisplaySnapshot reference;
  if (!wait_for_snapshot_match(state, reference, kSnapshotSettleLimit, poll, stop)) {
    return false;
  }
  const auto start = state.now_ms();
  // Bounded by time: every pass sleeps at least twice `poll` or ends the call.
  for (;;) {
    // With 750 ms, a poll of 150 ms and instant captures a pass takes 300 ms, so the test sees 0,
    // 300, 600 and then 900, and answers true after three passes.
    if (state.now_ms() - start > stability.count()) {
      return true;
    }
    if (stop.stop_requested()) {
      return false;
    }
    DisplaySnapshot again;
    if (!wait_for_snapshot_match(state, again, kSnapshotSettleLimit, poll, stop) || !(again == reference)) {
      return false;
    }
    if (stop.stop_requested()) {
      return false;
    }
    state.clock->sleep_for(poll);
  }
}

std::vector<std::string> snapshot_device_ids(ServiceState& state, const velkor::ActiveTopology& topology) {
  std::set<std::string> wanted;
  for (const auto& group : topology) {
    for (const auto& id : group) {
      if (!id.empty()) {
        wanted.insert(id);
      }
    }
  }
  if (wanted.empty()) {
    return {};
  }
  // Only the comparison is in lower case; the answer keeps the stored spelling, and its order
  // comes from the set. If the enumeration fails, nothing counts as present and every wanted id is
  // reported.
  std::set<std::string> present;
  for (const auto& id : enumerate_present_devices(state)) {
    present.insert(ascii_lower(id));
  }
  std::vector<std::string> missing;
  for (const auto& id : wanted) {
    if (!present.contains(ascii_lower(id))) {
      missing.push_back(id);
    }
  }
  return missing;
}

bool prepare_session_snapshot(ServiceState& state, const std::filesystem::path& path) {
  // Only a snapshot that can never serve is removed: no topology, no modes, every display
  // excluded. Displays that are absent now (a TV switched off at logon) or a display stack that could not
  // be built say nothing about the file, and it is the user's only record of their layout.
  const auto unusable = [&path](const char* why) {
    BOOST_LOG(logging::warning_logger) << why << path_to_utf8(path);
    return remove_unusable_snapshot(path);
  };
  std::string text;
  switch (read_snapshot_file(path, text)) {
    case SnapshotFileRead::ok:
      break;
    case SnapshotFileRead::unreadable:
      BOOST_LOG(logging::warning_logger) << "Existing session snapshot cannot be opened now; keeping path="
                                         << path_to_utf8(path);
      return false;
    case SnapshotFileRead::oversize:
      return false;
    case SnapshotFileRead::refused:
      // Removing a link removes the link alone, never what it points at.
      return remove_unusable_snapshot(path);
    case SnapshotFileRead::missing:
      return unusable("Existing session snapshot could not be parsed; removing path=");
  }
  DisplaySnapshot snapshot;
  try {
    snapshot = parse_snapshot_text(text);
  } catch (const std::exception& error) {
    // Not the text the helper writes: a user's edit gone wrong, or another program's file. It is
    // not read in part, and not taken away from whoever can still mend it.
    BOOST_LOG(logging::warning_logger) << "Existing session snapshot is not a snapshot file (" << error.what()
                                       << "); keeping path=" << path_to_utf8(path);
    return false;
  }
  std::erase_if(snapshot.topology, [](const auto& group) { return group.empty(); });
  if (snapshot.topology.empty()) {
    return unusable("Existing session snapshot could not be parsed; removing path=");
  }
  if (snapshot.modes.empty()) {
    return unusable("Existing session snapshot is invalid (topology or modes missing); removing path=");
  }

  std::set<std::string> excluded;
  for (const auto& id : copy_snapshot_exclusions(state)) {
    excluded.insert(normalize_device_id(id));
  }
  const auto kept = [&](const std::string& id) {
    return excluded.empty() || !excluded.contains(normalize_device_id(id));
  };
  velkor::ActiveTopology filtered;
  std::vector<std::string> removed_excluded;
  for (const auto& group : snapshot.topology) {
    std::vector<std::string> remaining;
    for (const auto& id : group) {
      if (kept(id)) {
        remaining.push_back(id);
      } else {
        removed_excluded.push_back(id);
      }
    }
    if (!remaining.empty()) {
      filtered.push_back(std::move(remaining));
    }
  }
  if (filtered.empty()) {
    return unusable("Existing session snapshot rejected: no applicable devices remain after filtering; removing path=");
  }
  if (!state.display_stack_ready()) {
    BOOST_LOG(logging::warning_logger)
        << "Existing session snapshot kept unchecked; the display stack is not available: path=" << path_to_utf8(path);
    return true;
  }
  if (!topology_is_valid(state, filtered)) {
    return unusable("Existing session snapshot is invalid (topology or modes missing); removing path=");
  }

  std::set<std::string> present;
  for (const auto& device : enumerate_devices(state)) {
    const auto id = snapshot_id_of(device);
    if (!id.empty()) {
      present.insert(normalize_device_id(id));
    }
  }
  const bool any_present = std::any_of(filtered.begin(), filtered.end(), [&](const auto& group) {
    return std::any_of(group.begin(), group.end(),
                       [&](const std::string& id) { return present.contains(normalize_device_id(id)); });
  });
  if (!any_present) {
    BOOST_LOG(logging::info_logger)
        << "Existing session snapshot names no display present now; keeping it until they return: path="
        << path_to_utf8(path);
  }
  if (removed_excluded.empty()) {
    return true;
  }

  BOOST_LOG(logging::info_logger) << "Filtering devices from session snapshot: " << path_to_utf8(path);
  snapshot.topology = std::move(filtered);
  std::erase_if(snapshot.modes, [&](const auto& entry) { return !kept(entry.first); });
  std::erase_if(snapshot.hdr_states, [&](const auto& entry) { return !kept(entry.first); });
  if (snapshot.origins) {
    std::erase_if(*snapshot.origins, [&](const auto& entry) { return !kept(entry.first); });
  }
  if (!snapshot.primary_device.empty() && !kept(snapshot.primary_device)) {
    snapshot.primary_device.clear();
  }
  std::sort(removed_excluded.begin(), removed_excluded.end());
  removed_excluded.erase(std::unique(removed_excluded.begin(), removed_excluded.end()), removed_excluded.end());
  std::string joined;
  for (std::size_t i = 0; i < removed_excluded.size(); ++i) {
    joined += (i > 0 ? ", " : "") + removed_excluded[i];
  }
  BOOST_LOG(logging::info_logger) << "Excluded devices removed from session snapshot: [" << joined << "]";
  (void)write_snapshot_file(snapshot, path);
  return true;
}

}  // namespace display_helper
