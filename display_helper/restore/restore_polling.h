#pragma once

// Restore polling: while a restore is armed, a thread of its own runs restore attempts, spaces
// failed ones by a fixed back-off, and wakes early on display, device and monitor-power events.
// A confirmed restore refreshes the shell, removes the logon task and ends the helper, unless a
// newer host connection was accepted after the restore was armed. The restore's state (phase,
// window, back-off, wake-up, generation) is ServiceState::restore; this file runs the thread and
// the event pump around it.

#include <cstdint>
#include <stop_token>
#include <string>

#include "display_helper/restore/apply_handler_platform.h"
#include "display_helper/state/service_state.h"

namespace display_helper {

// True once the loop of `generation` must stop: a stop request, or a cancel that moved the
// generation on.
RestoreCancelled make_restore_cancelled(ServiceState& state, std::stop_token stop, std::uint64_t generation);

// Arms a restore (Revert, a lost host, restore mode): starts polling with the event pump, wakes a
// paused loop, or gives a running one a new primary window.
void arm_restore(ServiceState& state, const HelperPlatform& platform, const RestoreArming& arming);

// The event pump's callback; a null reason counts as "event". Runs on the pump's thread and only
// hands the event to a running or paused loop: it never starts or joins a thread.
void on_display_event(ServiceState& state, const char* reason);

// Cancels polling and waits for the polling thread; `why` names what cancels it in the log line.
// Never call it on the polling thread.
void join_restore_poll(ServiceState& state, const HelperPlatform& platform, const std::string& why);

// Body of restore_poll_thread, for the restore generation that started it. After a window passes
// without an event the thread stays and waits for the next one (paused).
void restore_polling_loop(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                          std::uint64_t generation);

// After a confirmed restore: shell refresh and logon task removal, each skipped once cancelled.
void finish_restore_cleanup(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                            const std::string& reason);

}  // namespace display_helper
