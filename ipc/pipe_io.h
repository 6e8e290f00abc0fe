#pragma once

// The overlapped pipe calls WinPipe makes, behind one interface so that a test can play every
// completion, error and race of them. Failures leave their code in the thread's last error, as
// the real calls do.

#include <windows.h>

namespace platf::dxgi {

class PipeIo {
 public:
  virtual ~PipeIo() = default;

  virtual BOOL read_file(HANDLE pipe, void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) = 0;
  virtual BOOL write_file(HANDLE pipe, const void* bytes, DWORD length, DWORD* transferred, OVERLAPPED* overlapped) = 0;
  virtual BOOL overlapped_result(HANDLE pipe, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) = 0;
  virtual DWORD wait(HANDLE event, DWORD timeout_ms) = 0;
  // A null overlapped cancels every operation on the handle.
  virtual BOOL cancel(HANDLE pipe, OVERLAPPED* overlapped) = 0;
  virtual BOOL connect(HANDLE pipe, OVERLAPPED* overlapped) = 0;
  virtual BOOL disconnect(HANDLE pipe) = 0;

  // The real calls; shared by every pipe.
  static PipeIo& system();
};

}  // namespace platf::dxgi
