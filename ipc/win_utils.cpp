/*
 * Helpers around Windows calls for text conversion, GUIDs, token checks, process lookup and
 * detecting a secure input desktop. Failures come back as an empty value or false, so a caller
 * cannot tell a failed query from a negative answer. The console token and desktop checks are
 * split in two: one overload makes the decision through calls passed in, and the short overload
 * supplies the real Windows ones. Handles and system-allocated memory go into owners at once, so
 * early returns release them.
 */
#include "ipc/win_utils.h"

#include <objbase.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cwchar>

namespace platf::dxgi {

// Converts in two passes, the first only measuring. The length is passed explicitly, so the count
// includes no terminator: L"aé" is 2 units and gives 3 bytes.
std::string to_utf8(std::wstring_view text) {
  if (text.empty()) {
    return {};
  }
  const auto length = static_cast<int>(text.size());
  const int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (count <= 0) {
    return {};
  }
  std::string result(static_cast<std::size_t>(count), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), count, nullptr, nullptr) != count) {
    return {};
  }
  return result;
}

// With flags 0, malformed bytes become replacement characters instead of making the call fail.
std::wstring from_utf8(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const auto length = static_cast<int>(text.size());
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (count <= 0) {
    return {};
  }
  std::wstring result(static_cast<std::size_t>(count), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), count) != count) {
    return {};
  }
  return result;
}

std::string generate_guid() {
  GUID guid{};
  if (CoCreateGuid(&guid) != S_OK) {
    return {};
  }
  // The braced form has 38 characters, plus the terminator. The braces stay in the result.
  wchar_t text[39] = {};
  if (StringFromGUID2(guid, text, 39) == 0) {
    return {};
  }
  return to_utf8(text);
}

bool is_running_as_system() {
  constexpr SIZE_T kMaxSidSize = 68;
  win32::UniqueLocalMemory sid(LocalAlloc(LMEM_FIXED, kMaxSidSize));
  if (!sid) {
    return false;
  }
  DWORD size = kMaxSidSize;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, sid.get(), &size)) {
    return false;
  }
  BOOL member = FALSE;
  // A null token means the calling thread's impersonation token if it has one, otherwise the
  // process token.
  if (!CheckTokenMembership(nullptr, sid.get(), &member)) {
    return false;
  }
  return member != FALSE;
}

// Tells whether the Administrators group is enabled in the token. A filtered administrator token
// carries that group as deny-only, so it gives false. The handle needs TOKEN_DUPLICATE access.
bool is_token_admin(HANDLE token) {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  win32::UniqueAllocatedSid admins;
  if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, admins.put())) {
    return false;
  }
  // The membership test needs an impersonation token; the tokens callers hold (a process's, a
  // session user's) are primary ones, so it looks through a duplicate.
  win32::UniqueHandle identification;
  if (!DuplicateToken(token, SecurityIdentification, identification.put())) {
    return false;
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(identification.get(), admins.get(), &member)) {
    return false;
  }
  return member != FALSE;
}

ConsoleTokenCalls ConsoleTokenCalls::system() {
  ConsoleTokenCalls calls;
  calls.active_session_id = [] { return WTSGetActiveConsoleSessionId(); };
  calls.query_user_token = [](DWORD session) {
    win32::UniqueHandle token;
    // WTSQueryUserToken works only for a caller running as LocalSystem with the TCB privilege;
    // others get an empty owner here.
    if (!WTSQueryUserToken(session, token.put())) {
      token.reset();
    }
    return token;
  };
  calls.elevation_type = [](HANDLE token) -> std::optional<TOKEN_ELEVATION_TYPE> {
    TOKEN_ELEVATION_TYPE type{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenElevationType, &type, sizeof(type), &size)) {
      return std::nullopt;
    }
    return type;
  };
  calls.linked_token = [](HANDLE token) {
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size)) {
      return win32::UniqueHandle();
    }
    return win32::UniqueHandle(linked.LinkedToken);
  };
  return calls;
}

// Picks the token of the user at the physical console, or an empty owner if any step fails. The
// elevation type is read even when elevated is false, so a failure there also gives an empty
// result. Asking for elevated does not promise administrator rights: a standard user's token has
// the default type, has no linked one, and is returned as it is.
win32::UniqueHandle get_active_console_user_token(bool elevated, const ConsoleTokenCalls& calls) {
  // The value WTSGetActiveConsoleSessionId returns while no session is attached to the console.
  constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
  const DWORD session = calls.active_session_id();
  if (session == kNoConsoleSession) {
    return {};
  }
  win32::UniqueHandle token = calls.query_user_token(session);
  if (!token) {
    return {};
  }
  const std::optional<TOKEN_ELEVATION_TYPE> type = calls.elevation_type(token.get());
  if (!type) {
    return {};
  }
  if (!elevated || *type != TokenElevationTypeLimited) {
    return token;
  }
  // A filtered administrator token: its linked token is the full one.
  return calls.linked_token(token.get());
}

