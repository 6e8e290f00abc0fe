/*
 * Runs open_client_pipe_with_retries against a server that is just a function from time to error
 * code, with no real pipe and no real waiting. The fixture supplies the clock, both kinds of wait
 * and the open call. Time moves only inside the waits, so attempts, end time and log lines can be
 * checked exactly.
 */
#include "ipc/client_pipe_open.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

#include <functional>

namespace platf::dxgi {
namespace {

// A server played on a simulated clock: the error CreateFileW meets at a moment (0 opens it).
using ServerAt = std::function<DWORD(std::uint64_t now_ms)>;

struct OpenCase {
  const char* label;
  ServerAt server;
  bool opens;
  int attempts;
  // Compared only when the open fails.
  DWORD final_error;
  std::uint64_t ends_at_ms;
  std::size_t not_found_lines;
  std::size_t timeout_lines;
  std::size_t busy_lines;
  const char* extra_line;  // logged exactly once, when set
};

class ClientOpenTest : public ::testing::TestWithParam<OpenCase> {
 protected:
  ClientOpenCalls simulated_calls() {
    ClientOpenCalls calls;
    calls.now_ms = [this] { return now_; };
    calls.sleep = [this](DWORD ms) {
      now_ += ms;
      ++sleeps_;
    };
    // Uses up the whole time-out even if the server frees up meanwhile, so a busy pipe is tried
    // again at fixed steps.
    calls.wait_named_pipe = [this](const std::wstring&, DWORD ms) {
      now_ += ms;
      ++waits_;
    };
    calls.create_file = [this](const ClientOpenRequest& request) {
      EXPECT_EQ(request.full_name, L"\\\\.\\pipe\\x");
      // Wine ignores the quality-of-service flags, so only this test holds them: the server may
      // identify the client but never impersonate it.
      EXPECT_EQ(request.flags,
                static_cast<DWORD>(FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION));
      EXPECT_EQ(request.desired_access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
      EXPECT_EQ(request.share_mode, 0u);
      EXPECT_EQ(request.creation, static_cast<DWORD>(OPEN_EXISTING));
      ++attempts_;
      OpenAttempt attempt;
      attempt.error = GetParam().server(now_);
      if (attempt.error == 0) {
        // Any real handle stands in for the pipe.
        attempt.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      }
      return attempt;
    };
    return calls;
  }

  // Not zero, so that code mistaking a moment for an elapsed time would fail. It has to equal
  // kStart, which the rows subtract.
  std::uint64_t now_ = 1'000'000;
  int attempts_ = 0;
  int sleeps_ = 0;
  int waits_ = 0;
};

TEST_P(ClientOpenTest, RetriesAsTheServerBehaves) {
  const OpenCase& row = GetParam();
  testing::LogCapture log;
  const std::uint64_t start = now_;
  const OpenAttempt result = open_client_pipe_with_retries(L"\\\\.\\pipe\\x", simulated_calls());

  EXPECT_EQ(result.handle.valid(), row.opens);
  EXPECT_EQ(attempts_, row.attempts);
  if (!row.opens) {
    EXPECT_EQ(result.error, row.final_error);
  }
  EXPECT_EQ(now_ - start, row.ends_at_ms);
  EXPECT_EQ(log.count("1|Pipe not found, waiting for server to create it..."), row.not_found_lines) << log.text();
  EXPECT_EQ(log.count("4|CreateFileW timed out after 2000ms waiting for pipe server (ERROR_FILE_NOT_FOUND). "
                      "The helper process may not be running or failed to create the pipe."),
            row.timeout_lines)
      << log.text();
  EXPECT_EQ(log.count("1|Pipe busy, waiting..."), row.busy_lines) << log.text();
  // Matches the start of the line only, and expects none when the first attempt succeeds.
  EXPECT_EQ(log.count("1|CreateFileW succeeded after "), row.opens && row.attempts > 1 ? 1u : 0u) << log.text();
  if (row.extra_line != nullptr) {
    EXPECT_EQ(log.count(row.extra_line), 1u) << log.text();
  }
  // Each failed attempt is followed by one wait, except after access denied, which is not retried.
  // For appears_after_600ms that is 13 - 1 = 12 sleeps of 50 ms, or 600 ms.
  EXPECT_EQ(sleeps_ + waits_, row.attempts - (row.opens ? 1 : 0) - (row.final_error == ERROR_ACCESS_DENIED ? 1 : 0));
}

constexpr std::uint64_t kStart = 1'000'000;

// A missing pipe is tried every 50 ms, so never_there makes 40 attempts, at 0 to 1950 ms, and
// gives up at 2000. A busy one is tried every 250 ms: always_busy makes 8 attempts in the same
// time, and busy_then_free opens on its third, at 500 ms.
INSTANTIATE_TEST_SUITE_P(
    Servers, ClientOpenTest,
    ::testing::Values(
        OpenCase{"present", [](std::uint64_t) -> DWORD { return 0; }, true, 1, 0, 0, 0, 0, 0, nullptr},
        // Created 600 ms in: found by the first attempt after that, at 600 ms (attempts every 50 ms).
        OpenCase{"appears_after_600ms",
                 [](std::uint64_t now) -> DWORD { return now - kStart >= 600 ? 0 : ERROR_FILE_NOT_FOUND; }, true, 13, 0,
                 600, 1, 0, 0, "1|CreateFileW succeeded after 12 retries in 600ms"},
        OpenCase{"never_there", [](std::uint64_t) -> DWORD { return ERROR_FILE_NOT_FOUND; }, false, 40,
                 ERROR_FILE_NOT_FOUND, 2000, 1, 1, 0, "3|Still waiting for pipe after 1950ms (40 retries)"},
        OpenCase{"always_busy", [](std::uint64_t) -> DWORD { return ERROR_PIPE_BUSY; }, false, 8, ERROR_PIPE_BUSY, 2000,
                 0, 0, 1, nullptr},
        OpenCase{"busy_then_free", [](std::uint64_t now) -> DWORD { return now - kStart >= 500 ? 0 : ERROR_PIPE_BUSY; },
                 true, 3, 0, 500, 0, 0, 1, "1|CreateFileW succeeded after 2 retries in 500ms"},
        OpenCase{"access_denied", [](std::uint64_t) -> DWORD { return ERROR_ACCESS_DENIED; }, false, 1,
                 ERROR_ACCESS_DENIED, 0, 0, 0, 0, "4|CreateFileW failed (5)"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace platf::dxgi
