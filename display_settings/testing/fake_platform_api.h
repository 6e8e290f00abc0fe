/*
 * Fills a table of platform functions whose default answers report a test failure and then hand
 * back an error value, so the code under test sees a failed call and not made-up data. A test
 * replaces the slots it needs in the public table after construction. The sleep and clock slots
 * work as a pair: a sleep is noted in a list and moves the time that the clock slot reads, so both
 * the single waits and the total elapsed time can be checked.
 */
#pragma once

// A recording stand-in for the platform calls below the Windows API layer. Every call that a test
// did not script fails the test; every sleep is recorded and advances a fake clock instead of
// waiting, so retry and back-off sequences run at once and their timing can be read back.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "display_settings/windows/platform_api.h"

namespace velkor::testing {

class FakePlatformApi {
 public:
  FakePlatformApi() {
    api.getDisplayConfigBufferSizes = [](UINT32, UINT32*, UINT32*) {
      return unexpected("GetDisplayConfigBufferSizes");
    };
    api.queryDisplayConfig = [](UINT32, UINT32*, DISPLAYCONFIG_PATH_INFO*, UINT32*, DISPLAYCONFIG_MODE_INFO*,
                                DISPLAYCONFIG_TOPOLOGY_ID*) { return unexpected("QueryDisplayConfig"); };
    api.setDisplayConfig = [](UINT32, DISPLAYCONFIG_PATH_INFO*, UINT32, DISPLAYCONFIG_MODE_INFO*, UINT32) {
      return unexpected("SetDisplayConfig");
    };
    api.displayConfigGetDeviceInfo = [](DISPLAYCONFIG_DEVICE_INFO_HEADER*) {
      return unexpected("DisplayConfigGetDeviceInfo");
    };
    api.displayConfigSetDeviceInfo = [](DISPLAYCONFIG_DEVICE_INFO_HEADER*) {
      return unexpected("DisplayConfigSetDeviceInfo");
    };
    api.changeDisplaySettingsExA = [](LPCSTR, DEVMODEA*, HWND, DWORD, LPVOID) {
      return static_cast<LONG>(unexpected("ChangeDisplaySettingsExA"));
    };
    api.enumDisplayMonitors = [](HDC, LPCRECT, MONITORENUMPROC, LPARAM) {
      unexpected("EnumDisplayMonitors");
      return FALSE;
    };
    api.getMonitorInfoA = [](HMONITOR, MONITORINFO*) {
      unexpected("GetMonitorInfoA");
      return FALSE;
    };
    api.enumDisplaySettingsExA = [](LPCSTR, DWORD, DEVMODEA*, DWORD) {
      unexpected("EnumDisplaySettingsExA");
      return FALSE;
    };
    // 96 is the Windows DPI for 100 % scaling, so code that divides by it after the reported
    // failure still computes a scale of 1.
    api.getDpiForSystem = [] {
      unexpected("GetDpiForSystem");
      return 96u;
    };
    api.verifyVersionInfoA = [](OSVERSIONINFOEXA*, DWORD, DWORDLONG) {
      unexpected("VerifyVersionInfoA");
      return FALSE;
    };
    api.createDxgiFactory1 = [](std::unique_ptr<platform::DxgiFactory>&) {
      unexpected("CreateDXGIFactory1");
      return static_cast<HRESULT>(E_FAIL);
    };
    api.setupDiGetClassDevsW = [](const GUID*, PCWSTR, HWND, DWORD) {
      unexpected("SetupDiGetClassDevsW");
      return static_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
    };
    // FALSE alone does not end a typical enumeration loop; the last error ERROR_NO_MORE_ITEMS
    // does, so it is set after the failure is reported and right before the return.
    api.setupDiEnumDeviceInterfaces = [](HDEVINFO, SP_DEVINFO_DATA*, const GUID*, DWORD, SP_DEVICE_INTERFACE_DATA*) {
      unexpected("SetupDiEnumDeviceInterfaces");
      SetLastError(ERROR_NO_MORE_ITEMS);
      return FALSE;
    };
    api.setupDiGetDeviceInterfaceDetailW = [](HDEVINFO, SP_DEVICE_INTERFACE_DATA*, SP_DEVICE_INTERFACE_DETAIL_DATA_W*,
                                              DWORD, DWORD*, SP_DEVINFO_DATA*) {
      unexpected("SetupDiGetDeviceInterfaceDetailW");
      return FALSE;
    };
    api.setupDiGetDeviceInstanceIdW = [](HDEVINFO, SP_DEVINFO_DATA*, PWSTR, DWORD, DWORD*) {
      unexpected("SetupDiGetDeviceInstanceIdW");
      return FALSE;
    };
    api.setupDiOpenDevRegKey = [](HDEVINFO, SP_DEVINFO_DATA*, DWORD, DWORD, DWORD, REGSAM) {
      unexpected("SetupDiOpenDevRegKey");
      return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    };
    api.regQueryValueExW = [](HKEY, LPCWSTR, DWORD*, BYTE*, DWORD*) {
      return static_cast<LONG>(unexpected("RegQueryValueExW"));
    };
    api.regCloseKey = [](HKEY) { return static_cast<LONG>(unexpected("RegCloseKey")); };
    api.setupDiDestroyDeviceInfoList = [](HDEVINFO) {
      unexpected("SetupDiDestroyDeviceInfoList");
      return FALSE;
    };
    // Both updates belong together: after sleeps of 100 ms and 200 ms the list holds two entries
    // and the clock stands 300 ms past its start.
    api.sleep = [this](std::chrono::milliseconds duration) {
      sleeps.push_back(duration);
      time += duration;
    };
    api.now = [this] { return time; };
  }

  // The sleep and clock lambdas hold this object's address, so a copied table would go on changing
  // the original's list and time.
  FakePlatformApi(const FakePlatformApi&) = delete;
  FakePlatformApi& operator=(const FakePlatformApi&) = delete;

  // Plain counts compare easily with a literal list such as {100, 200}, in the order the sleeps
  // were made.
  [[nodiscard]] std::vector<long long> sleptMilliseconds() const {
    std::vector<long long> result;
    for (const auto duration : sleeps) {
      result.push_back(duration.count());
    }
    return result;
  }

  platform::PlatformApi api;
  std::vector<std::chrono::milliseconds> sleeps;
  platform::SteadyClock::time_point time{};

 private:
  // ADD_FAILURE marks the test as failed but does not stop it, so a value must still go back to
  // the caller; ERROR_GEN_FAILURE is non-zero and reads as an error wherever zero means success.
  static LONG unexpected(const char* call) {
    ADD_FAILURE() << "unexpected platform call " << call;
    return ERROR_GEN_FAILURE;
  }
};

}  // namespace velkor::testing
