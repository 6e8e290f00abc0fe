/*
 * Lists the display modes a monitor accepts, asking DXGI first and GDI when DXGI yields nothing.
 * getSupportedDisplayModes resolves the display name, tries the cache under that name, runs the
 * two sources in order and stores what they found. The DXGI route has to find the output that
 * belongs to the display, by monitor handle or by name, before it reads a mode list. Both sources
 * skip modes of zero size and use a DisplayModeSet to keep duplicates out, in order of first
 * appearance.
 */
#include <cstdio>
#include <cstring>

#include "display_settings/types/logger.h"
#include "display_settings/windows/api_call_timer.h"
#include "display_settings/windows/api_mode_utils.h"
#include "display_settings/windows/api_utf8.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {

namespace {

// Tried in this order; the first format that yields a usable mode ends the search, so the second
// one is a fallback and adds nothing to the first.
constexpr DXGI_FORMAT kModeFormats[] = {DXGI_FORMAT_B8G8R8A8_UNORM, DXGI_FORMAT_R8G8B8A8_UNORM};
constexpr UINT kModeListFlags = DXGI_ENUM_MODES_INTERLACED | DXGI_ENUM_MODES_SCALING;

// The cast to unsigned prints the bit pattern: DXGI_ERROR_NOT_FOUND becomes 887a0002. Eight digits
// and the NUL fit the 16 characters.
std::string hresultHex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(hr));
  return text;
}

// Travels through the LPARAM of the enumeration as a pointer to the caller's local, which works
// because EnumDisplayMonitors makes its callbacks before it returns.
struct MonitorSearch {
  std::string wanted;
  HMONITOR found;
  const platform::PlatformApi* platform;
};

// TRUE moves on to the next monitor and FALSE ends the enumeration. A monitor whose information
// cannot be read is passed over. The wanted name must already be normalized, since only the device
// name is normalized here.
BOOL CALLBACK findMonitorByNameProc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* search = reinterpret_cast<MonitorSearch*>(data);
  MONITORINFOEXA info{};
  info.cbSize = sizeof(info);
  if (!search->platform->getMonitorInfoA(monitor, &info)) {
    return TRUE;
  }
  const std::string device{info.szDevice, strnlen(info.szDevice, sizeof(info.szDevice))};
  if (normalizeDisplayName(device) != search->wanted) {
    return TRUE;
  }
  search->found = monitor;
  return FALSE;
}

// The DXGI steps of one call share what they found.
struct ModeListContext {
  // Set once an output has been handed to dxgiModeList, even if it listed no modes. It keeps the
  // "could not match" message for the case where no output was found.
  bool output_listed = false;
  DisplayModeSet seen;
  std::vector<DisplayMode> modes;
};

// Returns true when context.modes has something to offer. A failing or empty format moves on to
// the next one.
bool dxgiModeList(platform::DxgiOutput* output, ModeListContext& context) {
  if (output == nullptr) {
    return false;
  }
  context.output_listed = true;
  for (const DXGI_FORMAT format : kModeFormats) {
    UINT count = 0;
    HRESULT hr = output->getDisplayModeList(format, kModeListFlags, count, nullptr);
    if (FAILED(hr)) {
      VELKOR_LOG(Debug, "GetDisplayModeList (count) failed for format " << static_cast<int>(format)
                                                                        << " with HRESULT=0x" << hresultHex(hr) << ".");
      continue;
    }
    if (count == 0) {
      continue;
    }
    std::vector<DXGI_MODE_DESC> descs(count);
    hr = output->getDisplayModeList(format, kModeListFlags, count, descs.data());
    if (FAILED(hr)) {
      VELKOR_LOG(Debug, "GetDisplayModeList failed for format " << static_cast<int>(format) << " with HRESULT=0x"
                                                                << hresultHex(hr) << ".");
      continue;
    }
    // The second call writes the number of entries it filled back into count. Cutting the vector
    // to it drops unfilled entries, and the minimum keeps it from growing beyond what was
    // allocated.
    descs.resize(std::min<std::size_t>(count, descs.size()));
    for (const auto& desc : descs) {
      if (desc.Width == 0 || desc.Height == 0) {
        continue;
      }
      // A denominator of 0 becomes 1 so that the rate stays a valid fraction: 0/0 turns into 0/1,
      // while 60000/1001 is kept exactly.
      const DisplayMode mode{
          {desc.Width, desc.Height},
          {desc.RefreshRate.Numerator, desc.RefreshRate.Denominator == 0 ? 1u : desc.RefreshRate.Denominator}};
      if (insertUniqueDisplayMode(context.seen, mode)) {
        context.modes.push_back(mode);
      }
    }
    if (!context.modes.empty()) {
      return true;
    }
  }
  return false;
}

