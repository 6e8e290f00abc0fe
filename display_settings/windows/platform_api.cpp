/*
 * Fills a table with the Windows display, DXGI, SetupAPI, registry and timing calls, one
 * capture-free lambda per slot. The lambdas add no checks, retries or logging, so results come
 * back in each function's own convention: the display configuration and registry calls return an
 * error code with zero for success, while the EnumDisplay and most SetupAPI calls return a BOOL
 * with zero for failure. A caller has to test each slot accordingly.
 */
#include "display_settings/windows/platform_api.h"

#include <thread>

namespace velkor::platform {

PlatformApi realPlatformApi() {
  PlatformApi api;
  api.getDisplayConfigBufferSizes = [](UINT32 flags, UINT32* path_count, UINT32* mode_count) {
    return GetDisplayConfigBufferSizes(flags, path_count, mode_count);
  };
  // Both counts go in as the capacity of the arrays and come out as the number of entries filled.
  // The display setup can change after the sizes were read, so the call can still find the arrays
  // too small.
  api.queryDisplayConfig = [](UINT32 flags, UINT32* path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32* mode_count,
                              DISPLAYCONFIG_MODE_INFO* modes, DISPLAYCONFIG_TOPOLOGY_ID* topology) {
    return QueryDisplayConfig(flags, path_count, paths, mode_count, modes, topology);
  };
  api.setDisplayConfig = [](UINT32 path_count, DISPLAYCONFIG_PATH_INFO* paths, UINT32 mode_count,
                            DISPLAYCONFIG_MODE_INFO* modes,
                            UINT32 flags) { return SetDisplayConfig(path_count, paths, mode_count, modes, flags); };
  api.displayConfigGetDeviceInfo = [](DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
    return DisplayConfigGetDeviceInfo(request);
  };
  api.displayConfigSetDeviceInfo = [](DISPLAYCONFIG_DEVICE_INFO_HEADER* request) {
    return DisplayConfigSetDeviceInfo(request);
  };
  // The display settings calls take narrow strings and the SetupAPI and registry ones wide
  // strings, so a name passed from one group to the other needs converting.
  api.changeDisplaySettingsExA = [](LPCSTR device, DEVMODEA* mode, HWND window, DWORD flags, LPVOID param) {
    return ChangeDisplaySettingsExA(device, mode, window, flags, param);
  };
  // The callback runs on the calling thread before this returns, so `data` may point to a local of
  // the caller.
  api.enumDisplayMonitors = [](HDC dc, LPCRECT clip, MONITORENUMPROC proc, LPARAM data) {
    return EnumDisplayMonitors(dc, clip, proc, data);
  };
  api.getMonitorInfoA = [](HMONITOR monitor, MONITORINFO* info) { return GetMonitorInfoA(monitor, info); };
  api.enumDisplaySettingsExA = [](LPCSTR device, DWORD mode_number, DEVMODEA* mode, DWORD flags) {
    return EnumDisplaySettingsExA(device, mode_number, mode, flags);
  };
  api.getDpiForSystem = [] { return GetDpiForSystem(); };
  api.verifyVersionInfoA = [](OSVERSIONINFOEXA* info, DWORD type_mask, DWORDLONG condition_mask) {
    return VerifyVersionInfoA(info, type_mask, condition_mask);
  };
  api.createDxgiFactory1 = [](std::unique_ptr<DxgiFactory>& factory) { return createRealDxgiFactory1(factory); };
  // Failure is INVALID_HANDLE_VALUE, not null. A valid set is owned by the caller and released
  // through setupDiDestroyDeviceInfoList.
  api.setupDiGetClassDevsW = [](const GUID* class_guid, PCWSTR enumerator, HWND parent, DWORD flags) {
    return SetupDiGetClassDevsW(class_guid, enumerator, parent, flags);
  };
  api.setupDiEnumDeviceInterfaces = [](HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* interface_guid, DWORD index,
                                       SP_DEVICE_INTERFACE_DATA* interface_data) {
    return SetupDiEnumDeviceInterfaces(set, device, interface_guid, index, interface_data);
  };
  api.setupDiGetDeviceInterfaceDetailW = [](HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data,
                                            SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD detail_size,
                                            DWORD* required_size, SP_DEVINFO_DATA* device) {
    return SetupDiGetDeviceInterfaceDetailW(set, interface_data, detail, detail_size, required_size, device);
  };
  api.setupDiGetDeviceInstanceIdW = [](HDEVINFO set, SP_DEVINFO_DATA* device, PWSTR buffer, DWORD buffer_size,
                                       DWORD* required_size) {
    return SetupDiGetDeviceInstanceIdW(set, device, buffer, buffer_size, required_size);
  };
  // Fails with INVALID_HANDLE_VALUE as well; an opened key is closed through regCloseKey,
  // separately from the device set.
  api.setupDiOpenDevRegKey = [](HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile, DWORD key_type,
                                REGSAM access) {
    return SetupDiOpenDevRegKey(set, device, scope, profile, key_type, access);
  };
  api.regQueryValueExW = [](HKEY key, LPCWSTR name, DWORD* type, BYTE* data, DWORD* size) {
    // The null is the reserved parameter, which the slot leaves out of its own signature.
    return RegQueryValueExW(key, name, nullptr, type, data, size);
  };
  api.regCloseKey = [](HKEY key) { return RegCloseKey(key); };
  api.setupDiDestroyDeviceInfoList = [](HDEVINFO set) { return SetupDiDestroyDeviceInfoList(set); };
  api.sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  api.now = [] { return SteadyClock::now(); };
  return api;
}

}  // namespace velkor::platform
