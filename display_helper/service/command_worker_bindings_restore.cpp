/*
 * Hands the worker's apply, follow-up and restore requests to the restore subsystem's free
 * functions, adding this object's platform table where they take one. Saving a session snapshot is
 * the exception: its steps and their order are decided here.
 */
#include "display_helper/service/command_worker_bindings_restore.h"

#include "display_helper/restore/apply_handler.h"
#include "display_helper/restore/post_apply.h"
#include "display_helper/restore/restore_attempt.h"
#include "display_helper/restore/restore_polling.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/snapshot_files.h"

namespace display_helper {

bool RestoreOperations::handle_apply(ServiceState& state, const std::string& payload, std::string& error_text) {
  return display_helper::handle_apply(state, platform_, payload, error_text);
}

void RestoreOperations::join_post_apply(ServiceState& state) { display_helper::join_post_apply(state); }

void RestoreOperations::start_delayed_reapply(ServiceState& state, std::vector<std::chrono::milliseconds> delays,
                                              std::function<void()> after_last) {
  display_helper::start_delayed_reapply(state, platform_, std::move(delays), std::move(after_last));
}

bool RestoreOperations::save_session_snapshot(ServiceState& state, const std::string& reason) {
  // Asked before anything moves: promoting first and then finding nothing to save would leave no
  // current snapshot and the previous one overwritten by it.
  const auto snapshot = snapshot_to_save(state, state.current_snapshot_path);
  // With nothing to save, both files stay untouched, and the SnapshotOnly handler, seeing false,
  // leaves the restore record as it was.
  if (!snapshot) {
    return false;
  }
  // Promotion must come before the write: the other way round, the layout just captured would
  // itself be moved to the previous file.
  display_helper::promote_session_snapshot(state, reason);
  // The result is that of the write alone, so false can also follow a promotion.
  return write_display_snapshot(*snapshot, state.current_snapshot_path);
}

void RestoreOperations::join_restore_poll(ServiceState& state, const std::string& why) {
  display_helper::join_restore_poll(state, platform_, why);
}

void RestoreOperations::arm_restore(ServiceState& state, const RestoreArming& arming) {
  display_helper::arm_restore(state, platform_, arming);
}

void RestoreOperations::delete_restore_tasks() { platform_delete_restore_tasks(platform_); }

}  // namespace display_helper