bool sameLuid(const LUID& a, const LUID& b) { return a.LowPart == b.LowPart && a.HighPart == b.HighPart; }

}  // namespace

// Finds the adapter of the path's target, then the output showing the display, and returns its
// modes. Each failure ends in an empty list, which makes the caller ask GDI.
std::vector<DisplayMode> WinApiLayer::dxgiDisplayModes(const DISPLAYCONFIG_PATH_INFO& path,
                                                       const std::string& display_name) const {
  MonitorSearch search{normalizeDisplayName(display_name), nullptr, &platform_};
  // The return value is dropped because it is FALSE both on failure and when the callback stops at
  // a match. search.found tells them apart, and without a handle the outputs can still be matched
  // by name.
  static_cast<void>(
      platform_.enumDisplayMonitors(nullptr, nullptr, findMonitorByNameProc, reinterpret_cast<LPARAM>(&search)));

  // Stays empty when the query fails; that skips the direct lookup by connector and leaves the
  // walk over the outputs.
  std::optional<UINT> connector;
  {
    DISPLAYCONFIG_TARGET_DEVICE_NAME target{};
    target.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME;
    target.header.size = sizeof(target);
    target.header.adapterId = path.targetInfo.adapterId;
    target.header.id = path.targetInfo.id;
    const LONG result = platform_.displayConfigGetDeviceInfo(&target.header);
    if (result == ERROR_SUCCESS) {
      connector = target.connectorInstance;
    } else {
      VELKOR_LOG(Debug, getErrorString(static_cast<int>(result))
                            << " failed to get target device info while enumerating display modes for " << display_name
                            << ".");
    }
  }

  // An output drives this display when it shows the monitor found above, or carries its name.
  const auto shows_display = [&](platform::DxgiOutput& output, std::optional<DXGI_OUTPUT_DESC>& desc_out) {
    DXGI_OUTPUT_DESC desc{};
    if (FAILED(output.getDesc(desc))) {
      return false;
    }
    // Filled only once the description was read, so the caller can tell an unreadable output from
    // one that shows another display.
    desc_out = desc;
    if (search.found != nullptr && desc.Monitor != nullptr && desc.Monitor == search.found) {
      return true;
    }
    // Without this an output with an empty device name would match an empty search name.
    if (search.wanted.empty()) {
      return false;
    }
    const std::size_t length = wcsnlen(desc.DeviceName, std::size(desc.DeviceName));
    return normalizeDisplayName(toUtf8(*this, {desc.DeviceName, length})) == search.wanted;
  };

  std::unique_ptr<platform::DxgiFactory> factory;
  if (const HRESULT hr = platform_.createDxgiFactory1(factory); FAILED(hr) || !factory) {
    VELKOR_LOG(Debug, "CreateDXGIFactory1 failed with HRESULT=0x"
                          << hresultHex(hr) << " while enumerating display modes for " << display_name << ".");
    return {};
  }

  ModeListContext context;
  for (UINT adapter_index = 0;; ++adapter_index) {
    std::unique_ptr<platform::DxgiAdapter> adapter;
    HRESULT hr = factory->enumAdapters1(adapter_index, adapter);
    if (hr == DXGI_ERROR_NOT_FOUND) {
      break;
    }
    if (FAILED(hr) || !adapter) {
      VELKOR_LOG(Debug,
                 "EnumAdapters1 failed at index " << adapter_index << " with HRESULT=0x" << hresultHex(hr) << ".");
      return {};
    }
    DXGI_ADAPTER_DESC1 adapter_desc{};
    if (FAILED(adapter->getDesc1(adapter_desc))) {
      VELKOR_LOG(Debug, "GetDesc1 failed for adapter index " << adapter_index << ".");
      continue;
    }
    // Outputs of other adapters are left out, since target ids and connectors have a meaning only
    // within their own adapter.
    if (!sameLuid(adapter_desc.AdapterLuid, path.targetInfo.adapterId)) {
      continue;
    }

    if (connector) {
      std::unique_ptr<platform::DxgiOutput> output;
      hr = adapter->enumOutputs(*connector, output);
      if (hr == DXGI_ERROR_NOT_FOUND) {
        VELKOR_LOG(Debug, "EnumOutputs could not find connector "
                              << *connector << " while enumerating display modes for " << display_name << ".");
      } else if (FAILED(hr) || !output) {
        VELKOR_LOG(Debug,
                   "EnumOutputs failed at connector " << *connector << " with HRESULT=0x" << hresultHex(hr) << ".");
        return {};
      } else {
        // DXGI numbers outputs by its own order, which need not follow the connector instance:
        // the output found there is used only when it is the one showing this monitor, or the
        // display would get another monitor's mode list.
        std::optional<DXGI_OUTPUT_DESC> desc;
        if (shows_display(*output, desc) && dxgiModeList(output.get(), context)) {
          // The list is a member of context, not a local of its own, so without the move it would
          // be copied.
          return std::move(context.modes);
        }
      }
    }

    // Reached when there was no connector, or the output found there was missing, showed another
    // display or had no modes. It goes through the adapter's outputs from 0.
    for (UINT output_index = 0;; ++output_index) {
      std::unique_ptr<platform::DxgiOutput> output;
      hr = adapter->enumOutputs(output_index, output);
      if (hr == DXGI_ERROR_NOT_FOUND) {
        break;
      }
      if (FAILED(hr) || !output) {
        VELKOR_LOG(Debug,
                   "EnumOutputs failed at index " << output_index << " with HRESULT=0x" << hresultHex(hr) << ".");
        return {};
      }
      std::optional<DXGI_OUTPUT_DESC> desc;
      const bool matches = shows_display(*output, desc);
      if (!desc) {
        VELKOR_LOG(Debug, "GetDesc failed for output index " << output_index << ".");
        continue;
      }
      if (!matches) {
        continue;
      }
      if (dxgiModeList(output.get(), context)) {
        return std::move(context.modes);
      }
      // The first matching output decides: if it has no modes, no further output or adapter is
      // tried.
      VELKOR_LOG(Debug, "DXGI returned no display modes for " << display_name << ".");
      return {};
    }
  }
  if (!context.output_listed) {
    VELKOR_LOG(Debug, "DXGI could not match adapter/output for " << display_name << ".");
  }
  return {};
}

