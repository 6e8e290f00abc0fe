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
#include "logging/logging.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using RestoreWindow = ServiceState::RestoreWindow;

constexpr std::int64_t kMaxSleepMs = 200;
constexpr std::int64_t kOpenWindowWaitMs = 500;
constexpr std::int64_t kIdleWaitMs = 3000;
constexpr std::int64_t kWaitingLineIntervalMs = 900'000;
// The wait on the event flag is cut into slices on the service clock, so tests run the windows
// fast and a wake-up or a stop is seen within one slice.
constexpr std::int64_t kEventWaitSliceMs = 50;

// A monitor coming out of power saving or plugged in is never the helper's doing: each counts even
// inside the echo window of the helper's own change.
bool counts_despite_own_change(std::string_view reason) {
  return reason == "power_monitor_on" || reason == "wm_devicechange";
}

// How one pass of the loop ended. `again`: something is owed again after the loop had decided to
// end (an arming that took the loop for running), so the pass starts over as a new loop would.
enum class Round : std::uint8_t { ended, paused, again };

// The caller holds restore_control_mutex.
void stop_event_pump_locked(ServiceState& state, const HelperPlatform& platform) {
  if (platform.stop_event_pump) {
    platform.stop_event_pump();
  }
  state.event_pump_started = false;
}

void wake_polling_thread(ServiceState& state) {
  {
    std::lock_guard lock(state.restore_event_mutex);
    state.restore_event_signalled = true;
  }
  state.restore_event_cv.notify_all();
}

bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec) && !ec;
}

bool any_snapshot_file_exists(const ServiceState& state) {
  return file_present(state.current_snapshot_path) || file_present(state.previous_snapshot_path) ||
         file_present(state.golden_snapshot_path);
}

