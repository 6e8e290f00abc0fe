/*
 * Works out where the helper logs: asks Windows for the roaming and temporary folders, lets
 * helper_log_path_from choose, and returns UTF-8. A failed lookup only moves the log to the next
 * choice.
 */
#include "capture_helper/helper_paths_win.h"

#include "capture_helper/helper_log_path.h"
#include "ipc/win_utils.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <optional>
#include <system_error>

namespace capture_helper {

std::filesystem::path get_roaming_app_dir() {
  PWSTR folder = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_CREATE, nullptr, &folder);
  std::filesystem::path result;
  if (SUCCEEDED(hr) && folder != nullptr) {
    result = std::filesystem::path(folder) / L"Tolvane";
  }
  // Runs on failure too, as the shell API requires; CoTaskMemFree ignores null.
  CoTaskMemFree(folder);
  if (result.empty()) {
    return {};
  }
  std::error_code error;
  std::filesystem::create_directories(result, error);
  return error ? std::filesystem::path() : result;
}

std::string get_helper_log_path() {
  std::optional<std::wstring> temp_path;
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = GetTempPathW(MAX_PATH, buffer);
  // GetTempPathW returns 0 on failure and the needed size, above MAX_PATH, when the buffer is too
  // small.
  if (length >= 1 && length <= MAX_PATH) {
    temp_path = std::wstring(buffer, length);
  }
  return platf::dxgi::to_utf8(helper_log_path_from(get_roaming_app_dir(), temp_path).wstring());
}

}  // namespace capture_helper
