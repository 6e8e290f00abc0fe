#pragma once

// Restore polling: while a restore is owed, a thread of its own runs restore attempts, spaces
// failed ones by a fixed back-off, and wakes early on display, device and monitor-power events.
// A confirmed restore refreshes the shell, removes the logon task and ends the helper, unless a
// newer host connection was accepted after the restore was armed.

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>

#include "display_helper/restore/apply_handler_platform.h"
#include "display_helper/state/service_state.h"

namespace display_helper {

inline constexpr std::int64_t kPrimaryWindowMs = 120'000;
inline constexpr std::int64_t kEventWindowMs = 30'000;
inline constexpr std::int64_t kRestoreEventDebounceMs = 500;
// Seconds; entry 0 is the reset position and never a delay after a failure.
inline constexpr std::array<std::int64_t, 8> kRestoreBackoffSchedule{0, 1, 3, 5, 10, 15, 20, 30};

// Window length of a kind; any value other than primary counts as an event window.
std::int64_t restore_window_length_ms(ServiceState::RestoreWindow window);
const char* restore_window_name(ServiceState::RestoreWindow window);

// True once the loop must stop: a stop request, a newer restore generation than `generation`,
// or no restore pending any more.
RestoreCancelled make_restore_cancelled(ServiceState& state, std::stop_token stop, std::uint64_t generation);

// Starts polling, or refreshes the window of a running loop. Callers set pending_restore and
// restore_epoch first.
void ensure_restore_polling(ServiceState& state, const HelperPlatform& platform, ServiceState::RestoreWindow window,
                            const std::string& reason);

// Records an event, opens or extends the window and wakes the polling thread. A null reason
// without `force` only wakes it.
void on_restore_event(ServiceState& state, const char* reason, ServiceState::RestoreWindow window, bool force);

// The event pump's callback; a null reason counts as "event". Runs on the pump's thread and
// only hands the event to a running or paused loop: it never starts or joins a thread.
void on_display_event(ServiceState& state, const char* reason);

// Moves the earliest next attempt to now + grace, never earlier than it already is.
void arm_restore_grace(ServiceState& state, std::int64_t grace_ms, const std::string& reason);

// Cancels polling and waits for the polling thread. Never call it on the polling thread.
void join_restore_poll(ServiceState& state, const HelperPlatform& platform);

// Body of restore_poll_thread, for the restore generation that started it. After a window passes
// without an event the thread stays and waits for the next one (paused).
void restore_polling_loop(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                          std::uint64_t generation);

// After a confirmed restore: shell refresh and logon task removal, each skipped once cancelled.
void finish_restore_cleanup(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                            const std::string& reason);

}  // namespace display_helper