// No file at all, or none that could ever serve as it stands: waiting on would hold the displays
// (and the single-instance mutex) for a restore that cannot come.
const char* nothing_left_to_restore(ServiceState& state) {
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

void reset_window_fields(ServiceState& state) {
  state.restore_window_deadline_ms = 0;
  state.last_restore_event_ms = 0;
  state.restore_window = RestoreWindow::event;
}

void reset_backoff(ServiceState& state) {
  state.restore_backoff_index = 0;
  state.next_restore_attempt_ms = 0;
}

// Every ending runs under restore_control_mutex and only while the loop still owns polling: once
// a join has moved the generation on, the fields and the pump belong to whoever comes next.
bool owns_polling(const ServiceState& state, std::uint64_t generation) {
  return state.restore_generation.load() == generation;
}

// Cancelled: a stop request, or nothing owed any more. Touches nothing when a join took over,
// and ends nothing when a restore was armed again since the loop saw nothing owed.
Round end_cancelled(ServiceState& state, const HelperPlatform& platform, std::uint64_t generation,
                    const std::stop_token& stop, bool before_anything) {
  std::lock_guard lock(state.restore_control_mutex);
  if (!owns_polling(state, generation)) {
    return Round::ended;
  }
  if (!stop.stop_requested() && state.pending_restore) {
    state.restore_paused = false;
    state.restore_loop_active = true;
    return Round::again;
  }
  state.restore_stage_active = false;
  state.restore_paused = false;
  if (!before_anything) {
    reset_window_fields(state);
    reset_backoff(state);
    stop_event_pump_locked(state, platform);
  }
  state.restore_loop_active = false;
  return Round::ended;
}

// The pump keeps running and the restore stays owed: the next display event wakes the loop.
void pause_polling(ServiceState& state) {
  state.restore_stage_active = false;
  reset_window_fields(state);
  reset_backoff(state);
  state.restore_paused = true;
  state.restore_loop_active = false;
}

// A restore armed while this one was being confirmed is satisfied by it.
Round end_confirmed(ServiceState& state, const HelperPlatform& platform, std::uint64_t generation) {
  std::lock_guard lock(state.restore_control_mutex);
  if (!owns_polling(state, generation)) {
    return Round::ended;
  }
  state.pending_restore = false;
  state.restore_epoch = 0;
  reset_window_fields(state);
  state.restore_paused = false;
  state.restore_loop_active = false;
  stop_event_pump_locked(state, platform);
  return Round::ended;
}

Round end_nothing_to_restore(ServiceState& state, const HelperPlatform& platform, std::uint64_t generation,
                             const char* line) {
  std::lock_guard lock(state.restore_control_mutex);
  if (!owns_polling(state, generation)) {
    // A host connected meanwhile: the helper serves it instead of ending.
    return Round::ended;
  }
  BOOST_LOG(logging::info_logger) << line;
  clear_running_flag(state);
  state.pending_restore = false;
  state.restore_epoch = 0;
  state.restore_paused = false;
  state.restore_loop_active = false;
  stop_event_pump_locked(state, platform);
  return Round::ended;
}

void back_off(ServiceState& state) {
  auto index = state.restore_backoff_index.load() + 1;
  if (index >= kRestoreBackoffSchedule.size()) {
    index = state.restore_backoff_index.load();
  }
  const auto delay_s = kRestoreBackoffSchedule[std::min(index, kRestoreBackoffSchedule.size() - 1)];
  state.restore_backoff_index = index;
  state.next_restore_attempt_ms = state.now_ms() + delay_s * 1000;
  if (delay_s > 0) {
    BOOST_LOG(logging::info_logger) << "Restore polling: scheduling next attempt in " << delay_s << "s.";
  }
}

// Sleeps until next_restore_attempt_ms, at most 200 ms at a time; false when a stop or a cleared
// pending_restore cut the wait short.
bool wait_for_next_attempt(ServiceState& state, const std::stop_token& stop) {
  for (;;) {
    const auto next = state.next_restore_attempt_ms.load();
    const auto now = state.now_ms();
    if (next == 0 || next <= now) {
      return true;
    }
    if (stop.stop_requested() || !state.pending_restore) {
      return false;
    }
    state.clock->sleep_for(std::chrono::milliseconds(std::min(next - now, kMaxSleepMs)));
  }
}

bool consume_wake_up(ServiceState& state) {
  std::lock_guard lock(state.restore_event_mutex);
  return std::exchange(state.restore_event_signalled, false);
}

// True when signalled (the flag is consumed), false when the time-out passed or a stop came.
bool wait_for_restore_event(ServiceState& state, std::int64_t timeout_ms, const std::stop_token& stop) {
  const auto deadline = state.now_ms() + timeout_ms;
  for (;;) {
    if (consume_wake_up(state)) {
      return true;
    }
    const auto now = state.now_ms();
    if (now >= deadline || stop.stop_requested()) {
      return false;
    }
    state.clock->sleep_for(std::chrono::milliseconds(std::min(deadline - now, kEventWaitSliceMs)));
  }
}

bool run_attempt(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                 const std::stop_token& stop, std::uint64_t generation) {
  if (state.restore_generation.load() != generation || !state.pending_restore || stop.stop_requested()) {
    return false;
  }
  try {
    return platform.attempt_restore ? platform.attempt_restore(state, platform, cancelled, stop)
                                    : attempt_restore(state, platform, cancelled, stop);
  } catch (const std::exception& error) {
    BOOST_LOG(logging::warning_logger) << "Restore polling: attempt failed: " << error.what();
    return false;
  } catch (...) {
    return false;
  }
}

Round confirm(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
              std::uint64_t generation, bool initial) {
  if (cancelled()) {
    return end_confirmed(state, platform, generation);
  }
  state.restore_backoff_index = 0;
  state.next_restore_attempt_ms = 0;
  state.revert_pending = false;
  state.restore_owed = false;
  finish_restore_cleanup(state, platform, cancelled, initial ? "initial attempt" : "polling attempt");
  if (cancelled()) {
    return end_confirmed(state, platform, generation);
  }
  const auto armed_by = state.restore_epoch.load();
  if (armed_by != 0 && armed_by != state.connection_epoch.load()) {
    BOOST_LOG(logging::info_logger)
        << (initial ? "Restore confirmed (initial attempt); keeping helper alive for newer connection."
                    : "Restore confirmed while newer connection active; helper remains running.");
  } else {
    BOOST_LOG(logging::info_logger) << (initial ? "Restore confirmed (initial attempt); exiting helper."
                                                : "Restore confirmed; exiting helper.");
    clear_running_flag(state);
  }
  return end_confirmed(state, platform, generation);
}

// One pass: from the start of polling (or its wake-up after a pause) to an ending or a pause.
Round poll_round(const std::stop_token& stop, ServiceState& state, const HelperPlatform& platform,
                 std::uint64_t generation, const RestoreCancelled& cancelled) {
  const auto start_ms = state.now_ms();
  if (const char* nothing = nothing_left_to_restore(state)) {
    return end_nothing_to_restore(state, platform, generation, nothing);
  }
  if (cancelled()) {
    return end_cancelled(state, platform, generation, stop, true);
  }
  if (wait_for_next_attempt(state, stop) && !cancelled()) {
    // The wake-up of the start itself is spent here; only events that arrive during the initial
    // attempt should start the next one early.
    consume_wake_up(state);
    if (run_attempt(state, platform, cancelled, stop, generation)) {
      return confirm(state, platform, cancelled, generation, true);
    }
    if (const char* nothing = cancelled() ? nullptr : nothing_left_to_restore(state)) {
      return end_nothing_to_restore(state, platform, generation, nothing);
    }
    back_off(state);
  }

  auto last_waiting_line_ms = start_ms - kWaitingLineIntervalMs;
  for (;;) {
    if (cancelled()) {
      return end_cancelled(state, platform, generation, stop, false);
    }
    const auto now = state.now_ms();
    const auto deadline = state.restore_window_deadline_ms.load();
    const auto kind = state.restore_window.load();
    const bool open = deadline != 0 && deadline >= now;
    bool expired = false;
    std::int64_t timeout = kIdleWaitMs;
    if (open) {
      timeout = kOpenWindowWaitMs;
    } else if (deadline != 0) {
      state.restore_window_deadline_ms = 0;
      state.restore_window = RestoreWindow::event;
      expired = true;
    }

    bool signalled = false;
    try {
      signalled = wait_for_restore_event(state, timeout, stop);
    } catch (...) {
      signalled = false;
    }
    if (cancelled()) {
      return end_cancelled(state, platform, generation, stop, false);
    }
    if (!signalled && !(open && kind == RestoreWindow::primary)) {
      if (expired) {
        BOOST_LOG(logging::info_logger) << "Restore polling: " << restore_window_name(kind)
                                        << " window exhausted; pausing attempts until next event.";
        return Round::paused;
      }
      if (state.now_ms() - last_waiting_line_ms > kWaitingLineIntervalMs) {
        BOOST_LOG(logging::info_logger) << "Restore polling: waiting for event-driven topology changes.";
        last_waiting_line_ms = state.now_ms();
      }
      continue;
    }

    // Attempt step.
    if (!wait_for_next_attempt(state, stop) || cancelled()) {
      return end_cancelled(state, platform, generation, stop, false);
    }
    const auto window_at_start = state.restore_window_deadline_ms.load();
    state.restore_stage_active = true;
    const bool restored = run_attempt(state, platform, cancelled, stop, generation);
    state.restore_stage_active = false;
    if (cancelled()) {
      return end_cancelled(state, platform, generation, stop, false);
    }
    if (restored) {
      return confirm(state, platform, cancelled, generation, false);
    }
    if (const char* nothing = nothing_left_to_restore(state)) {
      return end_nothing_to_restore(state, platform, generation, nothing);
    }
    back_off(state);
    if (window_at_start != 0 && window_at_start < state.now_ms()) {
      state.restore_window_deadline_ms = 0;
      state.restore_window = RestoreWindow::event;
    }
  }
}

// After a window passed without an event the thread waits for the next wake-up instead of
// ending, so that an event never has to start a polling thread: the event pump's thread, which an
// ending loop joins, only signals. False when the wait ended polling instead.
bool wait_while_paused(const std::stop_token& stop, ServiceState& state, const HelperPlatform& platform,
                       std::uint64_t generation, const RestoreCancelled& cancelled) {
  {
    std::lock_guard lock(state.restore_control_mutex);
    if (!owns_polling(state, generation)) {
      return false;
    }
    pause_polling(state);
  }
  for (;;) {
    bool signalled = false;
    {
      // No time is measured here, so the wait is a plain bounded one on the condition: a stop
      // (the service's end signals too) or a cancellation is seen within one bound.
      std::unique_lock lock(state.restore_event_mutex);
      state.restore_event_cv.wait_for(lock, std::chrono::milliseconds(kMaxSleepMs),
                                      [&] { return state.restore_event_signalled || stop.stop_requested(); });
      signalled = std::exchange(state.restore_event_signalled, false);
    }
    if (cancelled()) {
      return end_cancelled(state, platform, generation, stop, false) == Round::again;
    }
    if (!signalled) {
      continue;
    }
    std::lock_guard lock(state.restore_control_mutex);
    if (!owns_polling(state, generation)) {
      return false;
    }
    state.restore_paused = false;
    state.restore_loop_active = true;
    return true;
  }
}

}  // namespace

