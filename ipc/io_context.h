#pragma once

// One overlapped operation's OVERLAPPED and the event it completes on. Every send, receive and
// connect has its own OVERLAPPED, which is what lets one pipe be read on one thread while another
// thread writes to it. The event is the calling thread's: Windows resets an operation's event when
// ReadFile, WriteFile or ConnectNamedPipe starts it, and a thread runs one operation at a time (each
// is finished or collected before it returns), so one auto-reset event per thread serves them all
// without the cost of making and closing one per operation.

#include <windows.h>

namespace platf::dxgi {

class IoContext {
 public:
  IoContext();
  ~IoContext() = default;

  IoContext(IoContext&& other) noexcept;
  IoContext& operator=(IoContext&& other) noexcept;
  IoContext(const IoContext&) = delete;
  IoContext& operator=(const IoContext&) = delete;

  [[nodiscard]] OVERLAPPED* get() noexcept { return &overlapped_; }
  [[nodiscard]] HANDLE event() const noexcept { return overlapped_.hEvent; }
  [[nodiscard]] bool is_valid() const noexcept { return overlapped_.hEvent != nullptr; }
  // Why the thread's event could not be made; taken at once, before anything else can overwrite it.
  [[nodiscard]] DWORD creation_error() const noexcept { return creation_error_; }

 private:
  OVERLAPPED overlapped_{};
  DWORD creation_error_ = 0;
};

}  // namespace platf::dxgi
