#pragma once

// DisplayEventPump: a hidden top-level window on a thread of its own that turns display, monitor
// power and monitor device notifications into short reason texts ("wm_displaychange",
// "power_monitor_on", "wm_devicechange") for restore polling. It forwards every recognised
// event at once; debouncing is the caller's.
//
// Top-level, not message-only: Windows delivers no broadcast to a message-only window, so
// WM_DISPLAYCHANGE and the device broadcasts would never arrive. A top-level window hears every
// WM_DEVICECHANGE of the machine (volumes, ports) and the helper's own display changes too: only
// arrivals of monitor device interfaces count, and telling the helper's own changes apart is the
// caller's (restore polling knows when it changes the displays).
//
// Windows only, but the header carries no Windows type so platform-free code may name it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace display_helper {

// The monitor power reports a pump hears, in order. Windows reports the power of the console's
// display through two settings: GUID_MONITOR_POWER_ON (0 off, anything else on) and, from
// Windows 8 on, GUID_CONSOLE_DISPLAY_STATE (0 off, 1 on, 2 dimmed), which it documents for new
// applications. Both report the same change, so once the console setting has been heard it alone
// speaks for the display; the other only counts where Windows sends no console state.
class MonitorPowerTracker {
 public:
  enum class Setting : std::uint8_t { monitor_power_on, console_display_state };
  enum class Power : std::uint8_t { off, on, dimmed };

  // True when this report turns a display that was off or dimmed on: once per change. The first
  // report of each setting is its current value (Windows sends it on registration), not a change.
  bool switched_on(Setting setting, Power power) {
    const bool console = setting == Setting::console_display_state;
    if (!console && console_heard_) {
      return false;
    }
    bool& heard = console ? console_heard_ : power_on_heard_;
    const bool first = !heard;
    heard = true;
    const bool counted = !first && power_ != Power::on && power == Power::on;
    power_ = power;
    return counted;
  }
  void reset() {
    power_on_heard_ = false;
    console_heard_ = false;
  }

 private:
  bool power_on_heard_ = false;
  bool console_heard_ = false;
  Power power_ = Power::off;
};

class DisplayEventPump {
 public:
  using Callback = std::function<void(const char* reason)>;

  DisplayEventPump() = default;
  ~DisplayEventPump();
  DisplayEventPump(const DisplayEventPump&) = delete;
  DisplayEventPump& operator=(const DisplayEventPump&) = delete;

  // Stops a running pump first, then runs a new thread delivering to callback.
  void start(Callback callback);
  // Safe on an idle pump and more than once; afterwards no callback is held.
  void stop();
  // Calls a copy of the callback; whatever it throws is swallowed.
  void notify(const char* reason);

  // The window while it exists (an HWND), else null. For tests that deliver messages directly.
  [[nodiscard]] void* window_handle() const { return window_.load(); }

  // The window procedure, with the Win32 types spelt portably (HWND, UINT, WPARAM, LPARAM, LRESULT).
  static std::intptr_t window_proc(void* window, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

 private:
  void run(std::stop_token stop);
  void stop_locked();
  void unregister_notifications();

  // Serialises start and stop: restore polling may end while a host connects or disarms.
  std::mutex control_mutex_;
  std::jthread thread_;
  Callback callback_;
  std::atomic<void*> window_{nullptr};
  void* power_notification_ = nullptr;
  void* console_display_notification_ = nullptr;
  void* device_notification_ = nullptr;
  // Registering for a power setting makes Windows report its current value at once: that first
  // report is a state, not an event. Only a change from off or dimmed to on is an event.
  MonitorPowerTracker monitor_power_;
};

}  // namespace display_helper
