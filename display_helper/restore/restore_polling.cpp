#include "display_helper/restore/restore_polling.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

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
constexpr std::string_view kMonitorOnReason = "power_monitor_on";

// Serialises starting and taking out restore_poll_thread. The event pump thread, the command
// worker and the main thread can all reach those; the polling thread itself never does.
std::mutex& restore_thread_mutex() {
  static std::mutex mutex;
  return mutex;
}

void stop_event_pump(ServiceState& state, const HelperPlatform& platform) {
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

// pending_restore is cleared before restore_loop_active, so an event that sees the loop gone
// also sees that nothing is owed and starts no new loop behind this one.
void end_finished(ServiceState& state, const HelperPlatform& platform) {
  state.pending_restore = false;
  state.restore_epoch = 0;
  state.restore_stage_active = false;
  reset_window_fields(state);
  state.restore_backoff_index = 0;
  state.next_restore_attempt_ms = 0;
  state.restore_loop_active = false;
  stop_event_pump(state, platform);
}

// The pump keeps running and the restore stays owed: the next display event starts a new loop.
void end_paused(ServiceState& state) {
  state.restore_stage_active = false;
  reset_window_fields(state);
  state.restore_backoff_index = 0;
  state.next_restore_attempt_ms = 0;
  state.restore_loop_active = false;
}

void end_confirmed(ServiceState& state, const HelperPlatform& platform) {
  state.pending_restore = false;
  state.restore_epoch = 0;
  reset_window_fields(state);
  state.restore_loop_active = false;
  stop_event_pump(state, platform);
}

void end_cancelled_early(ServiceState& state) {
  state.restore_stage_active = false;
  state.restore_loop_active = false;
}

void end_nothing_to_restore(ServiceState& state, const HelperPlatform& platform, const char* line) {
  BOOST_LOG(logging::info_logger) << line;
  clear_running_flag(state);
  state.pending_restore = false;
  state.restore_epoch = 0;
  state.restore_loop_active = false;
  stop_event_pump(state, platform);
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

// True when signalled (the flag is consumed), false when the time-out passed or a stop came.
bool wait_for_restore_event(ServiceState& state, std::int64_t timeout_ms, const std::stop_token& stop) {
  const auto deadline = state.now_ms() + timeout_ms;
  for (;;) {
    {
      std::lock_guard lock(state.restore_event_mutex);
      if (state.restore_event_signalled) {
        state.restore_event_signalled = false;
        return true;
      }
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

void confirm(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled, bool initial) {
  if (cancelled()) {
    end_confirmed(state, platform);
    return;
  }
  state.restore_backoff_index = 0;
  state.next_restore_attempt_ms = 0;
  state.revert_pending = false;
  state.restore_owed = false;
  finish_restore_cleanup(state, platform, cancelled, initial ? "initial attempt" : "polling attempt");
  if (cancelled()) {
    end_confirmed(state, platform);
    return;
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
  end_confirmed(state, platform);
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
  if (!state.pending_restore) {
    return;
  }
  bool pump_idle = false;
  if (state.event_pump_started.compare_exchange_strong(pump_idle, true) && platform.start_event_pump) {
    platform.start_event_pump(
        [&state, platform](const char* event_reason) { on_display_event(state, platform, event_reason); });
  }
  bool loop_idle = false;
  if (!state.restore_loop_active.compare_exchange_strong(loop_idle, true)) {
    on_restore_event(state, reason.c_str(), window, true);
    BOOST_LOG(logging::debug_logger) << "Restore loop already active; window updated to "
                                     << restore_window_name(window);
    return;
  }
  std::lock_guard lock(restore_thread_mutex());
  if (!state.pending_restore) {
    // A join or a finishing loop cleared the restore after our first look.
    state.restore_loop_active = false;
    return;
  }
  on_restore_event(state, reason.c_str(), window, true);
  ServiceState::stop_and_join(state.restore_poll_thread);
  state.restore_poll_thread =
      std::jthread([&state, platform](std::stop_token stop) { restore_polling_loop(stop, state, platform); });
}

void on_display_event(ServiceState& state, const HelperPlatform& platform, const char* reason) {
  if (!state.pending_restore) {
    return;
  }
  const char* text = reason != nullptr ? reason : "event";
  // The helper's own applies and broadcasts reach its event window too. Taken as events they
  // would reset the back-off and re-open the window after every failed attempt, for ever; a
  // monitor coming out of power saving is never the helper's doing.
  if (std::string_view(text) != kMonitorOnReason && state.display_change_is_own()) {
    BOOST_LOG(logging::debug_logger) << "Ignoring display event caused by the helper's own change: " << text;
    return;
  }
  if (state.restore_loop_active) {
    on_restore_event(state, text, RestoreWindow::event, false);
  } else {
    ensure_restore_polling(state, platform, RestoreWindow::event, text);
  }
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
    std::lock_guard lock(restore_thread_mutex());
    // Cleared first (not last): a display event arriving during the join then starts nothing.
    state.pending_restore = false;
    state.restore_loop_active = false;
    ++state.restore_generation;
  }
  wake_polling_thread(state);
  stop_event_pump(state, platform);
  state.restore_backoff_index = 0;
  state.next_restore_attempt_ms = 0;
  state.restore_window_deadline_ms = 0;
  state.last_restore_event_ms = 0;
  state.restore_window = RestoreWindow::event;
  state.restore_stage_active = false;
  {
    std::lock_guard lock(restore_thread_mutex());
    thread = std::move(state.restore_poll_thread);
  }
  if (thread.joinable()) {
    const auto start = real_steady_ms();
    ServiceState::stop_and_join(thread);
    BOOST_LOG(logging::debug_logger) << "Join completed for "
                                     << "restore-poll"
                                     << " after " << (real_steady_ms() - start) << "ms";
  }
  state.pending_restore = false;
  state.restore_epoch = 0;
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

void restore_polling_loop(std::stop_token stop, ServiceState& state, const HelperPlatform& platform) {
  const auto start_ms = state.now_ms();
  const auto generation = state.restore_generation.load();
  const auto cancelled = make_restore_cancelled(state, stop, generation);

  if (const char* nothing = nothing_left_to_restore(state)) {
    end_nothing_to_restore(state, platform, nothing);
    return;
  }
  if (cancelled()) {
    end_cancelled_early(state);
    return;
  }
  if (wait_for_next_attempt(state, stop) && !cancelled()) {
    // The wake-up of the start itself is spent here; only events that arrive during the initial
    // attempt should start the next one early.
    {
      std::lock_guard lock(state.restore_event_mutex);
      state.restore_event_signalled = false;
    }
    if (run_attempt(state, platform, cancelled, stop, generation)) {
      confirm(state, platform, cancelled, true);
      return;
    }
    if (const char* nothing = cancelled() ? nullptr : nothing_left_to_restore(state)) {
      end_nothing_to_restore(state, platform, nothing);
      return;
    }
    back_off(state);
  }

  auto last_waiting_line_ms = start_ms - kWaitingLineIntervalMs;
  for (;;) {
    if (cancelled()) {
      end_finished(state, platform);
      return;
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
      end_finished(state, platform);
      return;
    }
    if (!signalled && !(open && kind == RestoreWindow::primary)) {
      if (expired) {
        BOOST_LOG(logging::info_logger) << "Restore polling: " << restore_window_name(kind)
                                        << " window exhausted; pausing attempts until next event.";
        end_paused(state);
        return;
      }
      if (state.now_ms() - last_waiting_line_ms > kWaitingLineIntervalMs) {
        BOOST_LOG(logging::info_logger) << "Restore polling: waiting for event-driven topology changes.";
        last_waiting_line_ms = state.now_ms();
      }
      continue;
    }

    // Attempt step.
    if (!wait_for_next_attempt(state, stop) || cancelled()) {
      end_finished(state, platform);
      return;
    }
    const auto window_at_start = state.restore_window_deadline_ms.load();
    state.restore_stage_active = true;
    const bool restored = run_attempt(state, platform, cancelled, stop, generation);
    state.restore_stage_active = false;
    if (cancelled()) {
      end_finished(state, platform);
      return;
    }
    if (restored) {
      confirm(state, platform, cancelled, false);
      return;
    }
    if (const char* nothing = nothing_left_to_restore(state)) {
      end_nothing_to_restore(state, platform, nothing);
      return;
    }
    back_off(state);
    if (window_at_start != 0 && window_at_start < state.now_ms()) {
      state.restore_window_deadline_ms = 0;
      state.restore_window = RestoreWindow::event;
    }
  }
}

}  // namespace display_helper
