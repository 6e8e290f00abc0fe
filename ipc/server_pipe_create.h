#pragma once

// Creating the server end of a named pipe, through a call table so that a test sees the open and
// pipe modes: Wine ignores the first-instance and remote-client flags, so only such a test holds them.

#include "ipc/client_pipe_open.h"

#include <functional>
#include <string>

namespace platf::dxgi {

// What one CreateNamedPipeW asks for.
struct ServerPipeRequest {
  std::wstring full_name;
  DWORD open_mode = 0;
  DWORD pipe_mode = 0;
  DWORD max_instances = 0;
  DWORD out_buffer_bytes = 0;
  DWORD in_buffer_bytes = 0;
  DWORD default_timeout_ms = 0;
  SECURITY_ATTRIBUTES* attributes = nullptr;
};

struct ServerCreateCalls {
  // The handle, or an invalid one with the Windows error beside it.
  std::function<OpenAttempt(const ServerPipeRequest& request)> create_named_pipe;

  static ServerCreateCalls system();
};

// One overlapped, byte-mode, local-only instance that must be the first of its name, so nobody can
// have squatted on the name before us. `extra_open_mode` adds access rights to the server's
// handle (WRITE_DAC for an instance whose access list is renewed while it lives).
OpenAttempt create_server_pipe(const std::wstring& full_name, SECURITY_ATTRIBUTES& attributes,
                               const ServerCreateCalls& calls, DWORD extra_open_mode = 0);

}  // namespace platf::dxgi
