#pragma once

// The front door of the display-settings library: apply one configuration request, revert what
// earlier applies changed, and forget the record of those changes.

#include "display_settings/types/display_types.h"

#include <cstdint>
#include <string>

namespace velkor {

enum class ApplySettingsResult : std::int32_t {
  Ok = 0,
  ApiUnavailable = 1,
  TopologyFailed = 2,
  PrimaryDeviceFailed = 3,
  DisplayModesFailed = 4,
  HdrStatesFailed = 5,
  PersistenceFailed = 6,
};

enum class RevertSettingsResult : std::int32_t {
  Ok = 0,
  ApiUnavailable = 1,
  InvalidTopology = 2,
  TopologyRevertFailed = 3,
  PrimaryDeviceRevertFailed = 4,
  DisplayModesRevertFailed = 5,
  HdrStatesRevertFailed = 6,
  PersistenceClearFailed = 7,
};

class SettingsManagerInterface {
 public:
  virtual ~SettingsManagerInterface() = default;

  virtual EnumeratedDeviceList enumAvailableDevices() = 0;
  virtual std::string getDisplayName(const std::string& device_id) = 0;
  virtual ApplySettingsResult applySettings(const SingleDisplayConfiguration& config) = 0;
  virtual RevertSettingsResult revertSettings() = 0;
  // Callers that only want the record gone may ignore the result.
  virtual bool resetPersistence() = 0;
};

}  // namespace velkor
