#include "display_helper/restore/restore_attempt.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "display_helper/restore/post_apply.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/reparse_point.h"
#include "display_helper/snapshots/signature.h"
#include "display_helper/snapshots/snapshot_apply.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kRetryPause = 700ms;
constexpr auto kPauseSlice = 50ms;

enum class Confirmation { passed, failed, cancelled };

// Settle, compare with the target, then watch it hold. `settled` keeps what the settle read (empty
// when it did not settle) for the attempt line.
Confirmation confirm_against(ServiceState& state, const DisplaySnapshot& target, const RestoreCancelled& cancelled,
                             const std::stop_token& stop, DisplaySnapshot& settled) {
  settled = {};
  const bool did_settle = wait_for_snapshot_match(state, settled, kSnapshotSettleLimit, kSnapshotPollInterval, stop);
  if (cancelled()) {
    return Confirmation::cancelled;
  }
  if (did_settle && settled == target &&
      confirm_snapshot_stable(state, kSnapshotStableTime, kSnapshotPollInterval, stop)) {
    return Confirmation::passed;
  }
  return Confirmation::failed;
}

// False when a stop or the cancellation ended the pause.
bool pause_before_retry(ServiceState& state, const RestoreCancelled& cancelled, const std::stop_token& stop) {
  return sleep_in_slices(state, kRetryPause, kPauseSlice, [&] { return stop.stop_requested() || cancelled(); });
}

std::string join_ids(const std::vector<std::string>& ids) {
  std::string text;
  for (const auto& id : ids) {
    if (!text.empty()) {
      text += ", ";
    }
    text += id;
  }
  return text;
}

// A file that exists but cannot be read back is treated like a missing one, so one damaged
// snapshot never keeps the others from being tried. Displays the file names that are absent now
// stay in it: the attempt then waits for them instead of putting back a layout without them.
std::optional<DisplaySnapshot> load_snapshot(ServiceState& state, const fs::path& path, const std::string& what) {
  try {
    if (auto snapshot = load_display_snapshot(state, path, AbsentDisplays::keep)) {
      return snapshot;
    }
  } catch (const std::exception& error) {
    BOOST_LOG(logging::warning_logger) << what << " snapshot could not be read (" << error.what()
                                       << "): " << path_to_utf8(path);
    return std::nullopt;
  }
  if (snapshot_can_never_serve(state, path)) {
    BOOST_LOG(logging::info_logger) << what << " snapshot can never serve as it stands; skipped and kept: "
                                    << path_to_utf8(path);
  }
  return std::nullopt;
}

bool topology_accepted(ServiceState& state, const velkor::ActiveTopology& topology) {
  try {
    if (!state.display_stack_ready()) {
      return false;
    }
    const auto use = state.use_display_stack();
    return state.display_control->isTopologyValid(topology);
  } catch (...) {
    return false;
  }
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Origins go back through the post-apply step's call, recovery off.
OriginMove origin_move(ServiceState& state, const HelperPlatform& platform) {
  return
      [&state, &platform](const DisplayOrigins& origins) { return move_displays_to_origins(state, platform, origins); };
}

// Exact-text presence of every golden id; logs the first absent one.
bool golden_devices_present(ServiceState& state, const DisplaySnapshot& golden) {
  std::set<std::string> wanted;
  for (const auto& group : golden.topology) {
    wanted.insert(group.begin(), group.end());
  }
  if (wanted.empty()) {
    return true;
  }
  std::set<std::string> present;
  try {
    const auto capture = capture_display_snapshot(state);
    for (const auto& [id, mode] : capture.modes) {
      present.insert(id);
    }
    const auto enumerated = enumerate_present_devices(state);
    present.insert(enumerated.begin(), enumerated.end());
    if (present.empty()) {
      for (const auto& group : capture.topology) {
        present.insert(group.begin(), group.end());
      }
    }
  } catch (...) {
  }
  for (const auto& id : wanted) {
    if (!present.contains(id)) {
      BOOST_LOG(logging::info_logger) << "Skipping golden: device not present: " << id;
      return false;
    }
  }
  return true;
}

}  // namespace

