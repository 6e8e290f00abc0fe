#include "display_helper/restore/restore_polling.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "display_helper/restore/restore_attempt.h"
#include "display_helper/snapshots/restore_record.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMaxSleepMs = 200;
constexpr std::int64_t kWaitingLineIntervalMs = 900'000;
// The wait for a wake-up is cut into slices on the service clock, so tests run the windows fast
// and a wake-up or a stop is seen within one slice.
constexpr std::int64_t kEventWaitSliceMs = 50;
// The paused wait measures no time: a plain bounded wait, so a stop is seen within the bound.
constexpr auto kPausedWaitBound = 200ms;

// A monitor coming out of power saving or plugged in is never the helper's doing: each counts even
// inside the echo window of the helper's own change.
bool counts_despite_own_change(std::string_view reason) {
  return reason == "power_monitor_on" || reason == "wm_devicechange";
}

// How one pass of the loop ended.
enum class Round : std::uint8_t { ended, paused };

void stop_event_pump(const HelperPlatform& platform) {
  if (platform.stop_event_pump) {
    platform.stop_event_pump();
  }
}

// The pump goes with the loop that ends polling; a loop whose generation a cancel moved on has
// nothing left to end, the cancel did it.
Round end_polling(ServiceState& state, const HelperPlatform& platform, std::uint64_t generation) {
  std::lock_guard lock(state.restore_control_mutex);
  if (state.restore.finish(generation)) {
    stop_event_pump(platform);
  }
  return Round::ended;
}

bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec) && !ec;
}

bool any_snapshot_file_exists(const ServiceState& state) {
  return file_present(state.current_snapshot_path) || file_present(state.previous_snapshot_path) ||
         file_present(state.golden_snapshot_path);
}

// No file at all, or none that could ever serve as it stands, and no layout from before this run's
// stream: waiting on would hold the displays (and the single-instance mutex) for a restore that
// cannot come.
const char* nothing_left_to_restore(ServiceState& state) {
  if (state.restore.layout_before_stream()) {
    return nullptr;
  }
  if (!any_snapshot_file_exists(state)) {
    return "Restore polling: no session/previous or golden snapshot present; exiting helper.";
  }
  if (!any_snapshot_could_serve(state)) {
    return "Restore polling: no snapshot left that could ever serve; exiting helper.";
  }
  return nullptr;
}

void clear_running_flag(ServiceState& state) {
  if (state.running_flag != nullptr) {
    *state.running_flag = false;
  }
}

Round end_nothing_to_restore(ServiceState& state, const HelperPlatform& platform, std::uint64_t generation,
                             const char* line) {
  // A cancel takes the control lock too: nothing can move the generation on between the check
  // and the finish, and the line and the cleared flag come before polling reads as idle.
  std::lock_guard lock(state.restore_control_mutex);
  if (!state.restore.current(generation)) {
    // A host connected meanwhile: the helper serves it instead of ending.
    return Round::ended;
  }
  BOOST_LOG(logging::info_logger) << line;
  clear_running_flag(state);
  if (state.restore.finish(generation)) {
    stop_event_pump(platform);
  }
  return Round::ended;
}

void log_back_off(const AttemptEnd& end) {
  if (end.delay_s > 0) {
    BOOST_LOG(logging::info_logger) << "Restore polling: scheduling next attempt in " << end.delay_s << "s.";
  }
}

// Sleeps until the next attempt is due, at most 200 ms at a time; false when cancelled meanwhile.
bool wait_for_next_attempt(ServiceState& state, const RestoreCancelled& cancelled) {
  for (;;) {
    const auto next = state.restore.next_attempt_ms();
    const auto now = state.now_ms();
    if (next == 0 || next <= now) {
      return true;
    }
    if (cancelled()) {
      return false;
    }
    state.clock->sleep_for(std::chrono::milliseconds(std::min(next - now, kMaxSleepMs)));
  }
}

// True when woken (the wake-up is taken), false when the time-out passed or a stop came.
bool wait_for_wake_up(ServiceState& state, std::uint64_t generation, std::int64_t timeout_ms,
                      const RestoreCancelled& cancelled) {
  const auto deadline = state.now_ms() + timeout_ms;
  for (;;) {
    if (state.restore.take_wake(generation)) {
      return true;
    }
    const auto now = state.now_ms();
    if (now >= deadline || cancelled()) {
      return false;
    }
    state.clock->sleep_for(std::chrono::milliseconds(std::min(deadline - now, kEventWaitSliceMs)));
  }
}

