/*
 * Opens the client end of a named pipe, polling until it succeeds, meets an error that waiting
 * cannot cure, or runs out of time. The retry loop builds one request, repeats it unchanged and
 * picks its pause from the last error. It reaches the system, clock included, only through the set
 * of calls passed in, so all four must be filled.
 */
#include "ipc/client_pipe_open.h"

#include "logging/logging.h"

namespace platf::dxgi {

ClientOpenCalls ClientOpenCalls::system() {
  ClientOpenCalls calls;
  calls.create_file = [](const ClientOpenRequest& request) {
    OpenAttempt attempt;
    attempt.handle.reset(CreateFileW(request.full_name.c_str(), request.desired_access, request.share_mode, nullptr,
                                     request.creation, request.flags, nullptr));
    if (!attempt.handle) {
      // Read straight after the failed open, before another system call can overwrite it.
      attempt.error = GetLastError();
    }
    return attempt;
  };
  calls.wait_named_pipe = [](const std::wstring& full_name, DWORD timeout_ms) {
    // The result is ignored because the next open attempt decides. Even a successful wait reserves
    // nothing: another client can take the instance first.
    WaitNamedPipeW(full_name.c_str(), timeout_ms);
  };
  calls.sleep = [](DWORD ms) { Sleep(ms); };
  calls.now_ms = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  return calls;
}

OpenAttempt open_client_pipe_with_retries(const std::wstring& full_name, const ClientOpenCalls& calls) {
  // The share mode stays 0, so the handle is not shared. The identification level in the flags
  // takes effect only together with SECURITY_SQOS_PRESENT.
  ClientOpenRequest request;
  request.full_name = full_name;
  request.desired_access = GENERIC_READ | GENERIC_WRITE;
  request.creation = OPEN_EXISTING;
  // Identification only: the server may learn who we are but never act as us.
  request.flags = FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

  const std::uint64_t start = calls.now_ms();
  const std::uint64_t deadline = start + kClientOpenBudgetMs;
  std::uint64_t retries = 0;
  DWORD last_error = 0;

  // Pauses are not cut to the time left, so a busy wait begun at 1,990 ms can last until about
  // 2,240 ms.
  while (calls.now_ms() < deadline) {
    OpenAttempt attempt = calls.create_file(request);
    if (attempt.handle) {
      if (retries > 0) {
        BOOST_LOG(logging::debug_logger) << "CreateFileW succeeded after " << retries << " retries in "
                                         << (calls.now_ms() - start) << "ms";
      }
      return attempt;
    }
    last_error = attempt.error;
    ++retries;
    if (last_error == ERROR_PIPE_BUSY) {
      // One counter serves both errors, so a busy pipe first met on retry 5 is not logged until
      // retry 20. Full 250 ms waits allow only about eight retries, so reaching 20 takes waits
      // that end early.
      if (retries == 1 || retries % 20 == 0) {
        BOOST_LOG(logging::debug_logger) << "Pipe busy, waiting... (retry " << retries << ")";
      }
      calls.wait_named_pipe(full_name, 250);
    } else if (last_error == ERROR_FILE_NOT_FOUND) {
      if (retries == 1) {
        BOOST_LOG(logging::debug_logger) << "Pipe not found, waiting for server to create it...";
      } else if (retries % 40 == 0) {
        BOOST_LOG(logging::warning_logger)
            << "Still waiting for pipe after " << (calls.now_ms() - start) << "ms (" << retries << " retries)";
      }
      calls.sleep(50);
    } else {
      BOOST_LOG(logging::error_logger) << "CreateFileW failed (" << last_error << ")";
      return OpenAttempt{{}, last_error};
    }
  }

  // Only the error of the final attempt counts here. A pipe still busy at the deadline returns
  // ERROR_PIPE_BUSY without this message.
  if (last_error == ERROR_FILE_NOT_FOUND) {
    BOOST_LOG(logging::error_logger) << "CreateFileW timed out after " << (calls.now_ms() - start)
                                     << "ms waiting for pipe server (ERROR_FILE_NOT_FOUND). "
                                     << "The helper process may not be running or failed to create the pipe.";
  }
  return OpenAttempt{{}, last_error};
}

}  // namespace platf::dxgi
