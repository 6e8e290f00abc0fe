#include "display_helper/edges/display_event_pump.h"

#include <windows.h>
#include <dbt.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace display_helper {
namespace {

constexpr wchar_t kWindowClass[] = L"TolvaneDisplayEventWindow";
// GUID_MONITOR_POWER_ON, GUID_CONSOLE_DISPLAY_STATE and GUID_DEVINTERFACE_MONITOR, spelt here so no
// SDK library must carry them.
constexpr GUID kMonitorPowerOn = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
constexpr GUID kConsoleDisplayState = {0x6FE69556, 0x704A, 0x47A0, {0x8F, 0x24, 0xC2, 0x8D, 0x93, 0x6F, 0xDA, 0x47}};
constexpr GUID kMonitorInterfaceClass = {0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

LRESULT CALLBACK pump_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return static_cast<LRESULT>(DisplayEventPump::window_proc(window, message, wparam, lparam));
}

struct MonitorPowerReport {
  MonitorPowerTracker::Setting setting;
  MonitorPowerTracker::Power power;
};

// The display power a report carries: none for another setting, a value the setting does not
// document, or a malformed report.
std::optional<MonitorPowerReport> reported_monitor_power(LPARAM lparam) {
  using Power = MonitorPowerTracker::Power;
  const auto* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lparam);
  if (setting == nullptr || setting->DataLength != sizeof(DWORD)) {
    return std::nullopt;
  }
  DWORD value = 0;
  CopyMemory(&value, setting->Data, sizeof(value));
  if (IsEqualGUID(setting->PowerSetting, kMonitorPowerOn)) {
    return MonitorPowerReport{MonitorPowerTracker::Setting::monitor_power_on, value != 0 ? Power::on : Power::off};
  }
  if (IsEqualGUID(setting->PowerSetting, kConsoleDisplayState) && value <= 2) {
    constexpr Power kByValue[] = {Power::off, Power::on, Power::dimmed};
    return MonitorPowerReport{MonitorPowerTracker::Setting::console_display_state, kByValue[value]};
  }
  return std::nullopt;
}

// A monitor device interface that arrived. DBT_DEVNODES_CHANGED, removals and every other
// device class (USB volumes, ports, ...) reach a top-level window too and are not displays
// coming back.
bool is_monitor_arrival(WPARAM event, LPARAM lparam) {
  if (event != DBT_DEVICEARRIVAL || lparam == 0) {
    return false;
  }
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
  if (header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
      header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
    return false;
  }
  const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(lparam);
  return IsEqualGUID(device->dbcc_classguid, kMonitorInterfaceClass) != 0;
}

}  // namespace

DisplayEventPump::~DisplayEventPump() { stop(); }

void DisplayEventPump::start(Callback callback) {
  const std::lock_guard lock(control_mutex_);
  stop_locked();
  callback_ = std::move(callback);
  monitor_power_.reset();
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void DisplayEventPump::stop() {
  const std::lock_guard lock(control_mutex_);
  stop_locked();
}

void DisplayEventPump::stop_locked() {
  if (thread_.joinable()) {
    // The request comes before the window is read: a thread that has no window yet sees the
    // request before its message loop, one that has a window receives WM_CLOSE.
    thread_.request_stop();
    if (void* window = window_.load()) {
      PostMessageW(static_cast<HWND>(window), WM_CLOSE, 0, 0);
    }
    thread_.join();
  }
  callback_ = nullptr;
  window_ = nullptr;
}

void DisplayEventPump::notify(const char* reason) {
  // callback_ only changes while the thread is joined, so the copy is race-free.
  const Callback callback = callback_;
  if (!callback) {
    return;
  }
  try {
    callback(reason);
  } catch (...) {
  }
}

void DisplayEventPump::unregister_notifications() {
  for (void** registration : {&power_notification_, &console_display_notification_}) {
    if (*registration != nullptr) {
      UnregisterPowerSettingNotification(static_cast<HPOWERNOTIFY>(*registration));
      *registration = nullptr;
    }
  }
  if (device_notification_ != nullptr) {
    UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(device_notification_));
    device_notification_ = nullptr;
  }
}

void DisplayEventPump::run(std::stop_token stop) {
  const HINSTANCE module = GetModuleHandleW(nullptr);

  // Not checked: a class left registered by an earlier pump is simply reused.
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = pump_window_proc;
  window_class.hInstance = module;
  window_class.lpszClassName = kWindowClass;
  RegisterClassExW(&window_class);

  // Hidden (no WS_VISIBLE) and kept off the taskbar; a tool window is still a top-level window
  // and receives every broadcast.
  const HWND window =
      CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, module, this);
  if (window == nullptr) {
    window_ = nullptr;
    return;
  }

  power_notification_ = RegisterPowerSettingNotification(window, &kMonitorPowerOn, DEVICE_NOTIFY_WINDOW_HANDLE);
  console_display_notification_ =
      RegisterPowerSettingNotification(window, &kConsoleDisplayState, DEVICE_NOTIFY_WINDOW_HANDLE);
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = kMonitorInterfaceClass;
  device_notification_ = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

  // GetMessageW blocks without a bound of its own; stop posts WM_CLOSE, which ends it.
  MSG message{};
  while (!stop.stop_requested()) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }

  unregister_notifications();
  if (IsWindow(window)) {
    DestroyWindow(window);
  }
  window_ = nullptr;
  UnregisterClassW(kWindowClass, module);
}

std::intptr_t DisplayEventPump::window_proc(void* window_handle, std::uint32_t message, std::uintptr_t wparam,
                                            std::intptr_t lparam) {
  const auto window = static_cast<HWND>(window_handle);
  if (message == WM_NCCREATE) {
    auto* pump = static_cast<DisplayEventPump*>(reinterpret_cast<const CREATESTRUCTW*>(lparam)->lpCreateParams);
    if (pump == nullptr) {
      return DefWindowProcW(window, message, wparam, lparam);
    }
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(pump));
    pump->window_ = window_handle;
    return TRUE;
  }
  auto* pump = reinterpret_cast<DisplayEventPump*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (pump == nullptr) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  switch (message) {
    case WM_DESTROY:
      pump->unregister_notifications();
      PostQuitMessage(0);
      break;
    case WM_DISPLAYCHANGE:
      pump->notify("wm_displaychange");
      break;
    case WM_POWERBROADCAST:
      if (wparam == PBT_POWERSETTINGCHANGE) {
        const auto report = reported_monitor_power(lparam);
        if (report && pump->monitor_power_.switched_on(report->setting, report->power)) {
          pump->notify("power_monitor_on");
        }
      }
      break;
    case WM_DEVICECHANGE:
      if (is_monitor_arrival(wparam, lparam)) {
        pump->notify("wm_devicechange");
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace display_helper
