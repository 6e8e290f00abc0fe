#pragma once

// Re-creates its pipe through a factory whenever it is missing, not connected, or an operation on
// it fails, and retries that operation once on the new pipe. A disconnect is final: it is how an
// owner on another thread ends the pipe's use (and wakes a blocked receive), so no pipe is made
// after it, and one that a heal was making meanwhile is dropped unused.

#include "ipc/named_pipe.h"

#include <functional>
#include <memory>
#include <mutex>

namespace platf::dxgi {

class SelfHealingPipe final : public INamedPipe {
 public:
  using PipeSource = std::function<std::unique_ptr<INamedPipe>()>;

  explicit SelfHealingPipe(PipeSource factory);
  ~SelfHealingPipe() override;

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  void wait_for_client_connection(int timeout_ms) override;
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

 private:
  using ReceiveCall = PipeResult (INamedPipe::*)(std::span<std::uint8_t>, std::size_t&, int);

  void reconnect();
  bool ensure_connected();
  [[nodiscard]] bool disconnected() const;
  PipeResult receive_with(ReceiveCall call, std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms);

  PipeSource factory_;
  // Replaced only by the thread running the operations, and only under `mutex_`: a disconnect
  // from another thread (it wakes a blocked receive) or an `is_connected` there reads it under
  // the lock, so it never meets a pipe being destroyed. Lock order: `mutex_`, then the inner
  // pipe's own locks (its disconnect lock, then its handle users); no pipe is made or destroyed
  // under `mutex_`.
  mutable std::mutex mutex_;
  std::unique_ptr<INamedPipe> pipe_;
  // Set by `disconnect`, under `mutex_`, and never cleared.
  bool disconnected_ = false;
};

}  // namespace platf::dxgi
