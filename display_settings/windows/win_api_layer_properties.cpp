/*
 * Reads and changes single properties of a display: its names, preferred resolution, scale and HDR
 * state. Most methods prepare a zeroed request, send it through the platform table and, after
 * logging a failure, return an empty value or false. Requests about the monitor carry the path's
 * target ids, while the GDI display name is asked for with the source ids. The two HDR methods
 * pick their request type by the same Windows version check, so reading and writing use matching
 * interfaces. The scale takes another way, through monitor enumeration and the system DPI.
 */
#include <cmath>
#include <cstring>

#include "display_settings/types/logger.h"
#include "display_settings/windows/api_call_timer.h"
#include "display_settings/windows/api_utf8.h"
#include "display_settings/windows/win_api_headers.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {

namespace {

// Clears the whole request before filling the header, which is why callers may declare it
// uninitialized, and why they must set other fields only afterwards. The size is that of the full
// request, not of the header, because the platform uses it to recognize the structure. Request
// must be a plain structure that memset may clear.
template <typename Request>
void prepareRequest(Request& request, DISPLAYCONFIG_DEVICE_INFO_TYPE type, const LUID& adapter, UINT32 id) {
  std::memset(&request, 0, sizeof(request));
  request.header.type = type;
  request.header.size = sizeof(request);
  request.header.adapterId = adapter;
  request.header.id = id;
}

// The monitor-width search of the scale query: the callback reaches GetMonitorInfoA through the
// layer's platform table, which travels in the record.
struct EnumData {
  std::string display_name;
  // Still empty after the enumeration when no monitor carried the wanted name; a width of 0 is a
  // different case, and getDisplayScale tests for both.
  std::optional<std::int32_t> monitor_width;
  const platform::PlatformApi* platform;
};

// Stops at the first monitor with the wanted name and leaves its width in the record. Monitors
// that cannot be read are passed over.
BOOL CALLBACK findMonitorWidthProc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* enum_data = reinterpret_cast<EnumData*>(data);
  if (enum_data == nullptr) {
    VELKOR_LOG(Error, "EnumData is a nullptr!");
    return FALSE;
  }
  MONITORINFOEXA info{};
  info.cbSize = sizeof(info);
  if (!enum_data->platform->getMonitorInfoA(monitor, &info)) {
    return TRUE;
  }
  const std::size_t length = strnlen(info.szDevice, sizeof(info.szDevice));
  // An exact comparison, with no normalization of either name, so the caller has to pass the name
  // as GDI spells it.
  if (std::string_view{info.szDevice, length} != enum_data->display_name) {
    return TRUE;
  }
  // A difference of desktop coordinates, so it also holds for monitors left of the primary one:
  // from -1920 to 0 the width is 1920.
  enum_data->monitor_width = info.rcMonitor.right - info.rcMonitor.left;
  return FALSE;
}

const char* hdrStateName(HdrState state) {
  switch (state) {
    case HdrState::Disabled:
      return "Disabled";
    case HdrState::Enabled:
      return "Enabled";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "Unknown";
}

}  // namespace

std::string WinApiLayer::getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const {
  DISPLAYCONFIG_TARGET_DEVICE_NAME name;
  prepareRequest(name, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, path.targetInfo.adapterId, path.targetInfo.id);
  const LONG result = platform_.displayConfigGetDeviceInfo(&name.header);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to get target device name!");
    return {};
  }
  // A friendly name that Windows did not take from the EDID is a made-up one.
  if (!name.flags.friendlyNameFromEdid) {
    return {};
  }
  // The length is bounded by the array, so a name without a NUL ends at the array's end.
  const std::size_t length = wcsnlen(name.monitorFriendlyDeviceName, std::size(name.monitorFriendlyDeviceName));
  return toUtf8(*this, {name.monitorFriendlyDeviceName, length});
}

