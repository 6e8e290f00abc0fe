#pragma once

// Test doubles of the command worker's collaborators: operations that record each call as a
// line and a clock the tests move by hand.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "display_helper/service/command_worker_operations.h"
#include "display_helper/state/service_state.h"

namespace display_helper::testing {

// Each sleep moves the time on by exactly its length and yields for a real millisecond, so
// threads that wait for real (pipes, condition variables) still make progress.
class ManualClock final : public ServiceClock {
 public:
  explicit ManualClock(std::int64_t start_ms = 1'000'000) : now_(start_ms) {}
  std::int64_t steady_ms() const override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ += duration.count();
    sleeps_ += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void advance(std::int64_t ms) { now_ += ms; }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<std::int64_t> now_;
  std::atomic<int> sleeps_{0};
};

class RecordingOperations final : public CommandOperations {
 public:
  bool handle_apply(ServiceState&, const std::string& payload, std::string& error_text) override {
    record("handle_apply:" + payload);
    if (on_handle_apply) {
      on_handle_apply();
    }
    if (payload == "throw") {
      throw std::runtime_error("scripted failure");
    }
    if (payload == "fail") {
      error_text = "Bad";
      return false;
    }
    error_text.clear();
    return true;
  }
  void join_post_apply(ServiceState&) override { record("join_post_apply"); }
  void start_delayed_reapply(ServiceState& state, std::vector<std::chrono::milliseconds> delays,
                             std::function<void()> after) override {
    std::string line = "start_delayed_reapply";
    for (auto delay : delays) {
      // Appended piece by piece: ":" + text trips GCC 12's false -Wrestrict at -O3.
      line += ':';
      line += std::to_string(delay.count());
    }
    record(line);
    std::function<void(ServiceState&, const std::function<void()>&)> starter;
    {
      std::lock_guard lock(mutex_);
      after_last_delay = after;
      starter = on_start_delayed_reapply;
    }
    if (starter) {
      starter(state, after);
    }
  }
  std::vector<std::string> parse_device_list(const nlohmann::json& value) override {
    record("parse_device_list:" + value.dump());
    return {value.dump()};
  }
  void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) override {
    std::string line = "set_snapshot_exclusions";
    for (const auto& id : ids) {
      line += ":" + id;
    }
    record(line);
    std::lock_guard lock(state.exclusions_mutex);
    state.snapshot_exclusions = ids;
  }
  bool save_display_snapshot(ServiceState&, const std::filesystem::path& path) override {
    record("save_display_snapshot:" + path.generic_string());
    return save_result;
  }
  bool save_session_snapshot(ServiceState&, const std::string& reason) override {
    record("save_session_snapshot:" + reason);
    return save_result;
  }
  void record_restore_owed(ServiceState&, bool owed) override {
    record(std::string("record_restore_owed:") + (owed ? "true" : "false"));
  }
  // The restore's own state moves as the real operations move it; no polling thread runs.
  void join_restore_poll(ServiceState& state, const std::string& why) override {
    record("join_restore_poll:" + why);
    state.restore.cancel();
  }
  void arm_restore(ServiceState& state, const RestoreArming& arming) override {
    record("arm_restore:" + std::to_string(arming.grace_ms) + ":" + arming.grace_reason +
           (arming.host_revert ? ":host" : ""));
    state.restore.arm(arming, state.now_ms());
    if (on_arm_restore) {
      on_arm_restore();
    }
  }
  void delete_restore_tasks() override { record("delete_restore_tasks"); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& line : calls_) {
      n += line == call ? 1 : 0;
    }
    return n;
  }

  bool save_result{true};
  std::function<void()> on_arm_restore;
  // What the last started re-apply runs once its delays have passed.
  std::function<void()> after_last_delay;
  // Runs inside handle_apply, on the command worker.
  std::function<void()> on_handle_apply;
  // Runs inside start_delayed_reapply with the state and what runs after the last delay: a test
  // can put a thread of its own in the state's delayed re-apply slot here.
  std::function<void(ServiceState&, const std::function<void()>&)> on_start_delayed_reapply;
  // Sees every call as it is recorded, on the calling thread.
  std::function<void(const std::string&)> on_call;

 private:
  void record(std::string line) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(line);
      hook = on_call;
    }
    if (hook) {
      hook(line);
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace display_helper::testing
