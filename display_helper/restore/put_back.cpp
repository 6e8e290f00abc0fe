#include "display_helper/restore/put_back.h"

#include <chrono>
#include <vector>

#include "display_helper/restore/post_apply.h"
#include "display_helper/snapshots/signature.h"
#include "display_helper/snapshots/snapshot_apply.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/state/service_state.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;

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

// The confirmation test without applying anything.
bool already_matches(ServiceState& state, const DisplaySnapshot& snapshot, const PutBackLines& lines,
                     const RestoreCancelled& cancelled, const std::stop_token& stop) {
  DisplaySnapshot settled;
  if (confirm_against(state, snapshot, cancelled, stop, settled) != Confirmation::passed) {
    return false;
  }
  BOOST_LOG(logging::info_logger) << lines.matched;
  return true;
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

const char* bool_text(bool value) { return value ? "true" : "false"; }

// Origins go back through the post-apply step's call, recovery off.
OriginMove origin_move(ServiceState& state, const HelperPlatform& platform) {
  return
      [&state, &platform](const DisplayOrigins& origins) { return move_displays_to_origins(state, platform, origins); };
}

}  // namespace

bool snapshot_applicable(ServiceState& state, const HelperPlatform& platform, const DisplaySnapshot& snapshot,
                         const std::string& who) {
  if (const auto missing = snapshot_device_ids(state, snapshot.topology); !missing.empty()) {
    BOOST_LOG(logging::info_logger) << who << " snapshot skipped (missing devices): [" << join_ids(missing) << "]";
    return false;
  }
  // Windows' own validate-only answer: a topology it would refuse is never applied in part.
  if (!state.display_stack_ready() || !platform.validate_topology ||
      !platform.validate_topology(state, snapshot.topology)) {
    BOOST_LOG(logging::info_logger) << who << " snapshot rejected due to invalid topology.";
    return false;
  }
  return true;
}

PutBack put_back(ServiceState& state, const HelperPlatform& platform, const DisplaySnapshot& snapshot,
                 const PutBackLines& lines, const RestoreCancelled& cancelled, const std::stop_token& stop) {
  const auto before_sig = snapshot_signature(capture_display_snapshot(state));
  const auto target_sig = snapshot_signature(snapshot);
  if (cancelled()) {
    return PutBack::cancelled;
  }
  if (already_matches(state, snapshot, lines, cancelled, stop)) {
    return PutBack::matched_before_apply;
  }
  for (int attempt = 1;; ++attempt) {
    if (cancelled()) {
      return PutBack::cancelled;
    }
    apply_snapshot(state, snapshot, origin_move(state, platform));
    DisplaySnapshot settled;
    const auto outcome = confirm_against(state, snapshot, cancelled, stop, settled);
    if (outcome == Confirmation::cancelled) {
      return PutBack::cancelled;
    }
    const bool match = outcome == Confirmation::passed;
    if (attempt == 1) {
      BOOST_LOG(logging::info_logger) << lines.attempt << " attempt #1: before_sig=" << before_sig
                                      << ", current_sig=" << snapshot_signature(settled) << ", " << lines.target_sig
                                      << "=" << target_sig << ", match=" << bool_text(match);
    } else {
      BOOST_LOG(logging::info_logger) << lines.attempt << " attempt #2: current_sig=" << snapshot_signature(settled)
                                      << ", " << lines.target_sig << "=" << target_sig
                                      << ", match=" << bool_text(match);
    }
    if (match) {
      return attempt == 1 ? PutBack::applied : PutBack::applied_again;
    }
    if (attempt == 2) {
      return PutBack::not_restored;
    }
    if (!sleep_in_slices(state, kRetryPause, kPauseSlice, [&] { return stop.stop_requested() || cancelled(); })) {
      return PutBack::cancelled;
    }
    if (already_matches(state, snapshot, lines, cancelled, stop)) {
      return PutBack::matched_before_retry;
    }
  }
}

}  // namespace display_helper
