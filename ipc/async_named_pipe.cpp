/*
 * Moves receiving to a worker thread that first waits for a connection and then loops, handing
 * each message to a callback. `running_` is shared between the owner and the worker: stop() clears
 * it before it disconnects, which lets the worker tell a requested end from a failure. The
 * callbacks are stored before the thread starts and are not replaced until stop() has been called.
 */
#include "ipc/async_named_pipe.h"

#include "logging/logging.h"

#include <exception>

namespace platf::dxgi {

AsyncNamedPipe::AsyncNamedPipe(std::unique_ptr<INamedPipe> pipe)
    : pipe_(std::move(pipe)), buffer_(std::make_unique<std::array<std::uint8_t, kBufferSize>>()) {}

AsyncNamedPipe::~AsyncNamedPipe() { stop(); }

bool AsyncNamedPipe::start(MessageCallback on_message, ErrorCallback on_error, BrokenPipeCallback on_broken_pipe) {
  if (running_) {
    return false;
  }
  if (!pipe_) {
    // Reported on the caller's own thread, as no worker exists yet.
    if (on_error) {
      on_error("No pipe available - failed to create pipe");
    }
    return false;
  }
  // A worker that ended on its own is still joinable until `stop`; `running_` stays true until then.
  on_message_ = std::move(on_message);
  on_error_ = std::move(on_error);
  on_broken_pipe_ = std::move(on_broken_pipe);
  // Must be set before the thread starts, or the worker could see false and leave its loop at
  // once.
  running_ = true;
  worker_ = std::thread([this] { worker_thread(); });
  return true;
}

void AsyncNamedPipe::stop() {
  running_ = false;
  if (pipe_) {
    // Cancels the worker's pending read, so the join below waits for one cancellation at most.
    pipe_->disconnect();
  }
  // False when nothing was started or the worker is already joined, so stop() can be called
  // repeatedly, as the destructor may do.
  if (worker_.joinable()) {
    worker_.join();
  }
}

// The caller gets no result: without a connection the message is dropped silently, and a failed
// send is only logged.
void AsyncNamedPipe::send(std::span<const std::uint8_t> bytes) {
  safe_execute("send", [&] {
    if (pipe_ && pipe_->is_connected()) {
      if (!pipe_->send(bytes, kSendTimeoutMs)) {
        BOOST_LOG(logging::warning_logger) << "Failed to send message through AsyncNamedPipe (timeout or error)";
      }
    }
  });
}

void AsyncNamedPipe::wait_for_client_connection(int timeout_ms) {
  if (pipe_) {
    pipe_->wait_for_client_connection(timeout_ms);
  }
}

bool AsyncNamedPipe::is_connected() const { return pipe_ && pipe_->is_connected(); }

void AsyncNamedPipe::worker_thread() {
  safe_execute("worker_thread", [this] {
    if (establish_connection()) {
      run_message_loop();
    }
  });
}

bool AsyncNamedPipe::establish_connection() {
  if (pipe_->is_connected()) {
    return true;
  }
  pipe_->wait_for_client_connection(kConnectTimeoutMs);
  if (pipe_->is_connected()) {
    return true;
  }
  if (!running_) {
    // `stop` cut the wait short: the owner asked for the end, nothing failed.
    return false;
  }
  BOOST_LOG(logging::error_logger) << "AsyncNamedPipe: Failed to establish connection within timeout";
  safe_execute("error callback", [this] {
    if (on_error_) {
      on_error_("Failed to establish connection within timeout");
    }
  });
  return false;
}

void AsyncNamedPipe::run_message_loop() {
  while (running_) {
    std::size_t bytes_read = 0;
    const PipeResult result = pipe_->receive(*buffer_, bytes_read, kReceiveTimeoutMs);
    // stop() may have run while the read was blocked. Whatever the read returned is then dropped,
    // and no callback is made.
    if (!running_) {
      return;
    }
    switch (result) {
      case PipeResult::Timeout:
        continue;
      case PipeResult::Success:
        // A successful read of zero bytes is taken as the end of the conversation and closes the
        // pipe without a callback.
        if (bytes_read > 0) {
          // The span points into `buffer_`, which the next receive overwrites, so a callback must
          // copy what it wants to keep.
          process_message({buffer_->data(), bytes_read});
          continue;
        }
        pipe_->disconnect();
        return;
      case PipeResult::BrokenPipe:
        pipe_->disconnect();
        safe_execute("brokenPipe callback", [this] {
          if (on_broken_pipe_) {
            on_broken_pipe_();
          }
        });
        return;
      // The remaining results end the loop without telling the owner; only a broken pipe has a
      // callback.
      default:
        pipe_->disconnect();
        return;
    }
  }
}

void AsyncNamedPipe::process_message(std::span<const std::uint8_t> message) const {
  if (!on_message_) {
    return;
  }
  safe_execute("message callback", [&] { on_message_(message); });
}

// An exception leaving a thread function would terminate the process. Since each message callback
// is wrapped on its own, one that throws costs only that message, while an exception from the
// pipe's receive reaches the wrapper in worker_thread() and ends the loop.
void AsyncNamedPipe::safe_execute(const char* operation, const std::function<void()>& action) {
  if (!action) {
    return;
  }
  try {
    action();
  } catch (const std::exception& e) {
    BOOST_LOG(logging::error_logger) << "AsyncNamedPipe: Exception in " << operation << ": " << e.what();
  } catch (...) {
    BOOST_LOG(logging::error_logger) << "AsyncNamedPipe: Unknown exception in " << operation;
  }
}

}  // namespace platf::dxgi
