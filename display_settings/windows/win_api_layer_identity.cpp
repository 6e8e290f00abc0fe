/*
 * Finds out which monitor stands behind a display path and gives it an identity. The display
 * configuration API yields the monitor's device interface path, and that path is looked up among
 * the SetupAPI monitor interfaces to reach the EDID in the registry and the device instance id.
 * getEdid hands out the EDID bytes alone, while getDeviceId builds a name from the EDID and the
 * stable part of the instance id, or from the path when that is not possible, and hashes it.
 * Failures come back as empty values, not as error codes.
 */
#include <cwctype>

#include "display_settings/types/logger.h"
#include "display_settings/windows/api_device_id.h"
#include "display_settings/windows/api_utf8.h"
#include "display_settings/windows/win_api_headers.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {

namespace {

// Device interface paths are compared without regard to case: SetupAPI lists them in lower case
// while the display configuration reports them in mixed case.
bool samePathIgnoringCase(std::wstring_view a, std::wstring_view b) {
  // Must come before the loop, which indexes both views with the length of the first one.
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towupper(static_cast<wint_t>(a[i])) != std::towupper(static_cast<wint_t>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Copies code unit by code unit, so NULs inside or at the end of the view survive. wchar_t is 16
// bits wide on Windows, so no unit is cut.
std::u16string toU16(std::wstring_view text) { return {text.begin(), text.end()}; }

// For log lines: the instance id without the NUL that the platform counts into it.
std::wstring_view withoutTrailingNuls(std::wstring_view text) {
  while (!text.empty() && text.back() == L'\0') {
    text.remove_suffix(1);
  }
  return text;
}

constexpr DWORD kNoMoreItems = ERROR_NO_MORE_ITEMS;

}  // namespace

// An empty string stands for a failed query as well as for a monitor without a path; getEdid and
// getDeviceId both give up on it before touching SetupAPI.
std::wstring WinApiLayer::getMonitorDevicePathW(const LUID& adapter, UINT32 target_id) const {
  DISPLAYCONFIG_TARGET_DEVICE_NAME name{};
  name.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
  name.header.size = sizeof(name);
  name.header.adapterId = adapter;
  name.header.id = target_id;
  const LONG result = platform_.displayConfigGetDeviceInfo(&name.header);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to get target device name!");
    return {};
  }
  // The search for the NUL is bounded by the array, so a name that fills it completely is not read
  // past its end.
  const std::size_t length = wcsnlen(name.monitorDevicePath, std::size(name.monitorDevicePath));
  return {name.monitorDevicePath, length};
}

std::string WinApiLayer::getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const {
  return toUtf8(*this, getMonitorDevicePathW(path.targetInfo.adapterId, path.targetInfo.id));
}

// Runs from a destructor in readEdidAndInstanceId, so a failure can only be logged. GetLastError
// is read first, before another call can overwrite it.
void WinApiLayer::destroyDeviceInfoList(HDEVINFO set) const {
  if (!platform_.setupDiDestroyDeviceInfoList(set)) {
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Error, getErrorString(error) << " \"SetupDiDestroyDeviceInfoList\" failed.");
  }
}

// Asks for the size, then for the data, and returns an empty vector on every failure. The device
// must come from the given set, and the set must still be open. Once the key is open, all branches
// fall through to the close at the end instead of returning early.
std::vector<std::uint8_t> WinApiLayer::readEdid(HDEVINFO set, SP_DEVINFO_DATA& device) const {
  const HKEY key = platform_.setupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  // This function reports failure with INVALID_HANDLE_VALUE, not with a null key.
  if (key == INVALID_HANDLE_VALUE) {
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Warning, getErrorString(error) << " \"SetupDiOpenDevRegKey\" failed; proceeding without EDID.");
    return {};
  }

  std::vector<std::uint8_t> edid;
  DWORD size = 0;
  // With a null data pointer the call reads nothing and stores the byte count of the value in
  // size.
  LONG result = platform_.regQueryValueExW(key, L"EDID", nullptr, nullptr, &size);
  if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
    VELKOR_LOG(Verbose, "EDID registry value not found for this device; proceeding without EDID.");
  } else if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Warning, getErrorString(static_cast<int>(result))
                            << " \"RegQueryValueExW\" failed when getting size; proceeding without EDID.");
  } else if (size == 0) {
    VELKOR_LOG(Verbose, "EDID registry value has zero size; proceeding without EDID.");
  } else {
    std::vector<std::uint8_t> buffer(size);
    DWORD read_size = size;
    // The value can vanish or change between the two calls, so the result is checked again with
    // the same distinction between missing and failed.
    result = platform_.regQueryValueExW(key, L"EDID", nullptr, buffer.data(), &read_size);
    if (result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) {
      VELKOR_LOG(Verbose, "EDID registry value disappeared during read; proceeding without EDID.");
    } else if (result != ERROR_SUCCESS) {
      VELKOR_LOG(Warning, getErrorString(static_cast<int>(result))
                              << " \"RegQueryValueExW\" failed when getting data; proceeding without EDID.");
    } else {
      edid = std::move(buffer);
    }
  }

  // A failed close is logged but does not discard an EDID that was already read.
  if (const LONG closed = platform_.regCloseKey(key); closed != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(closed)) << " \"RegCloseKey\" failed.");
  }
  return edid;
}

