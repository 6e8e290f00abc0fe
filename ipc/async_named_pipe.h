#pragma once

// A pipe with a receiving worker thread: every received message goes to a callback on the worker,
// while any thread may send. Nothing thrown by the pipe or a callback leaves this object.

#include "ipc/named_pipe.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace platf::dxgi {

class AsyncNamedPipe {
 public:
  using MessageCallback = std::function<void(std::span<const std::uint8_t>)>;
  using ErrorCallback = std::function<void(const std::string&)>;
  using BrokenPipeCallback = std::function<void()>;

  static constexpr std::size_t kBufferSize = 65536;
  static constexpr int kConnectTimeoutMs = 5000;
  static constexpr int kReceiveTimeoutMs = 1000;
  static constexpr int kSendTimeoutMs = 5000;

  explicit AsyncNamedPipe(std::unique_ptr<INamedPipe> pipe);
  ~AsyncNamedPipe();
  AsyncNamedPipe(const AsyncNamedPipe&) = delete;
  AsyncNamedPipe& operator=(const AsyncNamedPipe&) = delete;

  // False when already started (until `stop`) or when there is no pipe.
  bool start(MessageCallback on_message, ErrorCallback on_error, BrokenPipeCallback on_broken_pipe);
  // Must not be called from a callback: it joins the worker.
  void stop();
  void send(std::span<const std::uint8_t> bytes);
  void wait_for_client_connection(int timeout_ms);
  [[nodiscard]] bool is_connected() const;

 private:
  void worker_thread();
  bool establish_connection();
  void run_message_loop();
  void process_message(std::span<const std::uint8_t> message) const;
  static void safe_execute(const char* operation, const std::function<void()>& action);

  std::unique_ptr<INamedPipe> pipe_;
  std::atomic<bool> running_{false};
  std::thread worker_;
  MessageCallback on_message_;
  ErrorCallback on_error_;
  BrokenPipeCallback on_broken_pipe_;
  std::unique_ptr<std::array<std::uint8_t, kBufferSize>> buffer_;
};

}  // namespace platf::dxgi
