// Bindings for a build that has no Apply handler, restore machinery or logon task yet: the
// helper still serves the control pipe, answers heartbeats and refuses configuration changes
// with a clear error instead of pretending to apply them.

#include "display_helper/command_worker_bindings.h"

#include "logging/logging.h"

namespace display_helper {

bool UnavailableRestoreOperations::handle_apply(ServiceState&, const std::string&, std::string& error_text) {
  error_text = "Display configuration changes are not available in this build";
  BOOST_LOG(logging::error_logger) << "Display helper: " << error_text;
  return false;
}

void UnavailableRestoreOperations::join_post_apply(ServiceState&) {}

void UnavailableRestoreOperations::start_delayed_reapply(ServiceState&, std::vector<std::chrono::milliseconds>) {}

void UnavailableRestoreOperations::promote_session_snapshot(ServiceState&, const std::string&) {}

void UnavailableRestoreOperations::join_restore_poll(ServiceState&) {}

void UnavailableRestoreOperations::ensure_restore_polling(ServiceState& state, ServiceState::RestoreWindow, const std::string&) {
  // Nothing can be restored here: end the helper the way a finished restore would.
  BOOST_LOG(logging::error_logger) << "Display helper: restore is not available in this build";
  if (state.running_flag != nullptr) {
    *state.running_flag = false;
  }
}

void UnavailableRestoreOperations::arm_restore_grace(ServiceState&, std::int64_t, const std::string&) {}

void UnavailableRestoreOperations::delete_restore_tasks() {}

}  // namespace display_helper