// Asks about the source side of the path, since GDI names belong to sources and not to monitors.
// An empty result makes getSupportedDisplayModes give up.
std::string WinApiLayer::getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const {
  DISPLAYCONFIG_SOURCE_DEVICE_NAME name;
  prepareRequest(name, DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, path.sourceInfo.adapterId, path.sourceInfo.id);
  const LONG result = platform_.displayConfigGetDeviceInfo(&name.header);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to get display name!");
    return {};
  }
  const std::size_t length = wcsnlen(name.viewGdiDeviceName, std::size(name.viewGdiDeviceName));
  return toUtf8(*this, {name.viewGdiDeviceName, length});
}

std::optional<Resolution> WinApiLayer::getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const {
  const ApiCallTimer timer{"WinApiLayer::getPreferredResolution", formatPathKey(path), platform_.now};
  DISPLAYCONFIG_TARGET_PREFERRED_MODE preferred;
  prepareRequest(preferred, DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE, path.targetInfo.adapterId,
                 path.targetInfo.id);
  const LONG result = platform_.displayConfigGetDeviceInfo(&preferred.header);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to get preferred target mode!");
    return std::nullopt;
  }
  const auto& size = preferred.targetMode.targetVideoSignalInfo.activeSize;
  // A single zero side is enough to reject the mode, as no usable resolution can be made of it.
  if (size.cx == 0 || size.cy == 0) {
    VELKOR_LOG(Debug, "Preferred mode returned zero size.");
    return std::nullopt;
  }
  return Resolution{size.cx, size.cy};
}

// Sets the system DPI in relation to the ratio of the monitor's desktop width to the width of its
// source mode. At 144 DPI with both widths 2560, the ratio is 1 and the result 144 / 96 / 1 * 100
// = 150, so 150/100. If the monitor is reported only 1280 wide, the ratio is 0.5 and the result
// 300/100.
std::optional<Rational> WinApiLayer::getDisplayScale(const std::string& display_name,
                                                     const DISPLAYCONFIG_SOURCE_MODE& source_mode) const {
  const ApiCallTimer timer{"WinApiLayer::getDisplayScale",
                           "display=" + display_name + " width=" + std::to_string(source_mode.width) +
                               " height=" + std::to_string(source_mode.height),
                           platform_.now};
  EnumData data{display_name, std::nullopt, &platform_};
  // The return value says nothing useful, because it is FALSE also when the callback stops at its
  // match; the width in the record decides.
  static_cast<void>(
      platform_.enumDisplayMonitors(nullptr, nullptr, findMonitorWidthProc, reinterpret_cast<LPARAM>(&data)));
  if (!data.monitor_width) {
    VELKOR_LOG(Debug, "Failed to get monitor info for " << display_name << "!");
    return std::nullopt;
  }
  // Each width on its own: a 32-bit product of two widths can wrap around to 0.
  if (*data.monitor_width == 0 || source_mode.width == 0) {
    VELKOR_LOG(Debug, "Cannot get display scale for " << display_name << " from a width of 0!");
    return std::nullopt;
  }
  const double ratio = static_cast<double>(*data.monitor_width) / static_cast<double>(source_mode.width);
  const double value = static_cast<double>(platform_.getDpiForSystem()) / 96.0 / ratio * 100.0;
  // Rounds to a whole percent before the conversion, which would otherwise cut the fraction off.
  // At 96 DPI, a monitor width of 1706 against a mode width of 2560 gives about 150.06 and so
  // 150/100.
  return Rational{static_cast<std::uint32_t>(static_cast<std::int64_t>(std::round(value))), 100};
}

