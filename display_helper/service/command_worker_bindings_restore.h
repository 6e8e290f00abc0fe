#pragma once

// The command worker's operations over the Apply handler, the post-apply follow-ups, restore
// polling and restore attempts, with the program's platform table.

#include "display_helper/restore/apply_handler_platform.h"
#include "display_helper/service/command_worker_bindings.h"

namespace display_helper {

class RestoreOperations final : public SnapshotBoundOperations {
 public:
  // Takes the table by value and moves it in, so a caller can give up its own without a copy.
  explicit RestoreOperations(HelperPlatform platform) : platform_(std::move(platform)) {}

  bool handle_apply(ServiceState& state, const std::string& payload, std::string& error_text) override;
  void join_post_apply(ServiceState& state) override;
  void start_delayed_reapply(ServiceState& state, std::vector<std::chrono::milliseconds> delays,
                             std::function<void()> after_last) override;
  bool save_session_snapshot(ServiceState& state, const std::string& reason) override;
  void join_restore_poll(ServiceState& state, const std::string& why) override;
  void arm_restore(ServiceState& state, const RestoreArming& arming) override;
  void delete_restore_tasks() override;

 private:
  // Shared by the overrides for the object's whole life, which must exceed that of the service
  // state, as a delayed re-apply may still call in while the state is being destroyed.
  HelperPlatform platform_;
};

}  // namespace display_helper
