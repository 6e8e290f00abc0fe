#pragma once

// Declarations that the mingw-w64 headers lack, written from the documented values. They carry
// names of our own so that a later mingw-w64 that declares the originals does not clash.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velkor::win_api {

// Device-info types of Windows 11 24H2, which replace types 9 and 10 for HDR.
inline constexpr auto kDeviceInfoGetAdvancedColorInfo2 = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(15);
inline constexpr auto kDeviceInfoSetHdrState = static_cast<DISPLAYCONFIG_DEVICE_INFO_TYPE>(16);

// DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2. The bit fields of the value word are kept as masks:
// bit 4 highDynamicRangeSupported, bit 5 highDynamicRangeUserEnabled.
struct AdvancedColorInfo2 {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 value;
  UINT32 colorEncoding;
  UINT32 bitsPerColorChannel;
  UINT32 activeColorMode;
};
inline constexpr UINT32 kHighDynamicRangeSupported = 1u << 4;
inline constexpr UINT32 kHighDynamicRangeUserEnabled = 1u << 5;

// DISPLAYCONFIG_SET_HDR_STATE: bit 0 of the value word is enableHdr.
struct SetHdrState {
  DISPLAYCONFIG_DEVICE_INFO_HEADER header;
  UINT32 value;
};
inline constexpr UINT32 kEnableHdr = 1u;

static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);
static_assert(sizeof(AdvancedColorInfo2) == 36);
static_assert(sizeof(SetHdrState) == 24);

// The union of DISPLAYCONFIG_MODE_INFO lacks its desktopImageInfo member (a mode of type
// DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE); it shares the storage of the other two.
static_assert(sizeof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO) == 40);
static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) - offsetof(DISPLAYCONFIG_MODE_INFO, targetMode) >=
              sizeof(DISPLAYCONFIG_DESKTOP_IMAGE_INFO));

[[nodiscard]] inline DISPLAYCONFIG_DESKTOP_IMAGE_INFO loadDesktopImageInfo(const DISPLAYCONFIG_MODE_INFO& mode) {
  DISPLAYCONFIG_DESKTOP_IMAGE_INFO image{};
  std::memcpy(&image, &mode.targetMode, sizeof(image));
  return image;
}

inline void storeDesktopImageInfo(DISPLAYCONFIG_MODE_INFO& mode, const DISPLAYCONFIG_DESKTOP_IMAGE_INFO& image) {
  std::memcpy(&mode.targetMode, &image, sizeof(image));
}

// GUID_DEVINTERFACE_MONITOR {E6F07B5F-EE97-4A90-B076-33F57BF4EAA7}.
inline constexpr GUID kGuidDevInterfaceMonitor{
    0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

}  // namespace velkor::win_api
