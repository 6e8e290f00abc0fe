#pragma once

// Putting a stored snapshot back on the displays, judging it only by reading the state back, and
// the start-up check of session snapshots left by an earlier run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "display_helper/snapshots/snapshot.h"
#include "display_settings/types/display_types.h"

namespace display_helper {

class ServiceState;

// What every caller of the two waits passes.
inline constexpr std::chrono::milliseconds kSnapshotSettleLimit{2000};
inline constexpr std::chrono::milliseconds kSnapshotPollInterval{150};
inline constexpr std::chrono::milliseconds kSnapshotStableTime{750};

// Moves the desktops of displays to their origins, all in one configuration change; true when it
// did.
using OriginMove = std::function<bool(const DisplayOrigins& origins)>;

// Topology, temporary modes, HDR states, the primary display when one is named, then every
// recorded origin that the displays do not have yet, all in one change through `move_origin`
// (the display device's own call when empty). Best effort: no step's answer is examined; an
// exception ends the sequence silently.
void apply_snapshot(ServiceState& state, const DisplaySnapshot& snapshot, const OriginMove& move_origin = {});

// Captures every `poll` until two consecutive non-empty captures agree (true, that capture moved
// into `settled`) or `time_limit` passes or a stop is requested (false, `settled` untouched).
// Callers pass 2000 ms and 150 ms. Time and sleeps come from state.clock.
bool wait_for_snapshot_match(ServiceState& state, DisplaySnapshot& settled, std::chrono::milliseconds time_limit,
                             std::chrono::milliseconds poll, std::stop_token stop);

// True when the settled state stays the same for `stability` (callers pass 750 ms, 150 ms); each
// re-check is a settle wait of kSnapshotSettleLimit.
bool confirm_snapshot_stable(ServiceState& state, std::chrono::milliseconds stability, std::chrono::milliseconds poll,
                             std::stop_token stop);

// The ids of the topology that no present display carries (ASCII case ignored, no trimming),
// sorted, spelled as stored; empty when all are present. Enumerates nothing for an empty topology.
std::vector<std::string> snapshot_device_ids(ServiceState& state, const velkor::ActiveTopology& topology);

// Start-up check of a session snapshot file: removes a snapshot that can never serve (no topology
// or modes, an invalid topology, every display excluded, a link) and answers false; rewrites one
// naming excluded displays; keeps one whose displays are absent for now or that cannot be checked
// without a display stack. True when a usable file remains; false also for a file that cannot be
// opened now or is no snapshot file (larger than any, not JSON, or JSON of another shape), which
// is kept.
bool prepare_session_snapshot(ServiceState& state, const std::filesystem::path& path);

}  // namespace display_helper
