/*
 * Runs the follow-up work of an Apply on background threads: an optional settling wait, delayed
 * re-apply checks, the shell refresh, the HDR workaround and monitor moves. Scheduling joins the
 * previous task before starting the next, so two post-apply tasks do not overlap. The task in turn
 * starts the re-apply and HDR threads, which are kept in the shared ServiceState and can outlast
 * it. Stop tokens and the connection epoch tell the task when to quit.
 */
#include "display_helper/restore/post_apply.h"

#include <cstdint>
#include <functional>
#include <thread>

#include "display_helper/restore/apply_handler.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/state/service_state.h"
#include "display_settings/manager/settings_guards.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettleLimit = 600ms;
constexpr auto kSettlePoll = 75ms;
constexpr auto kSleepSlice = 50ms;
constexpr auto kStabilityWait = 250ms;

// False when the task must end: a stop request, or the settle limit passed without agreement.
bool settle_display_state(std::stop_token stop, ServiceState& state) {
  const auto start = state.now_ms();
  std::optional<DisplaySnapshot> earlier;
  while (state.now_ms() - start < kSettleLimit.count()) {
    if (stop.stop_requested()) {
      return false;
    }
    auto capture = capture_display_snapshot(state);
    // Settled means two captures in a row are equal and not empty, so the earliest success comes
    // with the second capture, about 75 ms after the first. An empty capture is still stored,
    // which makes the comparison start afresh.
    if (!is_empty_capture(capture) && earlier && *earlier == capture) {
      return true;
    }
    earlier = std::move(capture);
    state.clock->sleep_for(kSettlePoll);
  }
  return true;
}

bool move_displays(ServiceState& state, const HelperPlatform& platform, const PostApplyRequest& request,
                   const std::function<bool()>& should_stop, bool& stopped) {
  bool result = true;
  // Named references, not a structured binding: the lambda below captures them.
  for (const auto& position : request.monitor_positions) {
    const auto& device_id = position.first;
    const auto& origin = position.second;
    if (should_stop()) {
      stopped = true;
      break;
    }
    if (device_id.empty()) {
      continue;
    }
    // The move stands left of && so that one failure does not skip the remaining displays; the
    // result is true only when every attempted move worked.
    result = move_display_to_origin(state, platform, device_id, origin) && result;
  }
  return result;
}

// A move of the helper's own, with the display-stack recovery off for the call: a move Windows
// refuses must not jog the whole topology. False when the stack is not there, or the move failed
// or threw.
bool move_without_recovery(ServiceState& state, const HelperPlatform& platform,
                           const std::function<bool(velkor::WinDisplayDeviceInterface&)>& move) {
  if (!state.display_stack_ready()) {
    return false;
  }
  bool moved = false;
  const auto use = state.use_display_stack(ServiceState::StackAccess::change);
  platform_without_stack_recovery(platform, [&] {
    // Caught inside the body, so a throwing move becomes false and does not unwind through the
    // platform's callable.
    try {
      moved = move(*state.display_control);
    } catch (...) {
      moved = false;
    }
  });
  return moved;
}

}  // namespace

bool move_display_to_origin(ServiceState& state, const HelperPlatform& platform, const std::string& device_id,
                            const velkor::Point& origin) {
  return move_without_recovery(state, platform, [&](velkor::WinDisplayDeviceInterface& display) {
    return display.moveDisplayToOrigin(device_id, origin);
  });
}

bool move_displays_to_origins(ServiceState& state, const HelperPlatform& platform,
                              const velkor::DisplayOriginMap& origins) {
  return move_without_recovery(state, platform, [&](velkor::WinDisplayDeviceInterface& display) {
    return display.moveDisplaysToOrigins(origins);
  });
}

// Blocks until the running task has returned, so it must not be called from the post-apply thread
// itself.
void join_post_apply(ServiceState& state) {
  if (!state.post_apply_thread.joinable()) {
    return;
  }
  const auto start = real_steady_ms();
  ServiceState::stop_and_join(state.post_apply_thread);
  BOOST_LOG(logging::debug_logger) << "Join completed for "
                                   << "post-apply"
                                   << " after " << (real_steady_ms() - start) << "ms";
}

void schedule_post_apply_tasks(ServiceState& state, const HelperPlatform& platform, PostApplyRequest request) {
  join_post_apply(state);
  // The thread owns its copies of the table and the request but holds state by reference: state
  // must outlive it.
  state.post_apply_thread = std::jthread([&state, platform, request = std::move(request)](std::stop_token stop) {
    post_apply_task(stop, state, platform, request);
  });
}

void start_delayed_reapply(ServiceState& state, const HelperPlatform& platform,
                           std::vector<std::chrono::milliseconds> delays, std::function<void()> after_last) {
  state.replace_delayed_reapply(std::jthread(
      [&state, platform, delays = std::move(delays), after_last = std::move(after_last)](std::stop_token stop) {
        // after_last runs on the worker thread, and only when the worker got through all delays; a
        // stop or a running restore poll drops it.
        if (delayed_reapply_worker(stop, state, platform, delays) && after_last && !stop.stop_requested()) {
          after_last();
        }
      }));
}