// Walks the monitor interfaces until one has the given path, then reads the data of its device.
// The result is nullopt when no interface matches or the instance id cannot be read. A missing
// EDID is no failure: the pair then carries an empty EDID beside a valid instance id.
std::optional<WinApiLayer::EdidAndInstanceId> WinApiLayer::readEdidAndInstanceId(
    const std::wstring& device_path) const {
  // DIGCF_DEVICEINTERFACE alone, without DIGCF_PRESENT: monitors that are not present still
  // carry their EDID, and their interfaces must be found too.
  const HDEVINFO set =
      platform_.setupDiGetClassDevsW(&win_api::kGuidDevInterfaceMonitor, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) {
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Warning, getErrorString(error) << " \"SetupDiGetClassDevsW\" failed.");
    return std::nullopt;
  }
  if (set == nullptr) {
    return std::nullopt;
  }

  // The set is released through the layer's own clean-up on every way out, since its failure
  // has a log line of its own.
  struct SetRelease {
    const WinApiLayer& layer;
    HDEVINFO set;
    ~SetRelease() { layer.destroyDeviceInfoList(set); }
  } release{*this, set};

  // An entry that cannot be read is skipped by moving on to the next index. Past the loop match
  // holds a value, because the only other way out returns nullopt, so it may be dereferenced
  // below.
  std::optional<SP_DEVINFO_DATA> match;
  for (DWORD index = 0; !match; ++index) {
    SP_DEVICE_INTERFACE_DATA interface_data{};
    interface_data.cbSize = sizeof(interface_data);
    if (!platform_.setupDiEnumDeviceInterfaces(set, nullptr, &win_api::kGuidDevInterfaceMonitor, index,
                                               &interface_data)) {
      const DWORD error = GetLastError();
      if (error == kNoMoreItems) {
        return std::nullopt;
      }
      VELKOR_LOG(Warning, getErrorString(static_cast<int>(error)) << " \"SetupDiEnumDeviceInterfaces\" failed.");
      continue;
    }

    DWORD required = 0;
    // A size query with no buffer is expected to fail and to fill in required. Success would mean
    // that the size was not delivered as expected, so the entry is skipped.
    if (platform_.setupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &required, nullptr)) {
      VELKOR_LOG(Error, "\"SetupDiGetDeviceInterfaceDetailW\" did not fail, what?!");
      continue;
    }
    if (required == 0) {
      const auto error = static_cast<int>(GetLastError());
      VELKOR_LOG(Warning, getErrorString(error) << " \"SetupDiGetDeviceInterfaceDetailW\" failed while getting size.");
      continue;
    }
    // Keeps the buffer at least as large as the fixed structure, so that writing cbSize stays
    // inside it and the subtraction for path_capacity cannot go below zero.
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      required = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    }

    std::vector<std::uint8_t> buffer(required);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // SetupAPI wants the size of the fixed structure here, not that of the whole buffer with the
    // path behind it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof(device);
    if (!platform_.setupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, required, nullptr, &device)) {
      const auto error = static_cast<int>(GetLastError());
      VELKOR_LOG(Warning, getErrorString(error) << " \"SetupDiGetDeviceInterfaceDetailW\" failed.");
      continue;
    }

    // The number of WCHARs that fit behind the header. With the path at offset 4 and required at
    // 204 bytes, this is (204 - 4) / 2 = 100.
    const std::size_t path_capacity =
        (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    const std::wstring_view path{detail->DevicePath, wcsnlen(detail->DevicePath, path_capacity)};
    if (path.empty() || !samePathIgnoringCase(path, device_path)) {
      continue;
    }
    match = device;
  }

  DWORD required = 0;
  if (platform_.setupDiGetDeviceInstanceIdW(set, &*match, nullptr, 0, &required)) {
    VELKOR_LOG(Error, "\"SetupDiGetDeviceInstanceIdW\" did not fail, what?!");
    return std::nullopt;
  }
  if (required == 0) {
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Warning, getErrorString(error) << " \"SetupDiGetDeviceInstanceIdW\" failed while getting size.");
    return std::nullopt;
  }
  // required counts characters including the final NUL, so the string's size includes it too.
  // getDeviceId depends on that.
  std::wstring instance_id(required, L'\0');
  if (!platform_.setupDiGetDeviceInstanceIdW(set, &*match, instance_id.data(), required, nullptr)) {
    const auto error = static_cast<int>(GetLastError());
    VELKOR_LOG(Warning, getErrorString(error) << " \"SetupDiGetDeviceInstanceIdW\" failed.");
    return std::nullopt;
  }

  // The EDID is read while the set is still open; the release object destroys the set after the
  // result has been built.
  return EdidAndInstanceId{readEdid(set, *match), std::move(instance_id)};
}

