#pragma once

// What the command worker and the revert policy ask of the rest of the helper: the Apply
// handler, the follow-up and restore threads, the snapshots and the logon task. The program
// binds these to the real subsystems; tests record and script them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_helper/state/service_state.h"

namespace display_helper {

class CommandOperations {
 public:
  virtual ~CommandOperations() = default;

  // True when the configuration was applied; error_text is set on failure, emptied on success.
  virtual bool handle_apply(ServiceState& state, const std::string& payload, std::string& error_text) = 0;
  virtual void join_post_apply(ServiceState& state) = 0;
  // Starts delayed_reapply_thread (through ServiceState::replace_delayed_reapply) re-checking the
  // last applied configuration after each delay; `after_last` runs on that thread once every
  // delay has passed, unless it was stopped or a restore became pending meanwhile.
  virtual void start_delayed_reapply(ServiceState& state, std::vector<std::chrono::milliseconds> delays,
                                     std::function<void()> after_last) = 0;

  // Never throws for any JSON value.
  virtual std::vector<std::string> parse_device_list(const nlohmann::json& value) = 0;
  virtual void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) = 0;
  virtual bool save_display_snapshot(ServiceState& state, const std::filesystem::path& path) = 0;
  // The current layout as the current session snapshot, the one before moved to the previous one;
  // when nothing sound can be saved, both files stay as they are. True when it was written.
  virtual bool save_session_snapshot(ServiceState& state, const std::string& reason) = 0;
  // Writes the snapshot folder's record of whether a restore is owed.
  virtual void record_restore_owed(ServiceState& state, bool owed) = 0;

  // Cancels restore polling; `why` names what cancels it.
  virtual void join_restore_poll(ServiceState& state, const std::string& why) = 0;
  virtual void arm_restore(ServiceState& state, const RestoreArming& arming) = 0;

  virtual void delete_restore_tasks() = 0;
};

}  // namespace display_helper
