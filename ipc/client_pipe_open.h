#pragma once

// Opening the client end of a named pipe, retrying while the server is busy or not there yet.

#include "win32/owners.h"

#include <cstdint>
#include <functional>
#include <string>

namespace platf::dxgi {

struct OpenAttempt {
  win32::UniqueHandle handle;
  DWORD error = 0;  // the last Windows error when handle is not valid
};

// What one CreateFileW of the client end asks for; the retry loop decides it, so a test sees it.
struct ClientOpenRequest {
  std::wstring full_name;
  DWORD desired_access = 0;
  DWORD share_mode = 0;
  DWORD creation = 0;
  DWORD flags = 0;
};

// The platform calls of the retry loop, so a test can play a late, busy or missing server on a
// simulated clock. `system()` is the real set.
struct ClientOpenCalls {
  std::function<OpenAttempt(const ClientOpenRequest& request)> create_file;
  std::function<void(const std::wstring& full_name, DWORD timeout_ms)> wait_named_pipe;
  std::function<void(DWORD ms)> sleep;
  std::function<std::uint64_t()> now_ms;

  static ClientOpenCalls system();
};

inline constexpr std::uint64_t kClientOpenBudgetMs = 2000;

// Tries for about two seconds. Busy: waits up to 250 ms for an instance; not found: sleeps 50 ms;
// anything else fails at once. The handle is invalid on failure, with the last error beside it.
OpenAttempt open_client_pipe_with_retries(const std::wstring& full_name, const ClientOpenCalls& calls);

}  // namespace platf::dxgi
