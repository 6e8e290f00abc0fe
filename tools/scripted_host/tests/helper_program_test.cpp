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

#include "ipc/client_handshake.h"
#include "ipc/framed_pipe.h"
#include "ipc/handshake_message.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/testing/pipes_test_support.h"
#include "ipc/win_pipe.h"
#include "tools/scripted_host/host_script.h"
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

// One run of the helper, its console output in a file of its own; ended by the test if it still
// runs when the object goes.
class HelperRun {
 public:
  explicit HelperRun(const std::wstring& arguments)
      : output_path_(std::filesystem::temp_directory_path() /
                     (L"tolvane_helper_program_test-" + std::to_wstring(GetCurrentProcessId()) + L".out")) {
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    win32::UniqueHandle output(CreateFileW(output_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inheritable, CREATE_ALWAYS, 0, nullptr));
    if (!output) {
      ADD_FAILURE() << "cannot create the output file (" << GetLastError() << ")";
      return;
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
      return;
    }
    process_.reset(info.hProcess);
    const win32::UniqueHandle thread(info.hThread);
    id_ = info.dwProcessId;
  }
  ~HelperRun() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 5000);
    }
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove(output_path_, ignored);
  }
  HelperRun(const HelperRun&) = delete;
  HelperRun& operator=(const HelperRun&) = delete;

  // The exit code once it ended within `wait_ms`.
  std::optional<DWORD> exit_code(DWORD wait_ms) {
    if (!process_ || WaitForSingleObject(process_.get(), wait_ms) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }
  // What it wrote to its console so far, CR LF as written.
  [[nodiscard]] std::string output() const {
    std::ifstream in(output_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  [[nodiscard]] DWORD id() const { return id_; }

 private:
  std::filesystem::path output_path_;
  win32::UniqueHandle process_;
  DWORD id_ = 0;
};

// Asking for the usage neither starts nor stops a helper: it is printed while the single-instance
// mutex is held elsewhere (a helper would end with 3 then), and no pipe is served.
TEST(DisplayHelperProgram, HelpPrintsTheUsageAndEndsWithoutTakingTheDisplays) {
  win32::UniqueHandle held_elsewhere(CreateMutexW(nullptr, FALSE, L"Global\\TolvaneDisplayHelper"));
  ASSERT_TRUE(held_elsewhere);
  for (const wchar_t* flag : {L"--help", L"-h"}) {
    HelperRun run(flag);
    const auto code = run.exit_code(20000);
    ASSERT_TRUE(code.has_value()) << "still running with " << flag << ": " << run.output();
    EXPECT_EQ(*code, 0u) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("Usage: tolvane_display_helper [--restore] [--help]"));
    EXPECT_THAT(run.output(), HasSubstr("docs/host-protocol.md"));
    EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("Another display helper instance")));
  }
}

// Another process serving the name would take every host there: the helper says so and ends with
// a code of its own, rather than retrying for ever.
TEST(DisplayHelperProgram, EndsWithItsOwnCodeWhenAnotherProcessServesTheControlPipe) {
  win32::UniqueHandle squatter(CreateNamedPipeW(kControlPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                                1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter) << GetLastError();
  HelperRun run(L"");
  const auto code = run.exit_code(30000);
  ASSERT_TRUE(code.has_value()) << "still running: " << run.output();
  EXPECT_EQ(*code, 4u) << run.output();
  EXPECT_THAT(run.output(),
              HasSubstr("Error: Another process serves the control pipe \\\\.\\pipe\\tolvane_display_helper"));
}

// The host's check of whom it reached: the control pipe's server process is the helper it
// started. And while that host is served on its private data pipe the name stays the helper's: a
// second host finds it busy, and nobody else can create a server of it.
TEST(DisplayHelperProgram, ServesTheControlPipeItselfAndHoldsItsNameWhileAHostIsServed) {
  HelperRun run(L"");
  win32::UniqueHandle control;
  ASSERT_TRUE(win32::testing::wait_until([&] {
    control.reset(CreateFileW(kControlPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr));
    return control.valid();
  })) << run.output();
  ULONG server = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(control.get(), &server)) << GetLastError();
  EXPECT_EQ(server, run.id());

  platf::dxgi::NamedPipeFactory data_pipes;
  auto data = platf::dxgi::perform_client_handshake(std::make_unique<platf::dxgi::WinPipe>(std::move(control), false),
                                                    data_pipes);
  ASSERT_NE(data, nullptr);
  ASSERT_NE(dynamic_cast<platf::dxgi::WinPipe*>(data.get()), nullptr) << "not on the data pipe";
  platf::dxgi::FramedPipe host(std::move(data));
  ASSERT_TRUE(host.send(Bytes{0xfe}, 1000));
  Bytes reply(16);
  std::size_t got = 0;
  ASSERT_EQ(host.receive(reply, got, 10000), platf::dxgi::PipeResult::Success);

  EXPECT_EQ(platf::dxgi::testing::client_open_error(kControlPipe), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_NE(platf::dxgi::testing::squatter_create_error(kControlPipe), 0u);

  ASSERT_TRUE(host.send(Bytes{0xff}, 1000));
  EXPECT_EQ(run.exit_code(20000), 0u) << run.output();
}

// A probe that opens the control pipe, takes the handshake message and closes again has not made a
// connection: the helper waits on and serves the next host as its first. (Gone before the message
// was written, a probe counts as a lost host; which a probe meets is a matter of timing, shown on
// the scenario clock without the handshake.)
TEST(DisplayHelperProgram, AProbeGoneAfterTheHandshakeMessageIsNoConnection) {
  HelperRun run(L"");
  std::unique_ptr<platf::dxgi::INamedPipe> probe;
  ASSERT_TRUE(win32::testing::wait_until([&] {
    win32::UniqueHandle opened(CreateFileW(kControlPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OVERLAPPED, nullptr));
    if (opened) {
      probe = std::make_unique<platf::dxgi::WinPipe>(std::move(opened), false);
    }
    return probe != nullptr;
  })) << run.output();
  ASSERT_EQ(platf::dxgi::testing::receive_exactly(*probe, platf::dxgi::kHandshakeMessageSize).size(),
            platf::dxgi::kHandshakeMessageSize);
  probe.reset();

  const auto platform = make_windows_host_platform(display_helper());
  std::unique_ptr<platf::dxgi::INamedPipe> host;
  ASSERT_TRUE(win32::testing::wait_until([&] { return (host = platform->connect_control_pipe()) != nullptr; }))
      << run.output();
  ASSERT_TRUE(host->send(Bytes{0xfe}, 1000));
  Bytes reply(16);
  std::size_t got = 0;
  ASSERT_EQ(host->receive(reply, got, 10000), platf::dxgi::PipeResult::Success) << run.output();
  ASSERT_TRUE(host->send(Bytes{0xff}, 1000));
  EXPECT_EQ(run.exit_code(20000), 0u) << run.output();
  EXPECT_THAT(run.output(), ::testing::Not(HasSubstr("Client disconnected")));
}

}  // namespace
}  // namespace scripted_host
