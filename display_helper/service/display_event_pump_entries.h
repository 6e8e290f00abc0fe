#pragma once

// Fills the helper platform table's logon-task and event-pump entries with the real calls.
// Header only, for the program: the edges target sits below the service state and the Apply
// handler's table, so it cannot link them itself.

#include <functional>
#include <memory>
#include <utility>

#include "display_helper/edges/display_event_pump.h"
#include "display_helper/edges/logon_task.h"
#include "display_helper/restore/apply_handler_platform.h"
#include "display_helper/state/service_state.h"

namespace display_helper {

// The pump is state.event_pump, which the caller creates; without one the pump entries do nothing.
inline void add_edge_entries(HelperPlatform& platform, ServiceState& state) {
  platform.create_restore_task = [] { return create_restore_task(); };
  platform.delete_restore_tasks = [] { delete_restore_tasks(); };
  platform.start_event_pump = [&state](std::function<void(const char*)> callback) {
    if (const std::shared_ptr<DisplayEventPump> pump = state.event_pump) {
      pump->start(std::move(callback));
    }
  };
  platform.stop_event_pump = [&state] {
    if (const std::shared_ptr<DisplayEventPump> pump = state.event_pump) {
      pump->stop();
    }
  };
}

}  // namespace display_helper
