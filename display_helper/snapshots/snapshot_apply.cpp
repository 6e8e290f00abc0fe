#include "display_helper/snapshots/snapshot_apply.h"

#include <algorithm>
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

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

bool topology_is_valid(ServiceState& state, const velkor::ActiveTopology& topology) {
  if (!state.display_stack_ready()) {
    return false;
  }
  try {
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

void apply_snapshot(ServiceState& state, const DisplaySnapshot& snapshot) {
  if (!state.display_stack_ready()) {
    return;
  }
  auto& display = *state.display_control;
  // Success is judged by reading the state back afterwards, so no single answer is consulted.
  try {
    (void)display.setTopology(snapshot.topology);
    (void)display.setDisplayModesTemporarily(snapshot.modes);
    (void)display.setHdrStates(snapshot.hdr_states);
    if (!snapshot.primary_device.empty()) {
      (void)display.setAsPrimary(snapshot.primary_device);
    }
  } catch (...) {
  }
}

bool wait_for_snapshot_match(ServiceState& state, DisplaySnapshot& settled, std::chrono::milliseconds time_limit,
                             std::chrono::milliseconds poll, std::stop_token stop) {
  const auto start = state.now_ms();
  std::optional<DisplaySnapshot> previous;
  while (state.now_ms() - start < time_limit.count()) {
    if (stop.stop_requested()) {
      return false;
    }
    auto capture = capture_display_snapshot(state);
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

bool confirm_snapshot_stable(ServiceState& state, std::chrono::milliseconds stability, std::chrono::milliseconds poll,
                             std::stop_token stop) {
  DisplaySnapshot reference;
  if (!wait_for_snapshot_match(state, reference, kSnapshotSettleLimit, poll, stop)) {
    return false;
  }
  const auto start = state.now_ms();
  // Bounded by time: every pass sleeps at least twice `poll` or ends the call.
  for (;;) {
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
  std::optional<DisplaySnapshot> loaded;
  try {
    loaded = load_display_snapshot(state, path);
  } catch (...) {
    loaded.reset();
  }
  if (!loaded) {
    BOOST_LOG(logging::warning_logger) << "Existing session snapshot could not be parsed; removing path="
                                       << path_to_utf8(path);
    return remove_unusable_snapshot(path);
  }
  DisplaySnapshot& snapshot = *loaded;
  if (!topology_is_valid(state, snapshot.topology) || snapshot.modes.empty()) {
    BOOST_LOG(logging::warning_logger)
        << "Existing session snapshot is invalid (topology or modes missing); removing path=" << path_to_utf8(path);
    return remove_unusable_snapshot(path);
  }

  std::set<std::string> present;
  for (const auto& device : enumerate_devices(state)) {
    const auto id = snapshot_id_of(device);
    if (!id.empty()) {
      present.insert(normalize_device_id(id));
    }
  }
  std::set<std::string> excluded;
  for (const auto& id : copy_snapshot_exclusions(state)) {
    excluded.insert(normalize_device_id(id));
  }
  const auto applicable = [&](const std::string& id) { return is_device_allowed(id, present, excluded); };

  velkor::ActiveTopology filtered;
  std::vector<std::string> removed_excluded;
  for (const auto& group : snapshot.topology) {
    std::vector<std::string> kept;
    for (const auto& id : group) {
      if (applicable(id)) {
        kept.push_back(id);
      } else if (!excluded.empty() && excluded.contains(normalize_device_id(id))) {
        removed_excluded.push_back(id);
      }
    }
    if (!kept.empty()) {
      filtered.push_back(std::move(kept));
    }
  }
  if (filtered.empty()) {
    BOOST_LOG(logging::warning_logger)
        << "Existing session snapshot rejected: no applicable devices remain after filtering; removing path="
        << path_to_utf8(path);
    return remove_unusable_snapshot(path);
  }
  if (filtered == snapshot.topology && removed_excluded.empty()) {
    return true;
  }

  BOOST_LOG(logging::info_logger) << "Filtering devices from session snapshot: " << path_to_utf8(path);
  snapshot.topology = std::move(filtered);
  std::erase_if(snapshot.modes, [&](const auto& entry) { return !applicable(entry.first); });
  std::erase_if(snapshot.hdr_states, [&](const auto& entry) { return !applicable(entry.first); });
  if (!snapshot.primary_device.empty() && !applicable(snapshot.primary_device)) {
    snapshot.primary_device.clear();
  }
  if (!removed_excluded.empty()) {
    std::sort(removed_excluded.begin(), removed_excluded.end());
    removed_excluded.erase(std::unique(removed_excluded.begin(), removed_excluded.end()), removed_excluded.end());
    std::string joined;
    for (std::size_t i = 0; i < removed_excluded.size(); ++i) {
      joined += (i > 0 ? ", " : "") + removed_excluded[i];
    }
    BOOST_LOG(logging::info_logger) << "Excluded devices removed from session snapshot: [" << joined << "]";
  }
  (void)write_snapshot_file(snapshot, path);
  return true;
}

}  // namespace display_helper