bool run_attempt(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                 const std::stop_token& stop) {
  if (cancelled()) {
    return false;
  }
  try {
    return platform.attempt_restore ? platform.attempt_restore(state, platform, cancelled, stop)
                                    : attempt_restore(state, platform, cancelled, stop);
  } catch (const std::exception& error) {
    BOOST_LOG(logging::warning_logger) << "Restore polling: attempt failed: " << error.what()
                                       << "; counted as a failed attempt.";
  } catch (...) {
    BOOST_LOG(logging::warning_logger)
        << "Restore polling: attempt failed with an unknown error; counted as a failed attempt.";
  }
  return false;
}

Round confirm(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
              std::uint64_t generation, bool initial) {
  if (cancelled()) {
    return end_polling(state, platform, generation);
  }
  state.restore.reset_backoff(generation);
  // Whichever file served, the user's layout is back: nothing is owed, here or at the next start.
  state.restore.settle();
  write_restore_record(state.restore_record_path, false);
  finish_restore_cleanup(state, platform, cancelled, initial ? "initial attempt" : "polling attempt");
  if (cancelled()) {
    return end_polling(state, platform, generation);
  }
  const auto armed_by = state.restore.armed_by();
  if (armed_by != 0 && armed_by != state.connection_epoch.load()) {
    BOOST_LOG(logging::info_logger)
        << (initial ? "Restore confirmed (initial attempt); keeping helper alive for newer connection."
                    : "Restore confirmed while newer connection active; helper remains running.");
  } else {
    BOOST_LOG(logging::info_logger) << (initial ? "Restore confirmed (initial attempt); exiting helper."
                                                : "Restore confirmed; exiting helper.");
    clear_running_flag(state);
  }
  return end_polling(state, platform, generation);
}

// One pass: from the start of polling (or its wake-up after a pause) to an ending or a pause.
Round poll_round(const std::stop_token& stop, ServiceState& state, const HelperPlatform& platform,
                 std::uint64_t generation, const RestoreCancelled& cancelled) {
  const auto start_ms = state.now_ms();
  if (const char* nothing = nothing_left_to_restore(state)) {
    return end_nothing_to_restore(state, platform, generation, nothing);
  }
  if (cancelled()) {
    return end_polling(state, platform, generation);
  }
  if (wait_for_next_attempt(state, cancelled) && !cancelled()) {
    // The wake-up of the start itself is spent here; only events that arrive during the initial
    // attempt should start the next one early.
    state.restore.take_wake(generation);
    if (!state.restore.begin_attempt(generation)) {
      return end_polling(state, platform, generation);
    }
    const bool restored = run_attempt(state, platform, cancelled, stop);
    const auto end = state.restore.end_attempt(generation, restored, state.now_ms());
    if (restored) {
      return confirm(state, platform, cancelled, generation, true);
    }
    if (const char* nothing = cancelled() ? nullptr : nothing_left_to_restore(state)) {
      return end_nothing_to_restore(state, platform, generation, nothing);
    }
    log_back_off(end);
  }

  auto last_waiting_line_ms = start_ms - kWaitingLineIntervalMs;
  for (;;) {
    if (cancelled()) {
      return end_polling(state, platform, generation);
    }
    const auto plan = state.restore.plan_wait(generation, state.now_ms());
    const bool woken = wait_for_wake_up(state, generation, plan.timeout_ms, cancelled);
    if (cancelled()) {
      return end_polling(state, platform, generation);
    }
    if (!woken && !(plan.open && plan.kind == RestoreWindow::primary)) {
      if (!plan.expired) {
        if (state.now_ms() - last_waiting_line_ms > kWaitingLineIntervalMs) {
          BOOST_LOG(logging::info_logger) << "Restore polling: waiting for event-driven topology changes.";
          last_waiting_line_ms = state.now_ms();
        }
        continue;
      }
      switch (state.restore.pause(generation)) {
        case PauseOutcome::cancelled:
          return end_polling(state, platform, generation);
        case PauseOutcome::paused:
          BOOST_LOG(logging::info_logger) << "Restore polling: " << restore_window_name(plan.kind)
                                          << " window exhausted; pausing attempts until next event.";
          return Round::paused;
        case PauseOutcome::woken:
          // An event or an arming came as the window passed: it gets its attempt.
          break;
      }
    }

    // Attempt step.
    if (!wait_for_next_attempt(state, cancelled) || cancelled() || !state.restore.begin_attempt(generation)) {
      return end_polling(state, platform, generation);
    }
    const bool restored = run_attempt(state, platform, cancelled, stop);
    const auto end = state.restore.end_attempt(generation, restored, state.now_ms());
    if (cancelled()) {
      return end_polling(state, platform, generation);
    }
    if (restored) {
      return confirm(state, platform, cancelled, generation, false);
    }
    if (const char* nothing = nothing_left_to_restore(state)) {
      return end_nothing_to_restore(state, platform, generation, nothing);
    }
    log_back_off(end);
  }
}

