#pragma once

// Where snapshots live and how a snapshot file is written and loaded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "display_helper/snapshots/snapshot.h"

namespace display_helper {

class ServiceState;

struct SnapshotPaths {
  std::filesystem::path golden;          // "display_golden_restore.json"
  std::filesystem::path current;         // "display_session_current.json"
  std::filesystem::path previous;        // "display_session_previous.json"
  std::filesystem::path state_file;      // "ostrilo_state.json"
  std::filesystem::path restore_record;  // "display_restore_owed.json"
};

SnapshotPaths make_snapshot_paths(const std::filesystem::path& folder);

// The UTF-8 text of a path, for the end of log lines; throws std::filesystem::filesystem_error
// for a Windows path that is not valid UTF-16.
std::string path_to_utf8(const std::filesystem::path& path);

// Writes the snapshot text, creating missing folders. The text goes to a temporary file beside
// the target that then replaces it, so a failed write never leaves a truncated snapshot behind.
// True when the file now holds the complete text. A target that is a link is refused with a
// warning; nothing else is logged.
bool write_snapshot_file(const DisplaySnapshot& snapshot, const std::filesystem::path& path);

// The same for any file of the snapshot folder: the whole text, through a temporary file beside
// it, a link refused.
bool write_folder_file(const std::filesystem::path& path, const std::string& text);

// Far above any snapshot the helper writes (a few hundred bytes a display): a larger file is none
// the helper wrote, and is never read whole.
inline constexpr std::uintmax_t kSnapshotFileLimit = 1024 * 1024;

enum class SnapshotFileRead : std::uint8_t {
  ok,
  missing,     // no such file (a folder counts as none)
  refused,     // the entry is a link (warning logged)
  unreadable,  // it exists but cannot be opened now
  oversize,    // larger than kSnapshotFileLimit (warning logged); left as it is
};

// The whole text of a snapshot file of at most kSnapshotFileLimit bytes; empty otherwise.
SnapshotFileRead read_snapshot_file(const std::filesystem::path& path, std::string& text);

// What the loader does with a display the file names that is not present now: drop it (the
// start-up view of what can be applied now), or keep it so that the restore sees it missing and
// waits for it instead of putting back a layout without it.
enum class AbsentDisplays : std::uint8_t { drop, keep };

// Reads a snapshot file and keeps only the displays that are not excluded (and, with `drop`,
// present now); no value when the file is missing, unreadable, oversize or a link, no display is
// enumerated, or no display is left. A text that is no snapshot file throws SnapshotTextError to
// the caller.
std::optional<DisplaySnapshot> load_display_snapshot(ServiceState& state, const std::filesystem::path& path,
                                                     AbsentDisplays absent = AbsentDisplays::drop);

}  // namespace display_helper