std::int64_t restore_window_length_ms(RestoreWindow window) {
  return window == RestoreWindow::primary ? kPrimaryWindowMs : kEventWindowMs;
}

const char* restore_window_name(RestoreWindow window) { return window == RestoreWindow::primary ? "primary" : "event"; }

RestoreCancelled make_restore_cancelled(ServiceState& state, std::stop_token stop, std::uint64_t generation) {
  return [&state, stop = std::move(stop), generation] {
    return stop.stop_requested() || state.restore_generation.load() != generation || !state.pending_restore.load();
  };
}

void on_restore_event(ServiceState& state, const char* reason, RestoreWindow window, bool force) {
  if (!state.pending_restore) {
    return;
  }
  if (reason == nullptr && !force) {
    wake_polling_thread(state);
    return;
  }
  state.restore_backoff_index = 0;
  if (!force) {
    state.next_restore_attempt_ms = 0;
  }
  const auto now = state.now_ms();
  const auto new_end = now + restore_window_length_ms(window);
  if (!force) {
    if (state.restore_stage_active) {
      BOOST_LOG(logging::debug_logger) << "Dropping restore event while stage loop active: " << reason;
      return;
    }
    const auto last = state.last_restore_event_ms.load();
    if (last != 0 && now - last < kRestoreEventDebounceMs) {
      return;
    }
    state.last_restore_event_ms = now;
    BOOST_LOG(logging::info_logger) << "Restore event signalled: " << reason;
    const auto deadline = state.restore_window_deadline_ms.load();
    if (deadline == 0 || deadline <= now || deadline < new_end) {
      state.restore_window_deadline_ms = new_end;
      state.restore_window = window;
    }
  } else {
    state.restore_window_deadline_ms = new_end;
    state.restore_window = window;
    state.last_restore_event_ms = now;
    if (reason != nullptr) {
      BOOST_LOG(logging::info_logger) << "Restore event signalled: " << reason;
    }
  }
  wake_polling_thread(state);
}

