/*
 * Supplies the Windows answers that start-up decisions rest on: base folders, the instance mutex
 * and the console. The folder helpers turn a failure into an empty optional, so the caller can
 * move on to its next lookup. Mutex creation comes in as a callable that returns handle and error
 * together, so each outcome can be produced without a real mutex.
 */
#include "display_helper/service/service_loop_startup_win.h"

#include <shlobj.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace display_helper {
namespace {

std::optional<std::filesystem::path> known_folder(int csidl) {
  std::vector<wchar_t> buffer(MAX_PATH + 1, L'\0');
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer.data()))) {
    return std::nullopt;
  }
  return std::filesystem::path(buffer.data());
}

std::optional<std::filesystem::path> app_data_variable() {
  // An empty value counts as unset; as a path it would make the app folder relative to the working
  // directory.
  const wchar_t* value = _wgetenv(L"APPDATA");
  if (value == nullptr || *value == L'\0') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> temp_folder() {
  wchar_t buffer[260] = {};
  const DWORD length = GetTempPathW(260, buffer);
  // Zero means failure. A length of 260 or more is the size needed, not characters written, so
  // building the string from it would read past the buffer.
  if (length == 0 || length >= 260) {
    return std::nullopt;
  }
  return std::filesystem::path(std::wstring(buffer, length));
}

}  // namespace

FolderLookups windows_folder_lookups() {
  FolderLookups lookups;
  lookups.roaming_app_data = [] { return known_folder(CSIDL_APPDATA); };
  lookups.app_data_variable = app_data_variable;
  lookups.temp_folder = temp_folder;
  lookups.common_app_data = [] { return known_folder(CSIDL_COMMON_APPDATA); };
  return lookups;
}

MutexAttempt create_named_mutex(const wchar_t* name) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = FALSE;
  MutexAttempt attempt;
  attempt.handle = CreateMutexW(&attributes, FALSE, name);
  // Read at once, before another call can change it; even a valid handle needs it to tell a new
  // mutex from an existing one.
  attempt.error = GetLastError();
  return attempt;
}

InstanceCheck acquire_single_instance(win32::UniqueHandle& held, const CreateMutexCall& create) {
  const auto attempt = create(L"Global\\TolvaneDisplayHelper");
  // The global mutex exists but may not be opened: a more privileged instance (LocalSystem, or
  // another user's) holds it. Two helpers would fight over the same displays, so this one ends
  // as it does beside any other instance.
  if (attempt.handle == nullptr && attempt.error == ERROR_ACCESS_DENIED) {
    return InstanceCheck::AnotherInstance;
  }
  if (attempt.handle == nullptr) {
    return InstanceCheck::Unprotected;
  }
  // Kept in both remaining outcomes, because the named mutex exists only while some process has a
  // handle open.
  held.reset(attempt.handle);
  return attempt.error == ERROR_ALREADY_EXISTS ? InstanceCheck::AnotherInstance : InstanceCheck::Acquired;
}

void detach_console() {
  FreeConsole();
  if (HWND window = GetConsoleWindow()) {
    ShowWindow(window, SW_HIDE);
  }
}

}  // namespace display_helper