std::vector<std::byte> WinApiLayer::getEdid(const DISPLAYCONFIG_PATH_INFO& path) const {
  const std::wstring device_path = getMonitorDevicePathW(path.targetInfo.adapterId, path.targetInfo.id);
  if (device_path.empty()) {
    return {};
  }
  const auto found = readEdidAndInstanceId(device_path);
  if (!found) {
    return {};
  }
  std::vector<std::byte> edid(found->edid.size());
  for (std::size_t i = 0; i < edid.size(); ++i) {
    edid[i] = static_cast<std::byte>(found->edid[i]);
  }
  return edid;
}

// Prefers a name made of EDID and instance id. If the lookup or the split fails, name stays empty
// and the device path takes its place, so a monitor with a path still gets an id.
std::string WinApiLayer::getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const {
  const std::wstring device_path = getMonitorDevicePathW(path.targetInfo.adapterId, path.targetInfo.id);
  if (device_path.empty()) {
    return {};
  }

  std::optional<std::vector<std::uint8_t>> name;
  if (const auto found = readEdidAndInstanceId(device_path)) {
    // The stored ids were made with the NUL that ends the instance id, so it stays in the name.
    const auto stable = device_id::stableInstanceId(toU16(found->instance_id));
    // The two failing cases only log and leave name unset, which leads to the path fallback below.
    switch (stable.status) {
      case device_id::InstanceIdSplit::NoStablePart:
        VELKOR_LOG(Error, "Failed to split off the stable part from instance id string "
                              << toUtf8(*this, withoutTrailingNuls(found->instance_id)));
        break;
      case device_id::InstanceIdSplit::NoSemiStablePart:
        VELKOR_LOG(Error, "Failed to split off the semi-stable part from instance id string "
                              << toUtf8(*this, withoutTrailingNuls(found->instance_id)));
        break;
      case device_id::InstanceIdSplit::Ok:
        name = device_id::edidAndInstanceIdName(found->edid, stable.text);
        VELKOR_LOG(Verbose, "Creating device id from EDID + instance ID: " << device_id::formatNameBytes(*name));
        break;
    }
  }
  if (!name) {
    // The path is used as reported, without case folding, so a different spelling of the same path
    // gives different bytes to hash.
    name = device_id::utf16LeBytes(toU16(device_path));
    VELKOR_LOG(Verbose, "Creating device id from path " << toUtf8(*this, device_path));
  }

  std::string id = device_id::nameBasedDeviceId(*name);
  VELKOR_LOG(Verbose, "Created device id: " << toUtf8(*this, device_path) << " -> " << id);
  return id;
}

}  // namespace velkor
