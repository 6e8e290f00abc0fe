#pragma once

// Putting one snapshot back on the displays and confirming that it holds: the one loop that every
// restore goes through, whichever snapshot serves (a session snapshot, the golden one, the layout
// from before a stream). A layout counts as restored only when the state settles, equals the
// snapshot and stays equal for 750 ms; the signatures are only logged.

#include <cstdint>
#include <stop_token>
#include <string>

#include "display_helper/restore/apply_handler_platform.h"
#include "display_helper/snapshots/snapshot.h"

namespace display_helper {

class ServiceState;

// What one kind of snapshot writes in the loop's lines.
struct PutBackLines {
  std::string attempt;     // "Session restore (current)", "Golden restore"
  std::string target_sig;  // "baseline_sig", "golden_sig"
  std::string matched;     // the line of a state that already matches
};

enum class PutBack : std::uint8_t {
  not_restored,
  cancelled,
  matched_before_apply,
  applied,
  matched_before_retry,
  applied_again,
};

inline bool restored(PutBack outcome) { return outcome != PutBack::not_restored && outcome != PutBack::cancelled; }

// Every display the snapshot names is present and Windows accepts its topology; else the line
// says why, `who` naming the snapshot ("current", "Golden").
bool snapshot_applicable(ServiceState& state, const HelperPlatform& platform, const DisplaySnapshot& snapshot,
                         const std::string& who);

// The present state already matches, or the snapshot is applied and confirmed, at most twice with
// a pause of 700 ms between.
PutBack put_back(ServiceState& state, const HelperPlatform& platform, const DisplaySnapshot& snapshot,
                 const PutBackLines& lines, const RestoreCancelled& cancelled, const std::stop_token& stop);

}  // namespace display_helper
