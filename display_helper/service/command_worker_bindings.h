#pragma once

// The snapshot and exclusion calls of the command worker, bound to the snapshot subsystem; the
// Apply handler, the restore machinery and the logon task are added in
// command_worker_bindings_restore.h.

#include "display_helper/service/command_worker_operations.h"

namespace display_helper {

class SnapshotBoundOperations : public CommandOperations {
 public:
  std::vector<std::string> parse_device_list(const nlohmann::json& value) override;
  void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) override;
  bool save_display_snapshot(ServiceState& state, const std::filesystem::path& path) override;
  void record_restore_owed(ServiceState& state, bool owed) override;
};

}  // namespace display_helper
