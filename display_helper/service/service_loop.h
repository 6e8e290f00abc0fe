#pragma once

// The main thread's two modes. Service mode serves the control pipe for one host connection at
// a time: a new connection epoch, the command worker, the pipe callbacks, and a heartbeat
// watchdog that applies the revert policy when the host falls silent. Restore mode starts
// restore polling and waits until it ends the helper.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "display_helper/service/command_worker_operations.h"
#include "display_helper/state/service_state.h"
#include "ipc/named_pipe.h"

namespace platf::dxgi {
class AsyncNamedPipe;
}

namespace display_helper {

struct ServiceLoopTimings {
  std::chrono::milliseconds pipe_retry{500};
  int client_wait_ms{15000};
  std::int64_t wait_log_interval_ms{3600 * 1000};
  std::chrono::milliseconds watchdog_tick{200};
  std::int64_t heartbeat_grace_ms{30000};
  std::int64_t heartbeat_silence_ms{30000};
  std::int64_t heartbeat_countdown_ms{120000};
  std::chrono::milliseconds restore_mode_poll{500};
};

// Makes one control pipe server; none when creation failed.
using ControlPipeSource = std::function<std::unique_ptr<platf::dxgi::INamedPipe>()>;
using PipeFactoryMaker = std::function<std::unique_ptr<platf::dxgi::IAsyncPipeFactory>()>;

// The primary factory first; when it yields nothing, a temporary fallback factory made for this
// one attempt (the pipe does not depend on it).
ControlPipeSource make_control_pipe_source(platf::dxgi::IAsyncPipeFactory& primary, PipeFactoryMaker make_fallback);

// Asked after a control pipe could not be made: whether another process serves the name.
using PipeNameTaken = std::function<bool()>;

// The error line of a helper whose control pipe name another process serves.
inline constexpr const char* kPipeNameTakenLine =
    "Another process serves the control pipe \\\\.\\pipe\\tolvane_display_helper, so no host can reach this "
    "helper; "
    "it ends (exit code 4).";

class ServiceLoop {
 public:
  ServiceLoop(ServiceState& state, CommandOperations& ops, std::atomic<bool>& running, ControlPipeSource pipes,
              ServiceLoopTimings timings = {}, PipeNameTaken pipe_name_taken = {});

  // Serves until running is cleared, or until the control pipe's name proves to be another
  // process's. The exit code of the helper.
  int run();

 private:
  // Up to client_wait_ms, and no longer than until running is cleared.
  void wait_for_host(platf::dxgi::AsyncNamedPipe& pipe);
  void serve_connection(platf::dxgi::AsyncNamedPipe& pipe);
  void watch_heartbeat(platf::dxgi::AsyncNamedPipe& pipe);
  void end_command_worker();
  void log_waiting_for_host();

  ServiceState& state_;
  CommandOperations& ops_;
  std::atomic<bool>& running_;
  ControlPipeSource pipes_;
  ServiceLoopTimings timings_;
  PipeNameTaken pipe_name_taken_;
  std::atomic<bool> connection_lost_{false};
  std::optional<std::int64_t> last_wait_log_ms_;
};

// Restore mode: marks a restore as pending, starts polling in the primary window and waits
// (in poll steps) until polling clears running, or until `asked_to_end` holds: a helper the host
// started takes the displays over. Then polling is cancelled, which leaves every snapshot file as
// it is, and restore mode ends.
void run_restore_mode(ServiceState& state, CommandOperations& ops, std::atomic<bool>& running,
                      const ServiceLoopTimings& timings = {}, const std::function<bool()>& asked_to_end = {});

}  // namespace display_helper