bool matches_session_snapshot(ServiceState& state, const DisplaySnapshot& snapshot, const std::string& label,
                              const RestoreCancelled& cancelled, std::stop_token stop) {
  DisplaySnapshot settled;
  if (confirm_against(state, snapshot, cancelled, stop, settled) != Confirmation::passed) {
    return false;
  }
  BOOST_LOG(logging::info_logger) << "Session restore (" << label
                                  << "): current state already matches baseline; skipping apply.";
  return true;
}

bool matches_golden_snapshot(ServiceState& state, const DisplaySnapshot& snapshot, const RestoreCancelled& cancelled,
                             std::stop_token stop) {
  DisplaySnapshot settled;
  if (confirm_against(state, snapshot, cancelled, stop, settled) != Confirmation::passed) {
    return false;
  }
  BOOST_LOG(logging::info_logger) << "Golden restore: current state already matches golden snapshot; skipping apply.";
  return true;
}

bool restore_from_session(ServiceState& state, const HelperPlatform& platform, const fs::path& path,
                          const std::string& label, const RestoreCancelled& cancelled, std::stop_token stop,
                          bool& attempted) {
  attempted = false;
  const auto snapshot = load_snapshot(state, path, label);
  if (!snapshot) {
    BOOST_LOG(logging::info_logger) << label << " snapshot not available.";
    return false;
  }
  if (const auto missing = snapshot_device_ids(state, snapshot->topology); !missing.empty()) {
    BOOST_LOG(logging::info_logger) << label << " snapshot skipped (missing devices): [" << join_ids(missing) << "]";
    return false;
  }
  if (!topology_accepted(state, snapshot->topology)) {
    BOOST_LOG(logging::info_logger) << label << " snapshot rejected due to invalid topology.";
    return false;
  }
  const auto before_sig = snapshot_signature(capture_display_snapshot(state));
  const auto baseline_sig = snapshot_signature(*snapshot);
  const auto confirmed = [&] {
    state.last_session_restore_ms = state.now_ms();
    return true;
  };
  if (cancelled()) {
    return false;
  }
  if (matches_session_snapshot(state, *snapshot, label, cancelled, stop)) {
    return confirmed();
  }
  if (cancelled()) {
    return false;
  }

  attempted = true;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    apply_snapshot(state, *snapshot, origin_move(state, platform));
    DisplaySnapshot settled;
    const auto outcome = confirm_against(state, *snapshot, cancelled, stop, settled);
    if (outcome == Confirmation::cancelled) {
      return false;
    }
    const bool match = outcome == Confirmation::passed;
    if (attempt == 1) {
      BOOST_LOG(logging::info_logger) << "Session restore (" << label << ") attempt #1: before_sig=" << before_sig
                                      << ", current_sig=" << snapshot_signature(settled)
                                      << ", baseline_sig=" << baseline_sig << ", match=" << bool_text(match);
    } else {
      BOOST_LOG(logging::info_logger) << "Session restore (" << label
                                      << ") attempt #2: current_sig=" << snapshot_signature(settled)
                                      << ", baseline_sig=" << baseline_sig << ", match=" << bool_text(match);
    }
    if (match) {
      return confirmed();
    }
    if (attempt == 2) {
      return false;
    }
    if (cancelled() || !pause_before_retry(state, cancelled, stop)) {
      return false;
    }
    if (matches_session_snapshot(state, *snapshot, label, cancelled, stop)) {
      return confirmed();
    }
  }
  return false;
}

