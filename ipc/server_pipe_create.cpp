#include "ipc/server_pipe_create.h"

namespace platf::dxgi {

namespace {

constexpr DWORD kPipeBufferBytes = 65536;

}  // namespace

ServerCreateCalls ServerCreateCalls::system() {
  ServerCreateCalls calls;
  calls.create_named_pipe = [](const ServerPipeRequest& request) {
    OpenAttempt attempt;
    attempt.handle.reset(CreateNamedPipeW(request.full_name.c_str(), request.open_mode, request.pipe_mode,
                                          request.max_instances, request.out_buffer_bytes, request.in_buffer_bytes,
                                          request.default_timeout_ms, request.attributes));
    if (!attempt.handle) {
      // Must directly follow the failed creation, before another call replaces the last error.
      attempt.error = GetLastError();
    }
    return attempt;
  };
  return calls;
}

OpenAttempt create_server_pipe(const std::wstring& full_name, SECURITY_ATTRIBUTES& attributes,
                               const ServerCreateCalls& calls, DWORD extra_open_mode) {
  ServerPipeRequest request;
  request.full_name = full_name;
  request.open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | extra_open_mode;
  request.pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  request.max_instances = 1;
  request.out_buffer_bytes = kPipeBufferBytes;
  request.in_buffer_bytes = kPipeBufferBytes;
  request.default_timeout_ms = 0;
  request.attributes = &attributes;
  return calls.create_named_pipe(request);
}

}  // namespace platf::dxgi