// After a window passed without an event the thread waits for the next event or arming instead
// of ending, so that an event never has to start a polling thread: the event pump's thread, which
// an ending loop joins, only hands the event over. False when the wait ended polling instead.
bool wait_while_paused(const std::stop_token& stop, ServiceState& state, const HelperPlatform& platform,
                       std::uint64_t generation) {
  for (;;) {
    switch (state.restore.wait_while_paused(generation, stop, kPausedWaitBound)) {
      case PausedWait::resumed:
        return true;
      case PausedWait::still_paused:
        continue;
      case PausedWait::cancelled:
        end_polling(state, platform, generation);
        return false;
    }
  }
}

}  // namespace

RestoreCancelled make_restore_cancelled(ServiceState& state, std::stop_token stop, std::uint64_t generation) {
  return [&state, stop = std::move(stop), generation] {
    return stop.stop_requested() || !state.restore.current(generation);
  };
}

void arm_restore(ServiceState& state, const HelperPlatform& platform, const RestoreArming& arming) {
  std::jthread finished;
  {
    std::lock_guard lock(state.restore_control_mutex);
    const auto outcome = state.restore.arm(arming, state.now_ms());
    if (outcome.grace_moved) {
      BOOST_LOG(logging::debug_logger) << "Restore grace armed for " << arming.grace_ms << "ms (" << arming.grace_reason
                                       << ")";
    }
    BOOST_LOG(logging::info_logger) << "Restore event signalled: initial";
    if (!outcome.start_thread) {
      if (outcome.was != RestorePhase::paused) {
        BOOST_LOG(logging::debug_logger) << "Restore loop already active; window updated to primary";
      }
      return;
    }
    // Polling was idle, so no pump runs: it starts with the thread, under this lock.
    if (platform.start_event_pump) {
      platform.start_event_pump([&state](const char* event_reason) { on_display_event(state, event_reason); });
    }
    finished = std::move(state.restore_poll_thread);
    state.restore_poll_thread = std::jthread([&state, platform, generation = outcome.generation](std::stop_token stop) {
      restore_polling_loop(stop, state, platform, generation);
    });
  }
  // A loop that ended has made its last locked step already; only its return is left.
  ServiceState::stop_and_join(finished);
}

void on_display_event(ServiceState& state, const char* reason) {
  if (!state.restore.polling()) {
    return;
  }
  const char* text = reason != nullptr ? reason : "event";
  // The helper's own applies and broadcasts reach its event window too. Taken as events they
  // would reset the back-off and re-open the window after every failed attempt, for ever. The
  // pump reports only monitor arrivals as device changes, and those are never an echo.
  if (!counts_despite_own_change(text) && state.display_change_is_own()) {
    BOOST_LOG(logging::debug_logger) << "Ignoring display event caused by the helper's own change: " << text;
    return;
  }
  switch (state.restore.take_event(state.now_ms())) {
    case EventOutcome::ignored:
    case EventOutcome::debounced:
      return;
    case EventOutcome::during_attempt:
      BOOST_LOG(logging::info_logger) << "Restore event signalled during an attempt: " << text
                                      << "; another attempt follows if this one fails.";
      return;
    case EventOutcome::accepted:
      BOOST_LOG(logging::info_logger) << "Restore event signalled: " << text;
      return;
  }
}

void join_restore_poll(ServiceState& state, const HelperPlatform& platform, const std::string& why) {
  std::jthread thread;
  bool cancelled_polling = false;
  {
    std::lock_guard lock(state.restore_control_mutex);
    cancelled_polling = state.restore.cancel() != RestorePhase::idle;
    if (cancelled_polling) {
      stop_event_pump(platform);
    }
    thread = std::move(state.restore_poll_thread);
  }
  if (cancelled_polling) {
    BOOST_LOG(logging::info_logger) << "Restore polling cancelled: " << why << ".";
  }
  if (thread.joinable()) {
    const auto start = real_steady_ms();
    ServiceState::stop_and_join(thread);
    BOOST_LOG(logging::debug_logger) << "Join completed for "
                                     << "restore-poll"
                                     << " after " << (real_steady_ms() - start) << "ms";
  }
}

void finish_restore_cleanup(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                            const std::string& reason) {
  if (!cancelled()) {
    platform_refresh_shell(state, platform);
    if (!cancelled()) {
      platform_delete_restore_tasks(platform);
      return;
    }
  }
  BOOST_LOG(logging::debug_logger) << "Restore cleanup skipped (" << reason << ") due to cancellation.";
}

void restore_polling_loop(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                          std::uint64_t generation) {
  const auto cancelled = make_restore_cancelled(state, stop, generation);
  for (;;) {
    switch (poll_round(stop, state, platform, generation, cancelled)) {
      case Round::paused:
        if (wait_while_paused(stop, state, platform, generation)) {
          continue;
        }
        return;
      case Round::ended:
        return;
    }
  }
}

}  // namespace display_helper
