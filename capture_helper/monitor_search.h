#pragma once

// Which monitor to capture: the one whose GDI device name the host gave (retried for 1.5 s, since
// a monitor may still be arriving), else the primary one. Monitors are opaque handles here so the
// choice is tested without Windows.

#include "capture_helper/config_data.h"
#include "capture_helper/helper_clock.h"

#include <array>
#include <cstdint>

namespace capture_helper {

using MonitorHandle = std::uintptr_t;  // 0: none
using DeviceName = std::array<char16_t, kDisplayNameUnits>;

// wcsncmp over at most 32 units: case-sensitive, equal names end at the same NUL.
bool device_names_equal(const DeviceName& wanted, const DeviceName& device);

class MonitorPlatform {
 public:
  virtual ~MonitorPlatform() = default;
  // One pass over all monitors; the first whose device name equals `name`, else 0.
  virtual MonitorHandle find_monitor_named(const DeviceName& name) = 0;
  // The monitor of the desktop window (defaulting to the primary one); 0 on failure.
  virtual MonitorHandle primary_monitor() = 0;

 protected:
  MonitorPlatform() = default;
  MonitorPlatform(const MonitorPlatform&) = default;
  MonitorPlatform& operator=(const MonitorPlatform&) = default;
};

class MonitorChoice {
 public:
  static constexpr std::int64_t kNameRetryNs = 1'500'000'000;
  static constexpr int kNameRetryPauseMs = 100;

  MonitorChoice(MonitorPlatform& platform, HelperClock& clock) : _platform(platform), _clock(clock) {}

  // Without a name the primary monitor is looked up on every call: the display helper may have
  // changed the topology since the last one.
  bool select_monitor(const ConfigData& config);
  [[nodiscard]] MonitorHandle monitor() const { return _monitor; }

 private:
  MonitorPlatform& _platform;
  HelperClock& _clock;
  MonitorHandle _monitor = 0;
};

}  // namespace capture_helper
