#pragma once

// The per-connection side of the control pipe: the pipe callbacks that queue messages or report
// a lost host, the command worker that handles one message at a time in arrival order, and the
// revert policy for a lost connection. Everything is tagged with the connection's epoch; a
// call carrying another epoch than connection_epoch is stale and changes nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>

#include "display_helper/service/command_worker_operations.h"
#include "display_helper/state/service_state.h"

namespace display_helper {

// Writes one reply (type byte and payload, already encoded) to the host; main binds it to the
// connection's AsyncNamedPipe::send, whose result is not checked: a host that has gone drops it.
using ReplySender = std::function<void(std::span<const std::uint8_t>)>;

// The message callback: queues a copy of the bytes for the worker of this epoch.
void on_pipe_message(std::uint64_t epoch, ServiceState& state, std::span<const std::uint8_t> bytes);

// The error and broken-pipe callbacks mark the connection as lost and stop its worker. They do
// not run the revert policy themselves: an Apply may still be changing the displays on the
// worker, so main runs handle_disconnect once that worker has been joined.
void on_pipe_error(std::uint64_t epoch, ServiceState& state, std::atomic<bool>* connection_lost,
                   const std::string& message);
void on_pipe_broken(std::uint64_t epoch, ServiceState& state, std::atomic<bool>* connection_lost);

// The body of command_worker_thread. The stop token is not consulted: the worker ends through
// worker_stop, main's running flag or a newer epoch, each announced through queue_cv.
void command_worker(std::stop_token stop, std::uint64_t epoch, ServiceState& state, CommandOperations& ops,
                    std::atomic<bool>* running, const ReplySender& send_reply);

// Decodes and handles one message (an empty one is skipped). Exceptions reach the caller.
void handle_control_message(ServiceState& state, CommandOperations& ops, std::atomic<bool>* running,
                            const ReplySender& send_reply, std::span<const std::uint8_t> bytes);

// The revert policy for a lost connection, however it ended (broken pipe, pipe error, a pipe
// that closed without a callback, the heartbeat timeout). Runs on main after the connection's
// command worker was joined, so no Apply is in flight.
void handle_disconnect(ServiceState& state, CommandOperations& ops, std::atomic<bool>* running, std::uint64_t epoch);

}  // namespace display_helper
