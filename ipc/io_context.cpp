#include "ipc/io_context.h"

#include <utility>

namespace platf::dxgi {

IoContext::IoContext() : event_handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
  if (event_handle_ == nullptr) {
    creation_error_ = GetLastError();
  }
  overlapped_.hEvent = event_handle_;
}

IoContext::~IoContext() { close_event(); }

IoContext::IoContext(IoContext&& other) noexcept
    : overlapped_(std::exchange(other.overlapped_, OVERLAPPED{})),
      event_handle_(std::exchange(other.event_handle_, nullptr)),
      creation_error_(other.creation_error_) {}

IoContext& IoContext::operator=(IoContext&& other) noexcept {
  if (this != &other) {
    close_event();
    overlapped_ = std::exchange(other.overlapped_, OVERLAPPED{});
    event_handle_ = std::exchange(other.event_handle_, nullptr);
    creation_error_ = other.creation_error_;
  }
  return *this;
}

void IoContext::close_event() noexcept {
  if (event_handle_ != nullptr) {
    CloseHandle(event_handle_);
    event_handle_ = nullptr;
  }
}

}  // namespace platf::dxgi
