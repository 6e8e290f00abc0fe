#include "display_helper/service/service_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "display_helper/service/command_worker.h"
#include "display_helper/service/exit_codes.h"
#include "display_helper/state/control_protocol.h"
#include "ipc/async_named_pipe.h"
#include "logging/logging.h"

namespace display_helper {

namespace {

// How soon the wait for a host notices that the helper is ending.
constexpr std::chrono::milliseconds kEndingCheck{50};

}  // namespace

// The returned source holds primary by reference, so that factory must outlive it; the fallback
// maker is moved in. Each call starts with primary again, so one failure does not switch later
// calls to the fallback.
ControlPipeSource make_control_pipe_source(platf::dxgi::IAsyncPipeFactory& primary, PipeFactoryMaker make_fallback) {
  return [&primary, make_fallback = std::move(make_fallback)]() -> std::unique_ptr<platf::dxgi::INamedPipe> {
    if (auto pipe = primary.create_server(kControlPipeName)) {
      return pipe;
    }
    if (!make_fallback) {
      return nullptr;
    }
    auto fallback = make_fallback();
    return fallback ? fallback->create_server(kControlPipeName) : nullptr;
  };
}

ServiceLoop::ServiceLoop(ServiceState& state, CommandOperations& ops, std::atomic<bool>& running,
                         ControlPipeSource pipes, ServiceLoopTimings timings, PipeNameTaken pipe_name_taken)
    : state_(state),
      ops_(ops),
      running_(running),
      pipes_(std::move(pipes)),
      timings_(timings),
      pipe_name_taken_(std::move(pipe_name_taken)) {}

int ServiceLoop::run() {
  while (running_.load()) {
    auto server = pipes_ ? pipes_() : nullptr;
    if (!server) {
      if (pipe_name_taken_ && pipe_name_taken_()) {
        // Retrying would serve nobody: every host that opens the name reaches the other process.
        BOOST_LOG(logging::error_logger) << kPipeNameTakenLine;
        return exit_status(ExitCode::pipe_name_taken);
      }
      BOOST_LOG(logging::error_logger) << "Failed to create control pipe; retrying in 500ms";
      state_.clock->sleep_for(timings_.pipe_retry);
      continue;
    }
    auto pipe = std::make_unique<platf::dxgi::AsyncNamedPipe>(std::move(server));
    wait_for_host(*pipe);
    if (!running_.load()) {
      // Ending: a host that got in meanwhile is not served, only to be dropped a moment later.
      break;
    }
    if (!pipe->is_connected()) {
      log_waiting_for_host();
      continue;
    }
    serve_connection(*pipe);
  }
  return exit_status(ExitCode::ended);
}

void ServiceLoop::wait_for_host(platf::dxgi::AsyncNamedPipe& pipe) {
  std::mutex mutex;
  std::condition_variable changed;
  bool waited = false;
  // Watches for the helper's end (a confirmed restore clears running from its own thread) and
  // cuts the wait short then: the pipes take a disconnect from another thread during a
  // connection wait, and the wait returns at once.
  std::thread watcher([this, &pipe, &mutex, &changed, &waited] {
    std::unique_lock lock(mutex);
    while (!changed.wait_for(lock, kEndingCheck, [&] { return waited || !running_.load(); })) {
    }
    if (!waited) {
      pipe.stop();
    }
  });
  pipe.wait_for_client_connection(timings_.client_wait_ms);
  {
    std::lock_guard lock(mutex);
    waited = true;
  }
  changed.notify_all();
  watcher.join();
}

void ServiceLoop::log_waiting_for_host() {
  const auto now = state_.now_ms();
  // No stored time means the first wait is logged at once. With the default interval, a message at
  // 1,000 ms allows the next one from 3,601,001 ms on.
  if (!last_wait_log_ms_ || now - *last_wait_log_ms_ > timings_.wait_log_interval_ms) {
    BOOST_LOG(logging::info_logger) << "Waiting for Tolvane to connect to display helper IPC...";
    last_wait_log_ms_ = now;
  }
}

// The flag is set under queue_mutex so that it cannot fall between a waiter's check and its sleep,
// where the notify would be lost. The join happens outside the lock, because the worker may need
// the mutex to finish. Without a running worker the join is skipped, so repeated calls do no harm.
void ServiceLoop::end_command_worker() {
  {
    std::lock_guard lock(state_.queue_mutex);
    state_.worker_stop = true;
  }
  state_.queue_cv.notify_all();
  if (state_.command_worker_thread.joinable()) {
    state_.command_worker_thread.join();
  }
}

void ServiceLoop::serve_connection(platf::dxgi::AsyncNamedPipe& pipe) {
  const auto epoch = state_.next_connection_epoch.fetch_add(1);
  state_.connection_epoch = epoch;
  // A host that connects cancels any restore in progress, and the re-checks deferred after the
  // last host went, which would arm one.
  state_.stop_delayed_reapply();
  ops_.join_restore_poll(state_, "a host connected");

  const auto now = state_.now_ms();
  state_.heartbeat_armed = true;
  state_.last_heartbeat_ms = now;
  state_.heartbeat_grace_until_ms = now + timings_.heartbeat_grace_ms;
  state_.heartbeat_warned = false;
  state_.heartbeat_revert_deadline_ms = 0;

  end_command_worker();
  {
    std::lock_guard lock(state_.queue_mutex);
    state_.message_queue.clear();
    state_.worker_stop = false;
    // Before the pipe starts, so its first message already sees this epoch.
    state_.queue_epoch = epoch;
  }
  connection_lost_ = false;

  ServiceState& state = state_;
  CommandOperations& ops = ops_;
  std::atomic<bool>* lost = &connection_lost_;
  std::atomic<bool>* running = &running_;
  (void)pipe.start([epoch, &state](std::span<const std::uint8_t> bytes) { on_pipe_message(epoch, state, bytes); },
                   [epoch, &state, lost](const std::string& message) { on_pipe_error(epoch, state, lost, message); },
                   [epoch, &state, lost] { on_pipe_broken(epoch, state, lost); });

  platf::dxgi::AsyncNamedPipe* reply_pipe = &pipe;
  state_.command_worker_thread = std::jthread([epoch, &state, &ops, running, reply_pipe](std::stop_token stop) {
    const ReplySender sender = [reply_pipe](std::span<const std::uint8_t> bytes) { reply_pipe->send(bytes); };
    command_worker(std::move(stop), epoch, state, ops, running, sender);
  });

  watch_heartbeat(pipe);

  state_.heartbeat_armed = false;
  state_.heartbeat_warned = false;
  state_.heartbeat_grace_until_ms = 0;
  state_.heartbeat_revert_deadline_ms = 0;
  state_.last_heartbeat_ms = 0;
  end_command_worker();
  {
    std::lock_guard lock(state_.queue_mutex);
    state_.message_queue.clear();
  }
  // After the stop no pipe callback runs any more, so connection_lost_ tells the whole story.
  pipe.stop();

  // Every way a connection ends while the helper keeps running gets the revert policy: a broken
  // pipe, a pipe error, the heartbeat timeout, and a pipe that closed without any callback (a
  // zero-byte read, Disconnected or Error end the pipe's worker silently). The command worker
  // has been joined, so an Apply that was still changing the displays is finished and counted.
  if (!running_.load()) {
    return;
  }
  if (!connection_lost_.load()) {
    BOOST_LOG(logging::warning_logger) << "Client disconnected (the pipe closed).";
  }
  handle_disconnect(state_, ops_, &running_, epoch);
}

void ServiceLoop::watch_heartbeat(platf::dxgi::AsyncNamedPipe& pipe) {
  // Each of these conditions is noticed only after the current sleep, by default a 200 ms tick.
  while (running_.load() && pipe.is_connected() && !connection_lost_.load()) {
    state_.clock->sleep_for(timings_.watchdog_tick);
    if (!state_.heartbeat_armed.load()) {
      continue;
    }
    const auto now = state_.now_ms();
    if (now < state_.heartbeat_grace_until_ms.load()) {
      continue;
    }
    // With defaults, a connection at 10,000 ms and no heartbeat leaves grace at 40,000, where the
    // silence is exactly 30,000 and starts the countdown; the revert is due from 160,000 on.
    if (!state_.heartbeat_warned.load()) {
      const auto silence = now - state_.last_heartbeat_ms.load();
      if (silence < timings_.heartbeat_silence_ms) {
        continue;
      }
      state_.heartbeat_revert_deadline_ms = now + timings_.heartbeat_countdown_ms;
      state_.heartbeat_warned = true;
      BOOST_LOG(logging::warning_logger) << "Heartbeat missing for " << static_cast<double>(silence) / 1000.0
                                         << "s; allowing up to "
                                         << static_cast<double>(timings_.heartbeat_countdown_ms) / 1000.0
                                         << "s for Tolvane to reconnect before restoring display configuration.";
      continue;
    }
    // The countdown does not look at last_heartbeat_ms again. Clearing heartbeat_warned returns
    // the next tick to the silence check, and a zero deadline holds the revert off.
    const auto deadline = state_.heartbeat_revert_deadline_ms.load();
    if (deadline == 0 || now < deadline) {
      continue;
    }
    state_.heartbeat_armed = false;
    state_.heartbeat_warned = false;
    state_.heartbeat_revert_deadline_ms = 0;
    BOOST_LOG(logging::warning_logger) << "Heartbeat timeout exceeded; applying revert policy.";
    connection_lost_ = true;
    return;
  }
}

void run_restore_mode(ServiceState& state, CommandOperations& ops, std::atomic<bool>& running,
                      const ServiceLoopTimings& timings, const std::function<bool()>& asked_to_end) {
  running = true;
  state.running_flag = &running;
  ops.arm_restore(state, RestoreArming{});
  while (running.load()) {
    if (asked_to_end && asked_to_end()) {
      BOOST_LOG(logging::info_logger) << "A display helper started by the host takes over the displays; ending "
                                         "restore mode and keeping every snapshot for it.";
      ops.join_restore_poll(state, "a helper the host started takes over");
      running = false;
      break;
    }
    state.clock->sleep_for(timings.restore_mode_poll);
  }
  BOOST_LOG(logging::info_logger) << "Display helper restore mode completed; shutting down";
  logging::log_flush();
}

}  // namespace display_helper