// Asks the platform for version 10.0 with build 26100 or later. The three parts are compared in
// order of weight, so the build number matters only when major and minor are equal. The condition
// mask has to name the same three parts as the type mask in the call.
bool WinApiLayer::is_W11_24H2_OrAbove() const {
  OSVERSIONINFOEXA version{};
  version.dwOSVersionInfoSize = sizeof(version);
  version.dwMajorVersion = 10;
  version.dwMinorVersion = 0;
  version.dwBuildNumber = 26100;
  DWORDLONG condition = 0;
  condition = VerSetConditionMask(condition, VER_MAJORVERSION, VER_GREATER_EQUAL);
  condition = VerSetConditionMask(condition, VER_MINORVERSION, VER_GREATER_EQUAL);
  condition = VerSetConditionMask(condition, VER_BUILDNUMBER, VER_GREATER_EQUAL);
  if (platform_.verifyVersionInfoA(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, condition)) {
    VELKOR_LOG(Debug, "\"is_W11_24H2_OrAbove\" returned true.");
    return true;
  }
  VELKOR_LOG(Debug, "\"is_W11_24H2_OrAbove\" returned false.");
  return false;
}

// nullopt covers both a failed query and a display without HDR support; only the failed query is
// logged. In both branches support is tested before the enabled bit, so an unsupported display is
// not reported as Disabled.
std::optional<HdrState> WinApiLayer::getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const {
  const ApiCallTimer timer{"WinApiLayer::getHdrState", formatPathKey(path), platform_.now};
  if (is_W11_24H2_OrAbove()) {
    win_api::AdvancedColorInfo2 info;
    prepareRequest(info, win_api::kDeviceInfoGetAdvancedColorInfo2, path.targetInfo.adapterId, path.targetInfo.id);
    const LONG result = platform_.displayConfigGetDeviceInfo(&info.header);
    if (result != ERROR_SUCCESS) {
      VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to get advanced color info 2!");
      return std::nullopt;
    }
    if ((info.value & win_api::kHighDynamicRangeSupported) == 0) {
      return std::nullopt;
    }
    // Reads the bit for the user's HDR setting, the counterpart of what setHdrState writes on
    // these Windows versions.
    return (info.value & win_api::kHighDynamicRangeUserEnabled) != 0 ? HdrState::Enabled : HdrState::Disabled;
  }

  // Earlier Windows versions are asked for advanced color instead, whose supported and enabled
  // flags stand in for the HDR ones.
  DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO info;
  prepareRequest(info, DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO, path.targetInfo.adapterId,
                 path.targetInfo.id);
  const LONG result = platform_.displayConfigGetDeviceInfo(&info.header);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to get advanced color info!");
    return std::nullopt;
  }
  if (!info.advancedColorSupported) {
    return std::nullopt;
  }
  return info.advancedColorEnabled ? HdrState::Enabled : HdrState::Disabled;
}

// Sends the request without first asking whether the display supports HDR; a refusal by the
// platform comes back as false. True means that the call was accepted, as the state is not read
// back.
bool WinApiLayer::setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) {
  const ApiCallTimer timer{"WinApiLayer::setHdrState", formatPathKey(path) + " state=" + hdrStateName(state),
                           platform_.now};
  const bool enable = state == HdrState::Enabled;
  if (is_W11_24H2_OrAbove()) {
    win_api::SetHdrState request;
    prepareRequest(request, win_api::kDeviceInfoSetHdrState, path.targetInfo.adapterId, path.targetInfo.id);
    // Has to follow prepareRequest, which would clear it again. The remaining bits of the word
    // stay 0.
    request.value = enable ? win_api::kEnableHdr : 0u;
    const LONG result = platform_.displayConfigSetDeviceInfo(&request.header);
    if (result != ERROR_SUCCESS) {
      VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to set HDR state!");
      return false;
    }
    return true;
  }

  DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE request;
  prepareRequest(request, DISPLAYCONFIG_DEVICE_INFO_SET_ADVANCED_COLOR_STATE, path.targetInfo.adapterId,
                 path.targetInfo.id);
  // Writes the whole flag word; its lowest bit is the one that turns advanced color on.
  request.value = enable ? 1u : 0u;
  const LONG result = platform_.displayConfigSetDeviceInfo(&request.header);
  if (result != ERROR_SUCCESS) {
    VELKOR_LOG(Error, getErrorString(static_cast<int>(result)) << " failed to set advanced color info!");
    return false;
  }
  return true;
}

}  // namespace velkor
