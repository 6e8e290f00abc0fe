// The display helper program itself under Wine, where the scripted host's steps cannot look: what
// it prints for --help, and whose the control pipe's name is while it runs.

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tools/scripted_host/windows_host_platform.h"
#include "win32/owners.h"
#include "win32/testing/wait_until.h"

namespace scripted_host {
namespace {

using ::testing::HasSubstr;

constexpr wchar_t kControlPipe[] = L"\\\\.\\pipe\\tolvane_display_helper";

std::wstring display_helper() {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(std::wstring(self, length)).parent_path() / L"tolvane_display_helper.exe").wstring();
}

struct HelperRun {
  std::optional<DWORD> exit_code;  // none: still running after the wait (then ended by the test)
  std::string output;              // what it wrote to its console, CR LF as written
};

// The helper with `arguments`, its console output in a file of its own, waited for `wait_ms`.
HelperRun run_helper(const std::wstring& arguments, DWORD wait_ms) {
  HelperRun run;
  const auto output_path = std::filesystem::temp_directory_path() /
                           (L"tolvane_helper_program_test-" + std::to_wstring(GetCurrentProcessId()) + L".out");
  SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
  {
    win32::UniqueHandle output(CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inheritable, CREATE_ALWAYS, 0, nullptr));
    if (!output) {
      ADD_FAILURE() << "cannot create the output file (" << GetLastError() << ")";
      return run;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.get();
    startup.hStdError = output.get();
    std::wstring command = L"\"" + display_helper() + L"\" " + arguments;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      ADD_FAILURE() << "CreateProcessW failed (" << GetLastError() << ")";
      return run;
    }
    win32::UniqueHandle process(info.hProcess);
    win32::UniqueHandle thread(info.hThread);
    if (WaitForSingleObject(process.get(), wait_ms) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(process.get(), &code);
      run.exit_code = code;
    } else {
      TerminateProcess(process.get(), 99);
      WaitForSingleObject(process.get(), 5000);
    }
  }
  std::ifstream in(output_path, std::ios::binary);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  std::error_code ignored;
  std::filesystem::remove(output_path, ignored);
  return run;
}

// Asking for the usage neither starts nor stops a helper: it is printed while the single-instance
// mutex is held elsewhere (a helper would end with 3 then), and no pipe is served.
TEST(DisplayHelperProgram, HelpPrintsTheUsageAndEndsWithoutTakingTheDisplays) {
  win32::UniqueHandle held_elsewhere(CreateMutexW(nullptr, FALSE, L"Global\\TolvaneDisplayHelper"));
  ASSERT_TRUE(held_elsewhere);
  for (const wchar_t* flag : {L"--help", L"-h"}) {
    const HelperRun run = run_helper(flag, 20000);
    ASSERT_TRUE(run.exit_code.has_value()) << "still running with " << flag << ": " << run.output;
    EXPECT_EQ(*run.exit_code, 0u) << run.output;
    EXPECT_THAT(run.output, HasSubstr("Usage: tolvane_display_helper [--restore] [--help]"));
    EXPECT_THAT(run.output, HasSubstr("docs/host-protocol.md"));
    EXPECT_THAT(run.output, ::testing::Not(HasSubstr("Another display helper instance")));
  }
}

// Another process serving the name would take every host there: the helper says so and ends with
// a code of its own, rather than retrying for ever.
TEST(DisplayHelperProgram, EndsWithItsOwnCodeWhenAnotherProcessServesTheControlPipe) {
  win32::UniqueHandle squatter(CreateNamedPipeW(kControlPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                                1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter) << GetLastError();
  const HelperRun run = run_helper(L"", 30000);
  ASSERT_TRUE(run.exit_code.has_value()) << "still running: " << run.output;
  EXPECT_EQ(*run.exit_code, 4u) << run.output;
  EXPECT_THAT(run.output,
              HasSubstr("Error: Another process serves the control pipe \\\\.\\pipe\\tolvane_display_helper"));
}

// While a host is served on its private data pipe the control pipe's name stays the helper's: a
// second host finds it busy, and nobody else can create a server of it.
TEST(DisplayHelperProgram, HoldsTheControlPipeNameWhileAHostIsServed) {
  const auto platform = make_windows_host_platform(display_helper());
  std::string error;
  auto helper = platform->start_helper("", error);
  ASSERT_NE(helper, nullptr) << error;
  std::unique_ptr<platf::dxgi::INamedPipe> host;
  ASSERT_TRUE(win32::testing::wait_until([&] { return (host = platform->connect_control_pipe()) != nullptr; }));
  const Bytes heartbeat{0xfe};
  ASSERT_TRUE(host->send(heartbeat, 1000));
  Bytes reply(16);
  std::size_t got = 0;
  ASSERT_EQ(host->receive(reply, got, 10000), platf::dxgi::PipeResult::Success);

  win32::UniqueHandle second_host(CreateFileW(kControlPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                              FILE_FLAG_OVERLAPPED, nullptr));
  EXPECT_FALSE(second_host);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  win32::UniqueHandle squatter(CreateNamedPipeW(kControlPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                                PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
  EXPECT_FALSE(squatter);

  const Bytes stop{0xff};
  ASSERT_TRUE(host->send(stop, 1000));
  EXPECT_EQ(helper->wait_for_exit(20000), 0);
}

}  // namespace
}  // namespace scripted_host
