#include "display_helper/service/service_loop_startup_win.h"

#include <windows.h>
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

void detach_console() {
  FreeConsole();
  if (HWND window = GetConsoleWindow()) {
    ShowWindow(window, SW_HIDE);
  }
}

}  // namespace display_helper