bool restore_from_golden(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                         std::stop_token stop) {
  if (cancelled()) {
    return false;
  }
  const auto golden = load_snapshot(state, state.golden_snapshot_path, "Golden");
  if (!golden || cancelled()) {
    return false;
  }
  if (const auto missing = snapshot_device_ids(state, golden->topology); !missing.empty()) {
    BOOST_LOG(logging::info_logger) << "Golden snapshot skipped (missing devices): [" << join_ids(missing) << "]";
    return false;
  }
  if (!platform.validate_topology || !platform.validate_topology(state, golden->topology)) {
    return false;
  }
  const auto last_session = state.last_session_restore_ms.load();
  if (last_session != 0 && state.now_ms() - last_session < kGoldenGuardMs) {
    BOOST_LOG(logging::info_logger) << "Skipping golden: recent session restore success guard active.";
    return false;
  }
  if (!golden_devices_present(state, *golden)) {
    return false;
  }
  const auto before_sig = snapshot_signature(capture_display_snapshot(state));
  const auto golden_sig = snapshot_signature(*golden);
  const auto confirmed = [&](const char* line) {
    BOOST_LOG(logging::info_logger) << line;
    clear_session_snapshots(state);
    return true;
  };
  if (cancelled()) {
    return false;
  }
  if (matches_golden_snapshot(state, *golden, cancelled, stop)) {
    return confirmed("Golden restore confirmed without apply; clearing session restore snapshots.");
  }
  if (cancelled()) {
    return false;
  }
  for (int attempt = 1; attempt <= 2; ++attempt) {
    apply_snapshot(state, *golden, origin_move(state, platform));
    DisplaySnapshot settled;
    const auto outcome = confirm_against(state, *golden, cancelled, stop, settled);
    if (outcome == Confirmation::cancelled) {
      return false;
    }
    const bool match = outcome == Confirmation::passed;
    if (attempt == 1) {
      BOOST_LOG(logging::info_logger) << "Golden restore attempt #1: before_sig=" << before_sig
                                      << ", current_sig=" << snapshot_signature(settled)
                                      << ", golden_sig=" << golden_sig << ", match=" << bool_text(match);
      if (match) {
        return confirmed("Golden restore confirmed; clearing session restore snapshots.");
      }
      if (cancelled() || !pause_before_retry(state, cancelled, stop) || cancelled()) {
        return false;
      }
      if (matches_golden_snapshot(state, *golden, cancelled, stop)) {
        return confirmed("Golden restore confirmed before retry apply; clearing session restore snapshots.");
      }
    } else {
      BOOST_LOG(logging::info_logger) << "Golden restore attempt #2: current_sig=" << snapshot_signature(settled)
                                      << ", golden_sig=" << golden_sig << ", match=" << bool_text(match);
      if (match) {
        return confirmed("Golden restore confirmed (retry); clearing session restore snapshots.");
      }
    }
  }
  return false;
}

bool try_session_restore(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                         std::stop_token stop) {
  bool current_attempted = false;
  if (restore_from_session(state, platform, state.current_snapshot_path, "current", cancelled, stop,
                           current_attempted)) {
    promote_session_snapshot(state, "restore success");
    return true;
  }
  bool previous_attempted = false;
  if (!restore_from_session(state, platform, state.previous_snapshot_path, "previous", cancelled, stop,
                            previous_attempted)) {
    return false;
  }
  if (current_attempted) {
    // The current layout was applied and did not hold: it must not be tried again after this
    // one. One that was only skipped (a display absent for now) is kept for a later restore.
    std::error_code ec;
    fs::remove(state.current_snapshot_path, ec);
  }
  return true;
}

bool attempt_restore(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                     std::stop_token stop) {
  if (state.always_restore_from_golden) {
    BOOST_LOG(logging::info_logger) << "Restore: using golden-first strategy (always_restore_from_golden=true)";
    return restore_from_golden(state, platform, cancelled, stop) ||
           try_session_restore(state, platform, cancelled, stop);
  }
  return try_session_restore(state, platform, cancelled, stop) || restore_from_golden(state, platform, cancelled, stop);
}

