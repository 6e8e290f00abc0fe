#pragma once

// Server end of the anonymous handshake. Once a client is on the well-known control pipe, the
// server names a fresh private data pipe, waits for the client's acknowledgement and moves there;
// a client that does not take part keeps the control pipe, with every byte it already sent.
//
// The handshake runs on whichever thread waits for the client; another thread may disconnect
// (or ask whether the pipe is connected) meanwhile, as AsyncNamedPipe::stop does. Such a
// disconnect reaches the pipe the handshake is waiting on, the new data pipe too, and is final:
// the handshake moves nowhere after it.

#include "ipc/named_pipe.h"
#include "ipc/pipe_clock.h"

#include <functional>
#include <memory>
#include <mutex>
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
  [[nodiscard]] bool on_data_pipe() const;

 private:
  enum class AckOutcome { Acknowledged, FallBack };

  // Shows `disconnect` the data pipe the handshake waits on, for as long as the wait lasts: it
  // clears the pointer under the lock on every way out of the wait, an exception included, so a
  // later disconnect never reaches the pipe after the handshake has dropped it.
  class PendingDataWatch {
   public:
    PendingDataWatch(AnonymousServerPipe& owner, INamedPipe& pending);
    ~PendingDataWatch();
    PendingDataWatch(const PendingDataWatch&) = delete;
    PendingDataWatch& operator=(const PendingDataWatch&) = delete;
    // False when a disconnect came first: the data pipe is then dropped unused.
    [[nodiscard]] bool watching() const { return watching_; }

   private:
    AnonymousServerPipe& owner_;
    bool watching_ = false;
  };

  void ensure_handshake();
  AckOutcome wait_for_ack(std::vector<std::uint8_t>& held);
  void stay_on_control(std::vector<std::uint8_t> held);
  bool adopt_data_pipe(std::unique_ptr<INamedPipe>& data);
  [[nodiscard]] bool disconnected() const;
  [[nodiscard]] INamedPipe* target() const;

  // Only the handshake replaces `control_` and `data_`, and only under `mutex_`; `disconnect`,
  // `is_connected` and the forwarding calls read them under it, since they may run on another
  // thread. The pipes live until destruction once owned, so a pointer read under the lock stays
  // usable after it.
  //
  // Lock order: `mutex_` first; under it `disconnect` takes each inner pipe's own disconnect lock
  // (WinPipe: `disconnect_mutex_`), and that one its handle users' lock (`handle_users_`)
  // exclusively, which waits for the operations in flight. So no operation of an inner pipe may
  // take `mutex_`, or wait for a thread that holds it: none does, they only cancel and close.
  mutable std::mutex mutex_;
  std::unique_ptr<INamedPipe> control_;
  std::unique_ptr<INamedPipe> data_;
  // The data pipe the handshake is waiting on, still owned by the handshake; set and cleared only
  // by a PendingDataWatch.
  INamedPipe* pending_data_ = nullptr;
  bool disconnected_ = false;
  std::unique_ptr<IAsyncPipeFactory> pipe_factory_;
  GuidSource make_guid_;
  IPipeClock& clock_;
  bool handshake_done_ = false;
};

}  // namespace platf::dxgi
