#pragma once

// The Windows-side effects that the Apply handler, the follow-up tasks and restore polling need
// but that have no place behind the display-settings interfaces: the logon task, the shell
// broadcasts, the event pump, the validate-only configuration call and the display-stack
// recovery. The program fills the table with the real calls; tests fill it with recorders. An
// empty entry does nothing (and answers false where an answer is expected).
//
// Every thread that needs the table holds its own copy, so its lifetime never depends on the
// caller's.

#include <chrono>
#include <functional>
#include <stop_token>

#include "display_settings/types/display_types.h"

namespace display_helper {

class ServiceState;

// The cancellation test of one restore polling loop; true once the loop must stop.
using RestoreCancelled = std::function<bool()>;

struct HelperPlatform {
  // True when the logon restore task exists now (or need not exist).
  std::function<bool()> create_restore_task;
  std::function<void()> delete_restore_tasks;
  std::function<void()> refresh_shell;
  std::function<void(std::function<void(const char*)> callback)> start_event_pump;
  std::function<void()> stop_event_pump;
  // True when Windows accepts the topology in a validate-only configuration call.
  std::function<bool(ServiceState& state, const velkor::ActiveTopology& topology)> validate_topology;
  std::function<void(ServiceState& state)> recover_display_stack;
  // Runs the callable with the calling thread's display-stack recovery switched off.
  std::function<void(const std::function<void()>& body)> without_stack_recovery;
  // Replaces the restore attempt of the polling loop when set (tests drive the loop with it).
  std::function<bool(ServiceState& state, const HelperPlatform& platform, const RestoreCancelled& cancelled,
                     std::stop_token stop)>
      attempt_restore;
};

// Wrappers that turn an empty entry into its neutral answer.
inline bool platform_create_restore_task(const HelperPlatform& platform) {
  return platform.create_restore_task ? platform.create_restore_task() : false;
}
inline void platform_delete_restore_tasks(const HelperPlatform& platform) {
  if (platform.delete_restore_tasks) {
    platform.delete_restore_tasks();
  }
}
// The broadcasts come back to the helper's own event window: they count as its own change.
void platform_refresh_shell(ServiceState& state, const HelperPlatform& platform);
inline void platform_without_stack_recovery(const HelperPlatform& platform, const std::function<void()>& body) {
  if (platform.without_stack_recovery) {
    platform.without_stack_recovery(body);
  } else {
    body();
  }
}

// Sleeps `duration` on the service clock in slices of at most `slice`; false as soon as
// `stopped` holds (tested before each slice and after the last).
bool sleep_in_slices(ServiceState& state, std::chrono::milliseconds duration, std::chrono::milliseconds slice,
                     const std::function<bool()>& stopped);

}  // namespace display_helper
