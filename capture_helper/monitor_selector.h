#pragma once

// The monitor the host asked for and its GraphicsCaptureItem.

#include "capture_helper/capture_platform.h"
#include "capture_helper/monitor_search.h"
#include "capture_helper/unique_hstring.h"
#include "capture_helper/wgc_abi.h"

#include <windows.h>
#include <wrl/client.h>

namespace capture_helper {

// EnumDisplayMonitors and the desktop window's monitor.
class WinMonitorPlatform final : public MonitorPlatform {
 public:
  MonitorHandle find_monitor_named(const DeviceName& name) override;
  MonitorHandle primary_monitor() override;
};

// The EnumDisplayMonitors callback; `data` points at a MonitorNameSearch.
struct MonitorNameSearch {
  const DeviceName* wanted = nullptr;
  HMONITOR found = nullptr;
};
BOOL CALLBACK monitor_enum_proc(HMONITOR monitor, HDC context, LPRECT rect, LPARAM data);

class MonitorSelector {
 public:
  explicit MonitorSelector(HelperClock& clock = system_helper_clock(),
                           CapturePlatform& capture_platform = windows_capture_platform());
  MonitorSelector(const MonitorSelector&) = delete;
  MonitorSelector& operator=(const MonitorSelector&) = delete;

  bool select_monitor(const ConfigData& config);
  // Confirms that the selected monitor still exists.
  bool query_monitor_info();
  // Replaces what `item` held.
  bool create_capture_item(Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem>& item);

 private:
  WinMonitorPlatform _platform;
  CapturePlatform& _capture_platform;
  // Looked up once, at the first item.
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItemInterop> _item_interop;
  MonitorChoice _choice;
  HMONITOR _monitor = nullptr;
  MONITORINFO _monitor_info{};
};

}  // namespace capture_helper
