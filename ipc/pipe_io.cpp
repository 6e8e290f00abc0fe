/*
 * Forwards each PipeIo call straight to its Windows function, with nothing in between that could
 * disturb the last error the caller reads next.
 */
#include "ipc/pipe_io.h"

namespace platf::dxgi {

namespace {

// Holds no state, so one instance can serve pipes on several threads.
class SystemPipeIo final : public PipeIo {
 public:
  BOOL read_file(HANDLE pipe, void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
    return ReadFile(pipe, buffer, length, transferred, overlapped);
  }
  BOOL write_file(HANDLE pipe, const void* bytes, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) override {
    return WriteFile(pipe, bytes, length, transferred, overlapped);
  }
  BOOL overlapped_result(HANDLE pipe, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) override {
    return GetOverlappedResult(pipe, overlapped, transferred, wait);
  }
  DWORD wait(HANDLE event, DWORD timeout_ms) override { return WaitForSingleObject(event, timeout_ms); }
  // Only requests cancellation: the buffer and OVERLAPPED stay in use until the operation has
  // completed, which overlapped_result can wait for.
  BOOL cancel(HANDLE pipe, OVERLAPPED* overlapped) override { return CancelIoEx(pipe, overlapped); }
  BOOL connect(HANDLE pipe, OVERLAPPED* overlapped) override { return ConnectNamedPipe(pipe, overlapped); }
  BOOL disconnect(HANDLE pipe) override { return DisconnectNamedPipe(pipe); }
};

}  // namespace

PipeIo& PipeIo::system() {
  static SystemPipeIo io;
  return io;
}

}  // namespace platf::dxgi