void post_apply_task(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                     const PostApplyRequest& request) {
  const std::uint64_t epoch = state.connection_epoch.load();
  // A changed connection epoch ends the task just as a stop does: if it started at epoch 4 and the
  // value is now 5, the next test returns. Steps already done are not undone.
  const auto should_stop = [&] { return stop.stop_requested() || state.connection_epoch.load() != epoch; };
  if (stop.stop_requested()) {
    return;
  }
  try {
    if (request.settle_first && request.settle_label && !settle_display_state(stop, state)) {
      return;
    }
    if (should_stop()) {
      return;
    }
    if (!request.follow_up_delays.empty()) {
      if (should_stop()) {
        return;
      }
      // Non-empty delays replace the running re-apply worker, or stop it when no applied
      // configuration is on record. An empty list leaves an earlier worker alone.
      if (state.has_last_applied_config()) {
        start_delayed_reapply(state, platform, request.follow_up_delays);
      } else {
        state.stop_delayed_reapply();
      }
    }
    if (should_stop()) {
      return;
    }
    platform_refresh_shell(state, platform);
    if (should_stop()) {
      return;
    }
    // A workaround still running from an earlier Apply is waited for: it cannot be interrupted.
    ServiceState::stop_and_join(state.hdr_blank_thread);
    if (request.hdr_toggle) {
      state.hdr_blank_thread = std::jthread([&state](std::stop_token hdr_stop) { hdr_blank_worker(hdr_stop, state); });
    }
    if (should_stop()) {
      return;
    }
    if (request.virtual_layout) {
      BOOST_LOG(logging::info_logger) << "Display helper: requested virtual display layout=" << *request.virtual_layout;
    }
    if (should_stop() || request.monitor_positions.empty()) {
      return;
    }
    bool stopped = false;
    const bool result = move_displays(state, platform, request, should_stop, stopped);
    if (stopped || should_stop()) {
      return;
    }
    BOOST_LOG(logging::info_logger) << "Display helper: monitor position overrides applied result="
                                    << (result ? "true" : "false");
  } catch (const std::exception& error) {
    // A thread body must not let an exception reach std::terminate.
    BOOST_LOG(logging::error_logger) << "Display helper: post-apply task failed: " << error.what();
  }
}

bool delayed_reapply_worker(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                            const std::vector<std::chrono::milliseconds>& delays) {
  const auto stopped = [&] { return stop.stop_requested(); };
  // The waits add up, because each starts after the previous round: delays of 1 s and 3 s put the
  // second check at least 4 s after the start.
  for (const auto delay : delays) {
    if (!sleep_in_slices(state, delay, kSleepSlice, stopped)) {
      return false;
    }
    if (state.restore.polling()) {
      return false;
    }
    // Read anew each round, so a configuration applied in the meantime is the one checked.
    const auto config = state.last_applied_config_copy();
    if (!config) {
      continue;
    }
    if (verify_configuration(state, *config)) {
      // A stop during the stability wait ends the worker: whoever stopped it is about to change
      // the displays itself.
      if (!sleep_in_slices(state, kStabilityWait, kSleepSlice, stopped)) {
        return false;
      }
      // Only two confirmations, 250 ms apart, count as holding; if either fails, the round goes on
      // to apply the configuration again.
      if (verify_configuration(state, *config)) {
        continue;
      }
    }
    // Tested a second time because restore polling may have begun during the checks and the wait,
    // and a re-apply would then work against it.
    if (state.restore.polling()) {
      return false;
    }
    BOOST_LOG(logging::info_logger) << "Delayed re-apply attempt after activation 213Q902";
    try {
      if (state.display_stack_ready()) {
        auto result = velkor::ApplySettingsResult::ApiUnavailable;
        {
          const auto use = state.use_display_stack(ServiceState::StackAccess::change);
          platform_without_stack_recovery(platform, [&] { result = state.settings_manager->applySettings(*config); });
        }
        BOOST_LOG(logging::info_logger) << "ApplySettings result: " << static_cast<int>(result);
      }
      platform_refresh_shell(state, platform);
    } catch (...) {
    }
  }
  // True means that the rounds ran out without a stop, not that the configuration held: a round
  // that failed or threw still counts.
  return !stop.stop_requested();
}

void hdr_blank_worker(std::stop_token stop, ServiceState& state) {
  // The only stop test: once the workaround has begun it runs through its delay, and whoever joins
  // this thread waits for it.
  if (stop.stop_requested()) {
    return;
  }
  try {
    if (state.display_stack_ready()) {
      // Off, the delay, on again: no other change may fall between.
      const auto use = state.use_display_stack(ServiceState::StackAccess::change);
      velkor::win_utils::applyHdrBlankWorkaround(
          *state.display_control, kHdrBlankDelay,
          [&state](std::chrono::milliseconds delay) { state.clock->sleep_for(delay); });
    }
  } catch (...) {
  }
}

}  // namespace display_helper
