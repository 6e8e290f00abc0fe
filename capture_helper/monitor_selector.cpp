#include "capture_helper/monitor_selector.h"

#include "capture_helper/capture_messages.h"
#include "logging/logging.h"

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;

static_assert(sizeof(wchar_t) == sizeof(char16_t), "device names are UTF-16 on Windows");

}  // namespace

BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto* search = reinterpret_cast<MonitorNameSearch*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(monitor, &info)) {
    // TRUE continues the enumeration, so a monitor that cannot be queried is skipped.
    return TRUE;
  }
  DeviceName device{};
  std::copy_n(reinterpret_cast<const char16_t*>(info.szDevice), device.size(), device.begin());
  if (device_names_equal(*search->wanted, device)) {
    search->found = monitor;
    return FALSE;
  }
  return TRUE;
}

MonitorHandle WinMonitorPlatform::find_monitor_named(const DeviceName& name) {
  MonitorNameSearch search{&name, nullptr};
  // The return value is no guide, since it is also FALSE when the callback stops at a match;
  // `found` stays null if nothing matched.
  EnumDisplayMonitors(nullptr, nullptr, monitor_enum_proc, reinterpret_cast<LPARAM>(&search));
  return reinterpret_cast<MonitorHandle>(search.found);
}

MonitorHandle WinMonitorPlatform::primary_monitor() {
  return reinterpret_cast<MonitorHandle>(MonitorFromWindow(GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY));
}

MonitorSelector::MonitorSelector(HelperClock& clock, CapturePlatform& capture_platform)
    : _capture_platform(capture_platform), _choice(_platform, clock) {
  // GetMonitorInfoA requires the size to be set before the call.
  _monitor_info.cbSize = sizeof(MONITORINFO);
}

bool MonitorSelector::select_monitor(const ConfigData& config) {
  const bool selected = _choice.select_monitor(config);
  // Stored on failure too, so that a null handle replaces an earlier monitor.
  _monitor = reinterpret_cast<HMONITOR>(_choice.monitor());
  return selected;
}

bool MonitorSelector::query_monitor_info() {
  if (_monitor == nullptr) {
    return false;
  }
  if (!GetMonitorInfoA(_monitor, &_monitor_info)) {
    BOOST_LOG(logging::error_logger) << "Failed to get monitor info";
    return false;
  }
  return true;
}

bool MonitorSelector::create_capture_item(ComPtr<wgc::IGraphicsCaptureItem>& item) {
  if (_monitor == nullptr) {
    return false;
  }
  HRESULT hr = S_OK;
  if (!_item_interop) {
    hr = _capture_platform.activation_factory(wgc::kGraphicsCaptureItemClass, _item_interop);
  }
  item.Reset();
  if (SUCCEEDED(hr) && _item_interop) {
    hr = _item_interop->CreateForMonitor(_monitor, __uuidof(wgc::IGraphicsCaptureItem),
                                         reinterpret_cast<void**>(item.GetAddressOf()));
  }
  if (FAILED(hr) || !item) {
    BOOST_LOG(logging::error_logger) << "Failed to create GraphicsCaptureItem for monitor: "
                                     << hresult_hex(static_cast<std::int32_t>(hr));
    return false;
  }
  return true;
}

}  // namespace capture_helper
