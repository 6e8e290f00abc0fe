#pragma once

// The command worker's operations bound to the helper's own subsystems. The snapshot and
// exclusion calls are the same in every build; the Apply handler, the restore machinery and the
// logon task come from command_worker_bindings_restore.h where the program has them.

#include "display_helper/command_worker_operations.h"

namespace display_helper {

class SnapshotBoundOperations : public CommandOperations {
 public:
  std::vector<std::string> parse_device_list(const nlohmann::json& value) override;
  void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) override;
  bool save_display_snapshot(ServiceState& state, const std::filesystem::path& path) override;
};

// A program built without the Apply handler and restore machinery: it still serves the control
// pipe and answers heartbeats, and refuses configuration changes with a clear error.
class UnavailableRestoreOperations final : public SnapshotBoundOperations {
 public:
  bool handle_apply(ServiceState& state, const std::string& payload, std::string& error_text) override;
  void join_post_apply(ServiceState& state) override;
  void start_delayed_reapply(ServiceState& state, std::vector<std::chrono::milliseconds> delays) override;
  void promote_session_snapshot(ServiceState& state, const std::string& reason) override;
  void join_restore_poll(ServiceState& state) override;
  void ensure_restore_polling(ServiceState& state, ServiceState::RestoreWindow window,
                              const std::string& reason) override;
  void arm_restore_grace(ServiceState& state, std::int64_t grace_ms, const std::string& reason) override;
  void delete_restore_tasks() override;
};

}  // namespace display_helper
