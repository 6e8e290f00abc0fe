/*
 * Chooses the monitor to capture and remembers its handle. A configured name is searched for at
 * once and then again until a deadline; without a name, or when none matches, the primary monitor
 * is taken, so selection fails only if that lookup does.
 */
#include "capture_helper/monitor_search.h"

#include "logging/logging.h"

namespace capture_helper {

bool device_names_equal(const DeviceName& wanted, const DeviceName& device) {
  for (std::size_t i = 0; i < kDisplayNameUnits; ++i) {
    if (wanted[i] != device[i]) {
      return false;
    }
    // Both names end here, so units after the NUL do not count.
    if (wanted[i] == u'\0') {
      return true;
    }
  }
  return true;
}

bool MonitorChoice::select_monitor(const ConfigData& config) {
  if (config.display_name[0] != u'\0') {
    _monitor = _platform.find_monitor_named(config.display_name);
    if (_monitor != 0) {
      return true;
    }
    const std::int64_t deadline = _clock.steady_now_ns() + kNameRetryNs;
    // With exact sleeps and instant searches this makes 15 further searches, the last at 1.5 s.
    while (_clock.steady_now_ns() < deadline) {
      _clock.sleep_for(std::chrono::milliseconds(kNameRetryPauseMs));
      _monitor = _platform.find_monitor_named(config.display_name);
      if (_monitor != 0) {
        return true;
      }
    }
    BOOST_LOG(logging::warning_logger) << "Could not find monitor with name '" << utf16_to_utf8(display_name_of(config))
                                       << "', falling back to primary.";
  }

  _monitor = _platform.primary_monitor();
  if (_monitor == 0) {
    BOOST_LOG(logging::error_logger) << "Failed to get primary monitor";
    return false;
  }
  return true;
}

}  // namespace capture_helper
