#pragma once

// A program started by a test, ended by the test: the peer side of two-process pipe tests.

#include "ipc/win_utils.h"
#include "win32/owners.h"

#include <windows.h>

#include <string>

namespace platf::dxgi::testing {

// A program built into the same folder as the running test executable.
inline std::wstring sibling_program(const std::wstring& file_name) {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring path(self, length);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + file_name;
}

class ChildProcess {
 public:
  ChildProcess(const std::wstring& program, const std::string& arguments)
      : ChildProcess(program, from_utf8(arguments)) {}

  ChildProcess(const std::wstring& program, const std::wstring& arguments) {
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      process_.reset(info.hProcess);
      win32::UniqueHandle thread(info.hThread);
    }
  }
  // A child still running when the test ends is ended, so no test leaves one behind.
  ~ChildProcess() {
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 5000);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] bool started() const { return process_.valid(); }
  [[nodiscard]] bool still_running() const { return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  // The exit code, or -1 when it did not end within the wait.
  int exit_code(DWORD wait_ms = 15000) const {
    if (WaitForSingleObject(process_.get(), wait_ms) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

 private:
  win32::UniqueHandle process_;
};

}  // namespace platf::dxgi::testing
