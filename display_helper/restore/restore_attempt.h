#pragma once

// One restore attempt: the current, then the previous session snapshot, then the golden one (the
// golden one first when the host asked for it), and last the layout kept in memory from just
// before this run's stream. A layout counts as restored only when the state
// settles, equals the snapshot and stays equal for 750 ms; the signatures are only logged.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

#include "display_helper/restore/apply_handler_platform.h"

namespace display_helper {

class ServiceState;

// After a confirmed session restore, golden restores wait this long.
inline constexpr std::int64_t kGoldenGuardMs = 60'000;

// Current, then previous session snapshot, then the golden one (golden first when the host asked
// for it), then the layout from before this run's stream; true when one was put back and
// confirmed and nothing is owed any more.
bool attempt_restore(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                     std::stop_token stop);

// A snapshot file that is there but can never serve as it stands: its text does not read, it is
// a link, or it names no display that the exclusions leave (or no mode for one). The attempts
// skip such a file and keep it; a changed file or exclusion list is judged anew. False for a file
// that is missing or cannot be opened now.
bool snapshot_can_never_serve(ServiceState& state, const std::filesystem::path& path);

// True while one of the three snapshot files is there and could serve, now or once its displays
// are back.
bool any_snapshot_could_serve(ServiceState& state);

// Removes both session snapshot files.
void clear_session_snapshots(ServiceState& state);

// Moves the current session snapshot to the previous one.
void promote_session_snapshot(ServiceState& state, const std::string& reason);

}  // namespace display_helper
