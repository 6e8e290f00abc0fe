/*
 * Forwards the worker's snapshot and exclusion requests to the snapshot subsystem's free functions
 * and keeps no state of its own; the restore record goes to the path held in ServiceState.
 */
#include "display_helper/service/command_worker_bindings.h"

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/restore_record.h"
#include "display_helper/snapshots/snapshot_capture.h"

namespace display_helper {

std::vector<std::string> SnapshotBoundOperations::parse_device_list(const nlohmann::json& value) {
  // The namespace is spelled out because the bare name would find this member first and call
  // itself without end.
  return display_helper::parse_device_list(value);
}

void SnapshotBoundOperations::set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) {
  display_helper::set_snapshot_exclusions(state, ids);
}

bool SnapshotBoundOperations::save_display_snapshot(ServiceState& state, const std::filesystem::path& path) {
  return display_helper::save_display_snapshot(state, path);
}

void SnapshotBoundOperations::record_restore_owed(ServiceState& state, bool owed) {
  write_restore_record(state.restore_record_path, owed);
}

}  // namespace display_helper
