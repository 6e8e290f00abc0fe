/*
 * Turns an in-memory list of monitor entries into answers for the SetupAPI and registry calls that
 * lead to a monitor's path, instance id and EDID. install() fills the platform table with lambdas
 * that hold a pointer to this object, so it must stay alive and in place while calls can still
 * come through the table. An entry's list index travels down the chain: enumeration puts it in
 * Reserved, the detail call copies it to DevInst, and the key handle carries it to the registry
 * calls. The counters let a test compare opened sets with destroyed ones.
 */
#pragma once

// Monitor device interfaces behind a fake SetupAPI and registry, with a switch for each failure
// the device-identity search has to survive. Installs into a FakePlatformApi.

#include <windows.h>
#include <setupapi.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "display_settings/testing/fake_platform_api.h"

namespace velkor::testing {

struct FakeMonitorInterface {
  std::wstring device_path;                       // As SetupAPI lists it.
  std::wstring instance_id;                       // Without its NUL; the fake counts and writes one, as Windows does.
  // An empty optional makes the size query return ERROR_FILE_NOT_FOUND, which differs from a
  // present value whose size is reported as zero.
  std::optional<std::vector<std::uint8_t>> edid;  // Empty: the device has no "EDID" value.

  DWORD enum_error = 0;  // Non-zero: SetupDiEnumDeviceInterfaces fails with it at this index.
  // The size switches make the sizing call report 0, while the fails switches act on the second
  // call, which has a buffer.
  bool detail_size_unknown = false;
  bool detail_fails = false;
  bool instance_size_unknown = false;
  bool instance_fails = false;
  bool open_key_fails = false;
  LONG edid_size_error = 0;
  bool edid_size_zero = false;
  LONG edid_data_error = 0;
  LONG close_error = 0;
};

class FakeSetupApi {
 public:
  // Read at call time, so entries changed after install() take effect at once; positions must not
  // shift in the middle of a search, because handed-out handles carry the index.
  std::vector<FakeMonitorInterface> interfaces;
  bool class_devs_fail = false;
  bool destroy_fails = false;
  int open_sets = 0;
  int destroyed_sets = 0;
  int enumerated = 0;