// Counts the mode number up from 0 until the platform refuses one, which marks the end of the
// list.
std::vector<DisplayMode> WinApiLayer::gdiDisplayModes(const std::string& display_name) const {
  DisplayModeSet seen;
  std::vector<DisplayMode> modes;
  for (DWORD mode_number = 0;; ++mode_number) {
    DEVMODEA devmode{};
    devmode.dmSize = sizeof(devmode);
    if (platform_.enumDisplaySettingsExA(display_name.c_str(), mode_number, &devmode, 0) != TRUE) {
      break;
    }
    // Drops an entry when neither size field is flagged as set, or when either size is 0.
    if ((devmode.dmFields & (DM_PELSWIDTH | DM_PELSHEIGHT)) == 0 || devmode.dmPelsWidth == 0 ||
        devmode.dmPelsHeight == 0) {
      continue;
    }
    // GDI gives whole hertz, so 60 becomes 60/1. A rate that is not flagged as set is stored as
    // 0/1.
    const std::uint32_t frequency = (devmode.dmFields & DM_DISPLAYFREQUENCY) != 0 ? devmode.dmDisplayFrequency : 0;
    const DisplayMode mode{{devmode.dmPelsWidth, devmode.dmPelsHeight}, {frequency, 1}};
    if (insertUniqueDisplayMode(seen, mode)) {
      modes.push_back(mode);
    }
  }
  return modes;
}

// Display modes belong to a source name, so a path without one yields an empty list and leaves the
// cache untouched.
std::vector<DisplayMode> WinApiLayer::getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const {
  const ApiCallTimer timer{"WinApiLayer::getSupportedDisplayModes", formatPathKey(path), platform_.now};
  const std::string display_name = getDisplayName(path);
  if (display_name.empty()) {
    VELKOR_LOG(Debug, "Display name is empty; cannot enumerate modes for inactive target.");
    return {};
  }
  std::vector<DisplayMode> modes;
  if (findCachedModes(display_name, modes)) {
    VELKOR_LOG(Debug, "Returning cached display modes for " << display_name << ".");
    return modes;
  }
  modes = dxgiDisplayModes(path, display_name);
  if (modes.empty()) {
    modes = gdiDisplayModes(display_name);
  }
  // Stores the list whichever source it came from, even when both came back empty.
  storeCachedModes(display_name, modes);
  return modes;
}

}  // namespace velkor
