#pragma once

// Where snapshots live and how a snapshot file is written and loaded.

#include <filesystem>
#include <optional>
#include <string>

#include "display_helper/snapshots/snapshot.h"

namespace display_helper {

class ServiceState;

struct SnapshotPaths {
  std::filesystem::path golden;      // "display_golden_restore.json"
  std::filesystem::path current;     // "display_session_current.json"
  std::filesystem::path previous;    // "display_session_previous.json"
  std::filesystem::path state_file;  // "ostrilo_state.json"
};

SnapshotPaths make_snapshot_paths(const std::filesystem::path& folder);

// The UTF-8 text of a path, for the end of log lines; throws std::filesystem::filesystem_error
// for a Windows path that is not valid UTF-16.
std::string path_to_utf8(const std::filesystem::path& path);

// Writes the snapshot text, creating missing folders. The text goes to a temporary file beside
// the target that then replaces it, so a failed write never leaves a truncated snapshot behind.
// True when the file now holds the complete text; nothing is logged.
bool write_snapshot_file(const DisplaySnapshot& snapshot, const std::filesystem::path& path);

// Reads a snapshot file and keeps only the displays that are present now and not excluded;
// no value when the file is missing or unreadable, or no display is left. A malformed mode
// number throws (std::invalid_argument / std::out_of_range) to the caller.
std::optional<DisplaySnapshot> load_display_snapshot(ServiceState& state, const std::filesystem::path& path);

}  // namespace display_helper
