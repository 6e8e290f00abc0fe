#pragma once

// One overlapped operation's OVERLAPPED and its own event. Every send, receive and connect makes
// its own, which is what lets one pipe be read on one thread while another thread writes to it.

#include <windows.h>

namespace platf::dxgi {

class IoContext {
 public:
  IoContext();
  ~IoContext();

  IoContext(IoContext&& other) noexcept;
  IoContext& operator=(IoContext&& other) noexcept;
  IoContext(const IoContext&) = delete;
  IoContext& operator=(const IoContext&) = delete;

  [[nodiscard]] OVERLAPPED* get() noexcept { return &overlapped_; }
  [[nodiscard]] HANDLE event() const noexcept { return event_handle_; }
  [[nodiscard]] bool is_valid() const noexcept { return event_handle_ != nullptr; }
  // Why the event could not be made; taken at once, before anything else can overwrite it.
  [[nodiscard]] DWORD creation_error() const noexcept { return creation_error_; }

 private:
  void close_event() noexcept;

  OVERLAPPED overlapped_{};
  // Owned here rather than through an owner type because it must stay the same value as
  // overlapped_.hEvent across moves.
  HANDLE event_handle_ = nullptr;
  DWORD creation_error_ = 0;
};

}  // namespace platf::dxgi
