#pragma once

// A byte-mode named-pipe handle driven with overlapped I/O and a time-out per call. One thread
// may receive while another sends; a third may disconnect, which wakes both.

#include "ipc/named_pipe.h"
#include "ipc/pipe_io.h"
#include "win32/owners.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace platf::dxgi {

class WinPipe final : public INamedPipe {
 public:
  // Takes the handle; a server pipe starts unconnected, a client pipe with a valid handle connected.
  WinPipe(win32::UniqueHandle pipe, bool is_server, PipeIo& io = PipeIo::system());
  ~WinPipe() override;

  WinPipe(const WinPipe&) = delete;
  WinPipe& operator=(const WinPipe&) = delete;

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  void wait_for_client_connection(int timeout_ms) override;
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

  void flush_buffers();
  // Server pipes only; the id is 0 on failure.
  bool client_process_id(std::uint32_t& process_id);
  // Server pipes only; the client's user as a string SID, empty on failure.
  bool client_user_sid(std::wstring& sid);
  // Blocks until the whole range is written, without a time-out.
  bool write_blocking(std::span<const std::uint8_t> bytes);

 private:
  void close_pipe();
  // Cancels an operation of ours and waits until Windows is done with its buffer and OVERLAPPED.
  bool cancel_and_collect(OVERLAPPED* overlapped, DWORD& transferred);
  // Called once an operation is pending.
  void cancel_if_closing(OVERLAPPED* overlapped);

  // Handle users hold it shared for the whole operation; only the close takes it exclusively, so
  // no thread can start or finish an operation on a closed (or reused) handle value.
  //
  // Lock order: `disconnect_mutex_`, then `handle_users_` exclusively (the close). A decorator
  // may hold its own lock above both while it disconnects this pipe (AnonymousServerPipe's and
  // SelfHealingPipe's `mutex_`); an operation holding `handle_users_` shared never takes either.
  PipeIo& io_;
  mutable std::shared_mutex handle_users_;
  std::mutex disconnect_mutex_;
  win32::UniqueHandle pipe_;
  std::atomic<bool> connected_{false};
  // Set before the cancel of a disconnect: an operation that went pending after that cancel sees
  // it and cancels itself, and a connect finishing late does not report a connection.
  std::atomic<bool> closing_{false};
  bool is_server_;
};

}  // namespace platf::dxgi