bool snapshot_can_never_serve(ServiceState& state, const fs::path& path) {
  std::string text;
  switch (read_snapshot_file(path, text)) {
    case SnapshotFileRead::ok:
      break;
    case SnapshotFileRead::refused:
    case SnapshotFileRead::oversize:
      return true;
    case SnapshotFileRead::missing:
    case SnapshotFileRead::unreadable:
      return false;
  }
  DisplaySnapshot snapshot;
  try {
    snapshot = parse_snapshot_text(text);
  } catch (const std::exception&) {
    return true;
  }
  std::set<std::string> excluded;
  for (const auto& id : copy_snapshot_exclusions(state)) {
    excluded.insert(normalize_device_id(id));
  }
  const auto kept = [&](const std::string& id) { return !excluded.contains(normalize_device_id(id)); };
  const bool any_display = std::any_of(snapshot.topology.begin(), snapshot.topology.end(), [&](const auto& group) {
    return std::any_of(group.begin(), group.end(), kept);
  });
  const bool any_mode =
      std::any_of(snapshot.modes.begin(), snapshot.modes.end(), [&](const auto& entry) { return kept(entry.first); });
  return !any_display || !any_mode;
}

bool any_snapshot_could_serve(ServiceState& state) {
  for (const auto* path : {&state.current_snapshot_path, &state.previous_snapshot_path, &state.golden_snapshot_path}) {
    std::error_code ec;
    if (!path->empty() && fs::exists(*path, ec) && !ec && !snapshot_can_never_serve(state, *path)) {
      return true;
    }
  }
  return false;
}

void clear_session_snapshots(ServiceState& state) {
  std::error_code current_ec;
  std::error_code previous_ec;
  const bool current_removed = fs::remove(state.current_snapshot_path, current_ec) && !current_ec;
  const bool previous_removed = fs::remove(state.previous_snapshot_path, previous_ec) && !previous_ec;
  BOOST_LOG(logging::info_logger) << "Golden restore cleanup: removed current=" << bool_text(current_removed)
                                  << ", previous=" << bool_text(previous_removed);
  if (current_ec) {
    BOOST_LOG(logging::warning_logger) << "Golden restore cleanup: failed to remove current session snapshot '"
                                       << path_to_utf8(state.current_snapshot_path) << "' (ec=" << current_ec.value()
                                       << ")";
  }
  if (previous_ec) {
    BOOST_LOG(logging::warning_logger) << "Golden restore cleanup: failed to remove previous session snapshot '"
                                       << path_to_utf8(state.previous_snapshot_path) << "' (ec=" << previous_ec.value()
                                       << ")";
  }
}

void promote_session_snapshot(ServiceState& state, const std::string& reason) {
  std::error_code ec;
  if (!fs::exists(state.current_snapshot_path, ec) || ec) {
    return;
  }
  if (is_reparse_point(state.current_snapshot_path)) {
    // The copy fallback below would follow the link and copy whatever it points at.
    BOOST_LOG(logging::warning_logger) << "Session snapshot promotion (" << reason
                                       << ") refused: the current snapshot is a link or reparse point";
    return;
  }
  const auto& current = state.current_snapshot_path;
  const auto& previous = state.previous_snapshot_path;
  if (previous.has_parent_path()) {
    fs::create_directories(previous.parent_path(), ec);
  }
  fs::remove(previous, ec);
  bool done = false;
  fs::rename(current, previous, ec);
  if (!ec) {
    done = true;
  } else {
    std::error_code copy_ec;
    fs::copy_file(current, previous, fs::copy_options::overwrite_existing, copy_ec);
    if (!copy_ec) {
      fs::remove(current, ec);
      done = true;
    }
  }
  if (done) {
    BOOST_LOG(logging::info_logger) << "Session snapshot promotion (" << reason << ") current->previous result=true";
  } else {
    BOOST_LOG(logging::warning_logger) << "Session snapshot promotion (" << reason
                                       << ") current->previous result=false";
  }
}

}  // namespace display_helper
