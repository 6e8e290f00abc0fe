#pragma once

// Server end of the anonymous handshake. Once a client is on the well-known control pipe, the
// server names a fresh private data pipe, waits for the client's acknowledgement and moves there;
// a client that does not take part keeps the control pipe, with every byte it already sent.

#include "ipc/named_pipe.h"
#include "ipc/pipe_clock.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platf::dxgi {

class AnonymousServerPipe final : public INamedPipe {
 public:
  using GuidSource = std::function<std::string()>;

  // `pipe_factory` creates the data pipe (with the control pipe's access list); `make_guid` names it.
  AnonymousServerPipe(std::unique_ptr<INamedPipe> control, std::unique_ptr<IAsyncPipeFactory> pipe_factory,
                      GuidSource make_guid, IPipeClock& clock = system_pipe_clock());
  ~AnonymousServerPipe() override;

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  void wait_for_client_connection(int timeout_ms) override;
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

  // Whether the handshake moved this end to the private data pipe.
  [[nodiscard]] bool on_data_pipe() const { return data_ != nullptr; }

 private:
  enum class AckOutcome { Acknowledged, FallBack };

  void ensure_handshake();
  AckOutcome wait_for_ack(std::vector<std::uint8_t>& held);
  void stay_on_control(std::vector<std::uint8_t> held);
  [[nodiscard]] INamedPipe* target() const { return data_ ? data_.get() : control_.get(); }

  std::unique_ptr<INamedPipe> control_;
  std::unique_ptr<INamedPipe> data_;
  std::unique_ptr<IAsyncPipeFactory> pipe_factory_;
  GuidSource make_guid_;
  IPipeClock& clock_;
  bool handshake_done_ = false;
};

}  // namespace platf::dxgi
