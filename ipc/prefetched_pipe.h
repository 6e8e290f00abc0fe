#pragma once

// Hands back bytes that were already taken from a pipe (during the handshake) before reading on,
// so that falling back to the control pipe loses nothing.

#include "ipc/named_pipe.h"

#include <memory>
#include <vector>

namespace platf::dxgi {

class PrefetchedPipe final : public INamedPipe {
 public:
  PrefetchedPipe(std::unique_ptr<INamedPipe> inner, std::vector<std::uint8_t> prefetched);
  ~PrefetchedPipe() override;

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  void wait_for_client_connection(int timeout_ms) override;
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

 private:
  [[nodiscard]] std::size_t remaining() const { return prefetched_.size() - static_cast<std::size_t>(read_pos_); }

  std::unique_ptr<INamedPipe> inner_;
  std::vector<std::uint8_t> prefetched_;
  std::uint64_t read_pos_ = 0;
};

}  // namespace platf::dxgi
