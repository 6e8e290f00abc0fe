#pragma once

// Small stateless wrappers of Windows calls both programs need. They log nothing and report
// failure by an empty or false result.

#include "win32/owners.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platf::dxgi {

// Owner of a LocalAlloc block.
using LocalAllocHolder = win32::UniqueLocalMemory;

// Unpaired surrogates and invalid bytes are replaced, never reported.
std::string to_utf8(std::wstring_view text);
std::wstring from_utf8(std::string_view text);

// A fresh braced upper-case GUID, 38 characters; empty on failure.
std::string generate_guid();

bool is_running_as_system();
bool is_token_admin(HANDLE token);

// The platform calls behind get_active_console_user_token. `system()` is the real set.
struct ConsoleTokenCalls {
  std::function<DWORD()> active_session_id;
  std::function<win32::UniqueHandle(DWORD session)> query_user_token;
  std::function<std::optional<TOKEN_ELEVATION_TYPE>(HANDLE token)> elevation_type;
  std::function<win32::UniqueHandle(HANDLE token)> linked_token;

  static ConsoleTokenCalls system();
};

// The token of the user at the console (no owner when there is none). With `elevated`, a filtered
// administrator token is exchanged for its full linked token.
win32::UniqueHandle get_active_console_user_token(bool elevated, const ConsoleTokenCalls& calls);
win32::UniqueHandle get_active_console_user_token(bool elevated);

// Executable names compare case-insensitively, e.g. L"Tolvane.exe".
bool is_process_running(std::wstring_view exe_name);
std::vector<std::uint32_t> find_process_ids(std::wstring_view exe_name);

// What is_secure_desktop_active asks of the input desktop.
class InputDesktopProbe {
 public:
  enum class Open { opened, access_denied, failed };

  virtual ~InputDesktopProbe() = default;
  // OpenInputDesktop; access_denied when it fails with ERROR_ACCESS_DENIED.
  virtual Open open() = 0;
  virtual std::optional<std::wstring> name() = 0;
  virtual std::optional<std::wstring> user_sid() = 0;
};

// The secure desktop: the input desktop is "Winlogon" or "SAD", or it belongs to LocalSystem. A
// process with a user token is refused the input desktop exactly while the secure desktop owns
// input, so a refusal counts as the secure desktop too.
bool is_secure_desktop_active(InputDesktopProbe& probe);
bool is_secure_desktop_active();

}  // namespace platf::dxgi