win32::UniqueHandle get_active_console_user_token(bool elevated) {
  return get_active_console_user_token(elevated, ConsoleTokenCalls::system());
}

namespace {

// Calls visit(entry) for each process until it returns false.
template <typename Visit>
void walk_processes(Visit visit) {
  win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    return;
  }
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (!visit(entry)) {
      return;
    }
  }
}

// The snapshot entry holds a file name without its path, so a full path never matches. Case is
// ignored.
bool same_exe_name(const PROCESSENTRY32W& entry, const std::wstring& exe_name) {
  return _wcsicmp(entry.szExeFile, exe_name.c_str()) == 0;
}

}  // namespace

bool is_process_running(std::wstring_view exe_name) {
  // _wcsicmp needs a terminated string, which a view does not guarantee.
  const std::wstring name(exe_name);
  bool found = false;
  walk_processes([&](const PROCESSENTRY32W& entry) {
    found = same_exe_name(entry, name);
    return !found;
  });
  return found;
}

std::vector<std::uint32_t> find_process_ids(std::wstring_view exe_name) {
  const std::wstring name(exe_name);
  std::vector<std::uint32_t> ids;
  walk_processes([&](const PROCESSENTRY32W& entry) {
    if (same_exe_name(entry, name)) {
      ids.push_back(entry.th32ProcessID);
    }
    // Goes on after a match, since several processes can share one name.
    return true;
  });
  return ids;
}

// Opening must come first, because the name and SID are read from the opened desktop. Being denied
// access counts as secure, any other failure does not. After that either sign is enough: a desktop
// named Winlogon or SAD, or one whose user is S-1-5-18, the LocalSystem account. A query that
// fails adds no sign.
bool is_secure_desktop_active(InputDesktopProbe& probe) {
  switch (probe.open()) {
    case InputDesktopProbe::Open::access_denied:
      return true;
    case InputDesktopProbe::Open::failed:
      return false;
    case InputDesktopProbe::Open::opened:
      break;
  }
  bool secure = false;
  if (const auto name = probe.name()) {
    secure = _wcsicmp(name->c_str(), L"Winlogon") == 0 || _wcsicmp(name->c_str(), L"SAD") == 0;
  }
  if (const auto sid = probe.user_sid()) {
    secure = secure || _wcsicmp(sid->c_str(), L"S-1-5-18") == 0;
  }
  return secure;
}

namespace {

// Holds the desktop handle from open() until destruction; name() and user_sid() rely on open()
// having returned opened.
class InputDesktop final : public InputDesktopProbe {
 public:
  ~InputDesktop() override {
    if (desktop_ != nullptr) {
      CloseDesktop(desktop_);
    }
  }

  Open open() override {
    desktop_ = OpenInputDesktop(0, FALSE, DESKTOP_SWITCHDESKTOP | DESKTOP_READOBJECTS);
    if (desktop_ != nullptr) {
      return Open::opened;
    }
    return GetLastError() == ERROR_ACCESS_DENIED ? Open::access_denied : Open::failed;
  }

  std::optional<std::wstring> name() override {
    // 512 bytes for the name, and one more unit that stays zero whatever Windows writes.
    wchar_t buffer[257] = {};
    DWORD needed = 0;
    if (!GetUserObjectInformationW(desktop_, UOI_NAME, buffer, 512, &needed)) {
      return std::nullopt;
    }
    return std::wstring(buffer);
  }

  std::optional<std::wstring> user_sid() override {
    alignas(SID) std::uint8_t buffer[68] = {};
    DWORD needed = 0;
    // Windows reports a needed length of 0 when no user is associated with the desktop, which
    // leaves no SID to convert.
    if (!GetUserObjectInformationW(desktop_, UOI_USER_SID, buffer, sizeof(buffer), &needed) || needed == 0) {
      return std::nullopt;
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<PSID>(buffer), &text)) {
      return std::nullopt;
    }
    // The text was allocated by Windows; the owner frees it after the return value has been copied
    // from it.
    win32::UniqueLocalMemory text_owner(text);
    return std::wstring(text);
  }

 private:
  HDESK desktop_ = nullptr;
};

}  // namespace

// Opens the input desktop anew on each call, as it changes when Windows switches desktops.
bool is_secure_desktop_active() {
  InputDesktop desktop;
  return is_secure_desktop_active(desktop);
}

}  // namespace platf::dxgi
