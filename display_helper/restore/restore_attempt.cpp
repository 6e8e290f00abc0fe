#include "display_helper/restore/restore_attempt.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "display_helper/restore/put_back.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/reparse_point.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;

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

const char* bool_text(bool value) { return value ? "true" : "false"; }

// The snapshot ids the display stack enumerates; none, with a line saying what failed, when the
// enumeration cannot be read: a list read in part says nothing about what is absent.
std::optional<std::set<std::string>> enumerated_ids(ServiceState& state) {
  if (!state.display_stack_ready()) {
    return std::set<std::string>{};
  }
  std::string failure;
  try {
    const auto use = state.use_display_stack();
    std::set<std::string> ids;
    for (const auto& device : state.display_control->enumAvailableDevices(velkor::DeviceInfoDetail::Basic)) {
      if (auto id = snapshot_id_of(device); !id.empty()) {
        ids.insert(std::move(id));
      }
    }
    return ids;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "an unknown error";
  }
  BOOST_LOG(logging::info_logger) << "Skipping golden: the displays present could not be read (" << failure
                                  << "); trying again at the next attempt.";
  return std::nullopt;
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
  auto present = enumerated_ids(state);
  if (!present) {
    return false;
  }
  const auto capture = capture_display_snapshot(state);
  for (const auto& [id, mode] : capture.modes) {
    present->insert(id);
  }
  if (present->empty()) {
    for (const auto& group : capture.topology) {
      present->insert(group.begin(), group.end());
    }
  }
  for (const auto& id : wanted) {
    if (!present->contains(id)) {
      BOOST_LOG(logging::info_logger) << "Skipping golden: device not present: " << id;
      return false;
    }
  }
  return true;
}

// A session snapshot: restored when put back, `attempted` when it was applicable.
bool restore_from_session(ServiceState& state, const HelperPlatform& platform, const fs::path& path,
                          const std::string& label, const RestoreCancelled& cancelled, const std::stop_token& stop,
                          bool& attempted) {
  attempted = false;
  const auto snapshot = load_snapshot(state, path, label);
  if (!snapshot) {
    BOOST_LOG(logging::info_logger) << label << " snapshot not available.";
    return false;
  }
  if (!snapshot_applicable(state, platform, *snapshot, label)) {
    return false;
  }
  const PutBackLines lines{"Session restore (" + label + ")", "baseline_sig",
                           "Session restore (" + label + "): current state already matches baseline; skipping apply."};
  const auto outcome = put_back(state, platform, *snapshot, lines, cancelled, stop);
  attempted = outcome != PutBack::matched_before_apply && outcome != PutBack::cancelled;
  if (!restored(outcome)) {
    return false;
  }
  state.last_session_restore_ms = state.now_ms();
  return true;
}

bool restore_from_golden(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                         const std::stop_token& stop) {
  if (cancelled()) {
    return false;
  }
  const auto golden = load_snapshot(state, state.golden_snapshot_path, "Golden");
  if (!golden || cancelled() || !snapshot_applicable(state, platform, *golden, "Golden")) {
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
  const PutBackLines lines{"Golden restore", "golden_sig",
                           "Golden restore: current state already matches golden snapshot; skipping apply."};
  const char* confirmed = nullptr;
  switch (put_back(state, platform, *golden, lines, cancelled, stop)) {
    case PutBack::not_restored:
    case PutBack::cancelled:
      return false;
    case PutBack::matched_before_apply:
      confirmed = "Golden restore confirmed without apply; clearing session restore snapshots.";
      break;
    case PutBack::applied:
      confirmed = "Golden restore confirmed; clearing session restore snapshots.";
      break;
    case PutBack::matched_before_retry:
      confirmed = "Golden restore confirmed before retry apply; clearing session restore snapshots.";
      break;
    case PutBack::applied_again:
      confirmed = "Golden restore confirmed (retry); clearing session restore snapshots.";
      break;
  }
  BOOST_LOG(logging::info_logger) << confirmed;
  clear_session_snapshots(state);
  return true;
}

bool try_session_restore(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                         const std::stop_token& stop) {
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

// The layout the displays had just before this run's stream, kept in memory: the way back when no
// file can serve (a TV an older snapshot names is off, the folder cannot be written). It undoes
// the stream; a restore an earlier run left stays owed until its own files can serve.
bool restore_layout_before_stream(ServiceState& state, const HelperPlatform& platform,
                                  const RestoreCancelled& cancelled, const std::stop_token& stop) {
  const auto text = state.restore.layout_before_stream();
  if (!text || cancelled()) {
    return false;
  }
  const auto layout = parse_snapshot_text(*text);
  if (!snapshot_applicable(state, platform, layout, "pre-stream")) {
    return false;
  }
  const PutBackLines lines{"Session restore (pre-stream)", "baseline_sig",
                           "Session restore (pre-stream): current state already matches baseline; skipping apply."};
  if (!restored(put_back(state, platform, layout, lines, cancelled, stop))) {
    return false;
  }
  if (state.restore.stream_change_undone()) {
    BOOST_LOG(logging::info_logger) << "The displays are back as they were before this stream; the restore of the "
                                       "user's layout that an earlier run left is still owed, and waits until its "
                                       "snapshot can serve.";
    return false;
  }
  return true;
}

}  // namespace

bool attempt_restore(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                     std::stop_token stop) {
  if (state.always_restore_from_golden) {
    BOOST_LOG(logging::info_logger) << "Restore: using golden-first strategy (always_restore_from_golden=true)";
    return restore_from_golden(state, platform, cancelled, stop) ||
           try_session_restore(state, platform, cancelled, stop) ||
           restore_layout_before_stream(state, platform, cancelled, stop);
  }
  return try_session_restore(state, platform, cancelled, stop) ||
         restore_from_golden(state, platform, cancelled, stop) ||
         restore_layout_before_stream(state, platform, cancelled, stop);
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

// Both files are tried independently, each with its own error code, so a failure on one does not
// keep the other. A file that was already absent is logged as not removed but gives no warning,
// because fs::remove reports no error for it.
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

// Moves the current snapshot over the previous one. Nothing happens when there is no current file
// or its existence cannot be determined. Errors are logged, not thrown, so the restore that led
// here still counts as successful.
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
    // Errors from here and from the removal below are not tested: if they matter, the rename or
    // the copy fails too and decides the result.
    fs::create_directories(previous.parent_path(), ec);
  }
  fs::remove(previous, ec);
  bool done = false;
  fs::rename(current, previous, ec);
  if (!ec) {
    done = true;
  } else {
    // A rename can fail where a copy works, for instance between two volumes. The current file is
    // removed only after the copy succeeded, so a failed copy does not cost the only good
    // snapshot. Once the copy exists, the promotion counts as done whether or not that removal
    // works.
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