void ensure_restore_polling(ServiceState& state, const HelperPlatform& platform, RestoreWindow window,
                            const std::string& reason) {
  std::jthread finished;
  {
    std::lock_guard lock(state.restore_control_mutex);
    if (!state.pending_restore) {
      return;
    }
    if (!state.event_pump_started) {
      state.event_pump_started = true;
      if (platform.start_event_pump) {
        platform.start_event_pump([&state](const char* event_reason) { on_display_event(state, event_reason); });
      }
    }
    if (state.restore_loop_active || state.restore_paused) {
      // A paused loop wakes on this event and starts over; a running one takes the new window.
      on_restore_event(state, reason.c_str(), window, true);
      if (state.restore_loop_active) {
        BOOST_LOG(logging::debug_logger) << "Restore loop already active; window updated to "
                                         << restore_window_name(window);
      }
      return;
    }
    state.restore_loop_active = true;
    on_restore_event(state, reason.c_str(), window, true);
    // The thread learns its generation here, under the lock: one that read it itself could take
    // the generation of a join that ran before it started for its own.
    const auto generation = state.restore_generation.load();
    finished = std::move(state.restore_poll_thread);
    state.restore_poll_thread = std::jthread([&state, platform, generation](std::stop_token stop) {
      restore_polling_loop(stop, state, platform, generation);
    });
  }
  // A loop that ended has made its last locked step already; only its return is left.
  ServiceState::stop_and_join(finished);
}

void on_display_event(ServiceState& state, const char* reason) {
  if (!state.pending_restore) {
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
  // This runs on the event pump's thread, which an ending loop joins: it only hands the event to
  // the loop (running or paused) and never starts or joins a thread itself.
  on_restore_event(state, text, RestoreWindow::event, false);
}

void arm_restore_grace(ServiceState& state, std::int64_t grace_ms, const std::string& reason) {
  const auto candidate = state.now_ms() + grace_ms;
  const auto current = state.next_restore_attempt_ms.load();
  if (current != 0 && current >= candidate) {
    return;
  }
  state.next_restore_attempt_ms = candidate;
  BOOST_LOG(logging::debug_logger) << "Restore grace armed for " << grace_ms << "ms (" << reason << ")";
}

void join_restore_poll(ServiceState& state, const HelperPlatform& platform) {
  std::jthread thread;
  {
    std::lock_guard lock(state.restore_control_mutex);
    // Cleared first (not last): a display event arriving during the join then finds nothing owed.
    state.pending_restore = false;
    state.restore_loop_active = false;
    state.restore_paused = false;
    ++state.restore_generation;
    stop_event_pump_locked(state, platform);
    reset_backoff(state);
    reset_window_fields(state);
    state.restore_stage_active = false;
    thread = std::move(state.restore_poll_thread);
  }
  wake_polling_thread(state);
  if (thread.joinable()) {
    const auto start = real_steady_ms();
    ServiceState::stop_and_join(thread);
    BOOST_LOG(logging::debug_logger) << "Join completed for "
                                     << "restore-poll"
                                     << " after " << (real_steady_ms() - start) << "ms";
  }
  std::lock_guard lock(state.restore_control_mutex);
  // Unless a restore was armed and started while the old loop ended.
  if (!state.restore_loop_active && !state.restore_paused) {
    state.pending_restore = false;
    state.restore_epoch = 0;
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
      case Round::again:
        continue;
      case Round::paused:
        if (wait_while_paused(stop, state, platform, generation, cancelled)) {
          continue;
        }
        return;
      case Round::ended:
        return;
    }
  }
}

}  // namespace display_helper
