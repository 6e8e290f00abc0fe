// The program itself, started as the host starts it.

#include "ipc/win_utils.h"
#include "win32/owners.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Swaps the file name of the running test program for the helper's, so the helper must sit in the
// same directory: C:\out\tests.exe gives C:\out\tolvane_wgc_helper.exe.
std::wstring helper_path() {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"tolvane_wgc_helper.exe";
}

// The -1 stays when the pipe or process cannot be made or the run times out, so a check for exit
// code 1 fails then.
struct ProgramRun {
  int exit_code = -1;
  std::string output;
};

// Runs the helper with `arguments`, collecting its console output until it ends.
ProgramRun run_helper(const std::wstring& arguments) {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) {
    return run;
  }
  win32::UniqueHandle read_end(read_raw);
  win32::UniqueHandle write_end(write_raw);
  // Both ends were created inheritable; the child is to get the write end alone.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  // Quoted because the directory may contain spaces. CreateProcessW may write into this buffer, so
  // it has to be a mutable string.
  std::wstring command = L"\"" + helper_path() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
    return run;
  }
  win32::UniqueHandle process(info.hProcess);
  win32::UniqueHandle thread(info.hThread);
  // While this process holds a write end, the read loop below would not see the pipe break when
  // the helper exits, and would hang.
  write_end.reset();

  char buffer[4096];
  DWORD read = 0;
  // Drained before the wait, since a helper blocked on a full pipe could not exit.
  while (ReadFile(read_end.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
    run.output.append(buffer, read);
  }
  // The 30 seconds start once the output has closed.
  if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    return run;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  run.exit_code = static_cast<int>(code);
  return run;
}

TEST(capture_helper_program, one_pipe_name_is_a_usage_error) {
  const auto run = run_helper(L"only-one-name");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("Usage: "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("tolvane_wgc_helper.exe <pipe_name_guid> <frame_queue_pipe_name_guid>"), std::string::npos)
      << run.output;
}

TEST(capture_helper_program, two_names_nobody_serves_end_with_exit_code_one_after_naming_both) {
  // Fresh GUIDs keep the names from matching a pipe that exists.
  const std::string first = "tolvane_capture_absent_" + platf::dxgi::generate_guid();
  const std::string second = "tolvane_capture_absent_" + platf::dxgi::generate_guid();
  const auto run = run_helper(platf::dxgi::from_utf8(first + " " + second + " extra-ignored"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("Using pipe name: " + first), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Using frame queue pipe name: " + second), std::string::npos) << run.output;
}

}  // namespace
