/*
 * Implements the process-wide half of the seam with Win32 calls and offers the public entry points
 * on top of it. Each entry point builds a stateless system object on its stack and passes it to
 * the overload of the same name that takes a RestoreTaskSystem, where the decisions are made.
 * Failed queries come back as an empty string or nullopt, so the logic sees no Win32 error codes
 * from them.
 */
#include "display_helper/edges/logon_task.h"

#include <windows.h>
#include <objbase.h>
#include <wtsapi32.h>
#define SECURITY_WIN32
#include <secext.h>

#include <optional>
#include <string>
#include <vector>

#include "display_helper/edges/logon_task_logic.h"
#include "display_helper/edges/task_scheduler_win.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

// Longest path GetModuleFileNameW can return with the long-path prefix.
constexpr DWORD kMaxModulePath = 32768;

class WindowsRestoreTaskSystem final : public RestoreTaskSystem {
 public:
  // Windows returns 0xFFFFFFFF while no session is attached to the console, which is the value of
  // kNoSession that the logic tests for.
  std::uint32_t active_console_session() override { return WTSGetActiveConsoleSessionId(); }
  bool is_local_system() override { return platf::dxgi::is_running_as_system(); }

  std::optional<std::wstring> query_session_text(std::uint32_t session_id, SessionText which) override {
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    const WTS_INFO_CLASS info = which == SessionText::user_name ? WTSUserName : WTSDomainName;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session_id, info, &buffer, &bytes)) {
      return std::nullopt;
    }
    // The text is copied because the buffer belongs to the terminal-services API and has to go
    // back through WTSFreeMemory.
    std::wstring text = buffer != nullptr ? std::wstring(buffer) : std::wstring();
    WTSFreeMemory(buffer);
    return text;
  }

  std::wstring sam_compatible_user_name() override {
    ULONG size = 0;
    // A sizing call: with no buffer it is expected to fail with ERROR_MORE_DATA and report the
    // size needed. Any other outcome means there is no such name to fetch.
    if (GetUserNameExW(NameSamCompatible, nullptr, &size) || GetLastError() != ERROR_MORE_DATA || size == 0) {
      return {};
    }
    // The vector is zero-filled and one element larger than asked for, so the text read from it is
    // terminated.
    std::vector<wchar_t> buffer(size + 1);
    ULONG filled = static_cast<ULONG>(buffer.size());
    if (!GetUserNameExW(NameSamCompatible, buffer.data(), &filled)) {
      return {};
    }
    return std::wstring(buffer.data());
  }

  std::wstring process_user_name() override {
    wchar_t buffer[257] = {};
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!GetUserNameW(buffer, &size)) {
      return {};
    }
    return std::wstring(buffer);
  }

  // A path cut at the buffer's end would register a task that starts something else, so the
  // buffer grows until the whole path fits.
  std::optional<std::wstring> executable_path() override {
    for (DWORD capacity = MAX_PATH; capacity <= kMaxModulePath; capacity *= 2) {
      std::vector<wchar_t> buffer(capacity);
      const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), capacity);
      if (length == 0) {
        return std::nullopt;
      }
      // A cut path returns a length equal to the capacity, so only a smaller length proves that it
      // is whole. A 300-character path fills 260, is retried with 520 and then fits.
      if (length < capacity) {
        return std::wstring(buffer.data(), length);
      }
    }
    return std::nullopt;
  }

  // Fails if the thread already runs in a single-threaded apartment; the logic then stops without
  // calling uninitialize_com.
  HResult initialize_com() override { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void uninitialize_com() override { CoUninitialize(); }

  std::unique_ptr<TaskSchedulerSession> create_session(HResult& hr) override { return create_com_task_session(hr); }

  void log(int severity, const std::string& line) override {
    switch (severity) {
      case 1:
        BOOST_LOG(logging::debug_logger) << line;
        break;
      case 2:
        BOOST_LOG(logging::info_logger) << line;
        break;
      case 3:
        BOOST_LOG(logging::warning_logger) << line;
        break;
      // Severities outside 1 to 3 are written as errors, so no line is dropped.
      default:
        BOOST_LOG(logging::error_logger) << line;
        break;
    }
  }
};

}  // namespace

// The argument selects the overload over the seam, so this is not a recursive call.
bool create_restore_task() {
  WindowsRestoreTaskSystem system;
  return create_restore_task(system);
}

void delete_restore_tasks() {
  WindowsRestoreTaskSystem system;
  delete_restore_tasks(system);
}

std::wstring query_session_user(std::uint32_t session_id) {
  WindowsRestoreTaskSystem system;
  return query_session_user(system, session_id);
}

}  // namespace display_helper
