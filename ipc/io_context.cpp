#include "ipc/io_context.h"

#include <utility>

namespace platf::dxgi {

namespace {

// The slot's callback closes a thread's event when the thread ends. A fiber-local slot rather than
// a C++ thread_local: the static mingw runtime crashes destroying a thread_local at thread exit.
void WINAPI close_thread_event(void* event) {
  if (event != nullptr) {
    CloseHandle(static_cast<HANDLE>(event));
  }
}

DWORD event_slot() {
  static const DWORD slot = FlsAlloc(&close_thread_event);
  return slot;
}

// Made on a thread's first operation; a thread whose event could not be made tries again on its next.
HANDLE thread_event(DWORD& error) {
  const DWORD slot = event_slot();
  if (slot == FLS_OUT_OF_INDEXES) {
    error = ERROR_NO_SYSTEM_RESOURCES;
    return nullptr;
  }
  if (HANDLE event = FlsGetValue(slot); event != nullptr) {
    return event;
  }
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    error = GetLastError();
    return nullptr;
  }
  if (!FlsSetValue(slot, event)) {
    error = GetLastError();
    CloseHandle(event);
    return nullptr;
  }
  return event;
}

}  // namespace

IoContext::IoContext() { overlapped_.hEvent = thread_event(creation_error_); }

IoContext::IoContext(IoContext&& other) noexcept
    : overlapped_(std::exchange(other.overlapped_, OVERLAPPED{})), creation_error_(other.creation_error_) {}

IoContext& IoContext::operator=(IoContext&& other) noexcept {
  if (this != &other) {
    overlapped_ = std::exchange(other.overlapped_, OVERLAPPED{});
    creation_error_ = other.creation_error_;
  }
  return *this;
}

}  // namespace platf::dxgi
