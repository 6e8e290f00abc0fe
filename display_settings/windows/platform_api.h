#pragma once

// Every platform call of the Windows API layer, as one table of functions. The layer built with
// no arguments uses the real calls; a test hands in a table of its own and so drives each retry,
// fallback and recovery branch, and every sleep, without a real display stack or real waiting.

#include <windows.h>
#include <setupapi.h>

#include <chrono>
#include <functional>
#include <memory>

#include "display_settings/windows/platform_dxgi.h"

namespace velkor::platform {

using SteadyClock = std::chrono::steady_clock;

struct PlatformApi {
  // Display configuration.
  std::function<LONG(UINT32 flags, UINT32* path_count, UINT32* mode_count)> getDisplayConfigBufferSizes;
  // The topology id is filled for QDC_DATABASE_CURRENT and must be null otherwise.
  std::function<LONG(UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                     DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology)>
      queryDisplayConfig;
  std::function<LONG(UINT32 path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32 mode_count,
                     DISPLAYCONFIG_MODE_INFO* modes, UINT32 flags)>
      setDisplayConfig;
  std::function<LONG(DISPLAYCONFIG_DEVICE_INFO_HEADER* request)> displayConfigGetDeviceInfo;
  std::function<LONG(DISPLAYCONFIG_DEVICE_INFO_HEADER* request)> displayConfigSetDeviceInfo;

  // GDI.
  std::function<LONG(LPCSTR device, DEVMODEA* mode, HWND window, DWORD flags, LPVOID param)> changeDisplaySettingsExA;
  std::function<BOOL(HDC dc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data)> enumDisplayMonitors;
  std::function<BOOL(HMONITOR monitor, MONITORINFO* info)> getMonitorInfoA;
  std::function<BOOL(LPCSTR device, DWORD mode_number, DEVMODEA* mode, DWORD flags)> enumDisplaySettingsExA;
  std::function<UINT()> getDpiForSystem;
  std::function<BOOL(OSVERSIONINFOEXA* info, DWORD type_mask, DWORDLONG condition_mask)> verifyVersionInfoA;

  // DXGI.
  std::function<HRESULT(std::unique_ptr<DxgiFactory>& factory)> createDxgiFactory1;

  // SetupAPI and the registry. A failing call leaves its code in the thread's last error, as the
  // real ones do.
  std::function<HDEVINFO(const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags)> setupDiGetClassDevsW;
  std::function<BOOL(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interface_guid, DWORD index,
                     SP_DEVICE_INTERFACE_DATA* interface_data)>
      setupDiEnumDeviceInterfaces;
  std::function<BOOL(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data, SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                     DWORD detail_size, DWORD* required_size, SP_DEVINFO_DATA* device)>
      setupDiGetDeviceInterfaceDetailW;
  std::function<BOOL(HDEVINFO set, SP_DEVINFO_DATA* device, PWSTR buffer, DWORD buffer_size, DWORD* required_size)>
      setupDiGetDeviceInstanceIdW;
  std::function<HKEY(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile, DWORD key_type, REGSAM access)>
      setupDiOpenDevRegKey;
  std::function<LONG(HKEY key, LPCWSTR name, DWORD* type, BYTE* data, DWORD* size)> regQueryValueExW;
  std::function<LONG(HKEY key)> regCloseKey;
  std::function<BOOL(HDEVINFO set)> setupDiDestroyDeviceInfoList;

  // Time: every wait of the layer and every measurement of its timers.
  std::function<void(std::chrono::milliseconds duration)> sleep;
  std::function<SteadyClock::time_point()> now;
};

// The table of the real Windows calls.
[[nodiscard]] PlatformApi realPlatformApi();

}  // namespace velkor::platform