  void install(FakePlatformApi& fake) {
    fake.api.setupDiGetClassDevsW = [this](const GUID* guid, PCWSTR enumerator, HWND parent, DWORD flags) {
      EXPECT_EQ(enumerator, nullptr);
      EXPECT_EQ(parent, nullptr);
      EXPECT_EQ(flags, static_cast<DWORD>(DIGCF_DEVICEINTERFACE));
      EXPECT_EQ(guid->Data1, 0xE6F07B5Fu);
      // A failed open leaves open_sets alone, so it calls for no matching destroy. The failure
      // value is INVALID_HANDLE_VALUE, not null.
      if (class_devs_fail) {
        SetLastError(ERROR_ACCESS_DENIED);
        return static_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
      }
      ++open_sets;
      return kSet;
    };
    fake.api.setupDiEnumDeviceInterfaces = [this](HDEVINFO set, SP_DEVINFO_DATA* device, const GUID*, DWORD index,
                                                  SP_DEVICE_INTERFACE_DATA* data) {
      EXPECT_EQ(set, kSet);
      EXPECT_EQ(device, nullptr);
      EXPECT_EQ(data->cbSize, sizeof(SP_DEVICE_INTERFACE_DATA));
      ++enumerated;
      // Tested before the entry is touched. A full walk over two entries asks for indices 0, 1 and
      // 2, so enumerated ends at 3.
      if (index >= interfaces.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
      }
      if (interfaces[index].enum_error != 0) {
        SetLastError(interfaces[index].enum_error);
        return FALSE;
      }
      // Reserved is the one field filled in besides the caller's cbSize; the detail call needs it
      // to find the entry again.
      data->Reserved = index;
      return TRUE;
    };
    fake.api.setupDiGetDeviceInterfaceDetailW = [this](HDEVINFO, SP_DEVICE_INTERFACE_DATA* data,
                                                       SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail, DWORD size,
                                                       DWORD* required, SP_DEVINFO_DATA* device) {
      const auto& entry = interfaces.at(data->Reserved);
      // Size in bytes, terminator included: a path of 10 characters needs 4 + 11 * 2 = 26.
      const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                              (entry.device_path.size() + 1) * sizeof(WCHAR));
      // First half of the two-call pattern: a null buffer reports the size and still fails with
      // ERROR_INSUFFICIENT_BUFFER, which the caller has to treat as the normal outcome.
      if (detail == nullptr) {
        *required = entry.detail_size_unknown ? 0 : needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      EXPECT_EQ(detail->cbSize, sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
      EXPECT_EQ(device->cbSize, sizeof(SP_DEVINFO_DATA));
      if (entry.detail_fails || size < needed) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
      }
      std::copy(entry.device_path.begin(), entry.device_path.end(), detail->DevicePath);
      detail->DevicePath[entry.device_path.size()] = L'\0';
      // The instance id and registry key calls receive just the device data, so the index has to
      // move there from Reserved.
      device->DevInst = static_cast<DWORD>(data->Reserved);
      return TRUE;
    };
    fake.api.setupDiGetDeviceInstanceIdW = [this](HDEVINFO, SP_DEVINFO_DATA* device, PWSTR buffer, DWORD size,
                                                  DWORD* required) {
      const auto& entry = interfaces.at(device->DevInst);
      // Counted in characters here, not bytes: an id of 3 characters needs 4.
      const auto needed = static_cast<DWORD>(entry.instance_id.size() + 1);
      if (buffer == nullptr) {
        *required = entry.instance_size_unknown ? 0 : needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      if (entry.instance_fails || size < needed) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
      }
      std::copy(entry.instance_id.begin(), entry.instance_id.end(), buffer);
      buffer[entry.instance_id.size()] = L'\0';
      return TRUE;
    };
    fake.api.setupDiOpenDevRegKey = [this](HDEVINFO, SP_DEVINFO_DATA* device, DWORD scope, DWORD profile,
                                           DWORD key_type, REGSAM access) {
      EXPECT_EQ(scope, static_cast<DWORD>(DICS_FLAG_GLOBAL));
      EXPECT_EQ(profile, 0u);
      EXPECT_EQ(key_type, static_cast<DWORD>(DIREG_DEV));
      EXPECT_EQ(access, static_cast<REGSAM>(KEY_READ));
      if (interfaces.at(device->DevInst).open_key_fails) {
        SetLastError(ERROR_KEY_DOES_NOT_EXIST);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
      }
      return keyOf(device->DevInst);
    };
    fake.api.regQueryValueExW = [this](HKEY key, LPCWSTR name, DWORD* type, BYTE* data, DWORD* size) {
      EXPECT_EQ(std::wstring{name}, L"EDID");
      EXPECT_EQ(type, nullptr);
      const auto& entry = interfaces.at(indexOf(key));
      if (data == nullptr) {
        // Registry functions return their error code directly, so the last error is not set in
        // this lambda.
        if (entry.edid_size_error != 0) {
          return entry.edid_size_error;
        }
        if (!entry.edid) {
          return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        }
        *size = entry.edid_size_zero ? 0 : static_cast<DWORD>(entry.edid->size());
        return static_cast<LONG>(ERROR_SUCCESS);
      }
      if (entry.edid_data_error != 0) {
        return entry.edid_data_error;
      }
      // Copies no more than the smaller of buffer and EDID: a 256-byte buffer and a 128-byte EDID
      // give 128 bytes. The entry must have an EDID by this point.
      std::copy(entry.edid->begin(), entry.edid->begin() + std::min<std::size_t>(*size, entry.edid->size()), data);
      return static_cast<LONG>(ERROR_SUCCESS);
    };
    fake.api.regCloseKey = [this](HKEY key) { return interfaces.at(indexOf(key)).close_error; };
    fake.api.setupDiDestroyDeviceInfoList = [this](HDEVINFO set) {
      EXPECT_EQ(set, kSet);
      // Counted before the failure switch is looked at, so a failing destroy still counts as an
      // attempt.
      ++destroyed_sets;
      if (destroy_fails) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
      }
      return TRUE;
    };
  }

 private:
  static inline const HDEVINFO kSet = reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x5E70));
  // Key handles are the index plus a fixed base, and indexOf() takes it off again: index 2 becomes
  // 0x7002 and comes back as 2. Both functions must use the same base.
  static HKEY keyOf(DWORD index) { return reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x7000 + index)); }
  static std::size_t indexOf(HKEY key) { return reinterpret_cast<std::uintptr_t>(key) - 0x7000; }
};

}  // namespace velkor::testing
