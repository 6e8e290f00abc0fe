#pragma once

// Two helpers over one machine, as the logon task's helper and the one the host starts meet:
// each has its own process state, both claim the displays through the real single-instance
// mutex and takeover event (names of the test's own). Each keeps its snapshots in a folder of
// its own choosing; by default both use the scenario's folder, as two helpers of one user do.

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "display_helper/service/single_instance_win.h"
#include "display_helper/service/tests/scenario_support.h"

namespace display_helper::testing {

// Names of this test's own, so no helper running on the machine meets them.
inline InstanceNames scenario_instance_names() {
  static std::atomic<int> counter{0};
  const auto suffix = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  return {L"Local\\TolvaneScenarioHelper-" + suffix, L"Local\\TolvaneScenarioTakeover-" + suffix};
}

class TwoHelpers : public ServiceScenario {
 protected:
  ~TwoHelpers() override {
    logon_running = false;
    clock->run_free();
    if (logon_thread.joinable()) {
      logon_thread.join();
    }
    logon_state.reset();
    logon_operations.reset();
  }

  // Task Scheduler's helper at logon: its own process state over the same machine and the
  // scenario's folder, main's restore mode with the mutex and the takeover event.
  void start_logon_helper() {
    logon_state = make_state(folder.path());
    logon_operations = std::make_unique<RestoreOperations>(recording_platform(logon_pump));
    StartupCalls calls;
    calls.prepare_session_snapshot = prepare_session_snapshot;
    adopt_session_snapshots(*logon_state, {folder.path()}, calls);
    logon_thread = std::jthread([this] {
      DisplaysClaim displays(names, true);
      const auto claim = displays.claim();
      logon_listening = claim == InstanceClaim::sole && !displays.takeover_refusal();
      logon_claim = claim;
      if (claim == InstanceClaim::sole) {
        run_restore_mode(*logon_state, *logon_operations, logon_running, {},
                         [&displays] { return displays.takeover_requested(); });
      }
      logon_ended = true;
    });
  }

  // The helper the host starts: main's service mode after the same claim, over the scenario's
  // state (and its snapshot folder).
  void start_host_helper() {
    running = true;
    state->running_flag = &running;
    loop_ended = false;
    loop_thread = std::jthread([this] {
      DisplaysClaim displays(names, false);
      const auto claim = displays.claim();
      if (claim != InstanceClaim::another_instance) {
        adopt_left_snapshots();
        if (claim == InstanceClaim::took_over) {
          accept_handed_over_restore(*state);
        }
      }
      {
        std::lock_guard lock(claim_mutex);
        host_claim = claim;
      }
      if (claim != InstanceClaim::another_instance) {
        ServiceLoopTimings timings;
        timings.client_wait_ms = 20;
        ServiceLoop loop(*state, *operations, running, make_control_pipe_source(server_factory, {}), timings);
        loop.run();
      }
      loop_ended = true;
    });
  }

  std::optional<InstanceClaim> claimed_by_host() {
    std::lock_guard lock(claim_mutex);
    return host_claim;
  }

  const InstanceNames names = scenario_instance_names();
  std::unique_ptr<ServiceState> logon_state;
  std::unique_ptr<RestoreOperations> logon_operations;
  std::function<void(const char*)> logon_pump;
  std::atomic<bool> logon_running{false};
  std::atomic<bool> logon_ended{false};
  std::atomic<bool> logon_listening{false};
  std::atomic<InstanceClaim> logon_claim{InstanceClaim::another_instance};
  std::jthread logon_thread;
  std::mutex claim_mutex;
  std::optional<InstanceClaim> host_claim;
};

}  // namespace display_helper::testing
