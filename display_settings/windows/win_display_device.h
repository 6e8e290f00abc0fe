/*
 * Declares the device that turns requests about topology, modes, origins, the primary display and
 * HDR into calls on one shared API layer. The operations lean on each other: setHdrStates reads
 * modes with getCurrentDisplayModes and puts them back with setDisplayModesTemporarily, and
 * setTopology reads getCurrentTopology before and after its change.
 */
#pragma once

// The display device over the Windows API layer. Every operation queries the configuration
// afresh, edits its own copy and applies it; nothing is kept between calls.

#include <memory>
#include <string>

#include "display_settings/windows/win_api_layer_interface.h"
#include "display_settings/windows/win_display_device_interface.h"

namespace velkor {

class WinDisplayDevice : public WinDisplayDeviceInterface {
 public:
  // Throws std::logic_error when the layer is null.
  explicit WinDisplayDevice(std::shared_ptr<WinApiLayerInterface> w_api);
  ~WinDisplayDevice() override = default;

  [[nodiscard]] bool isApiAccessAvailable() const override;
  [[nodiscard]] EnumeratedDeviceList enumAvailableDevices(DeviceInfoDetail detail) const override;
  [[nodiscard]] std::string getDisplayName(const std::string& device_id) const override;

  // Const, yet it stores the rotation and scaling of the active displays it reads in
  // orientation_memory, from which setTopology can later take them for a display that has been
  // off.
  [[nodiscard]] ActiveTopology getCurrentTopology() const override;
  [[nodiscard]] bool isTopologyValid(const ActiveTopology& topology) const override;
  [[nodiscard]] bool isSameTopology(const ActiveTopology& lhs, const ActiveTopology& rhs) const override;
  // True means Windows accepted a topology, which may differ from the requested one; that case is
  // only logged.
  [[nodiscard]] bool setTopology(const ActiveTopology& new_topology) override;

  [[nodiscard]] DeviceDisplayModeMap getCurrentDisplayModes(const DeviceIdSet& device_ids) const override;
  [[nodiscard]] bool setDisplayModes(const DeviceDisplayModeMap& modes) override;
  [[nodiscard]] bool setDisplayModesTemporarily(const DeviceDisplayModeMap& modes) override;
  [[nodiscard]] bool setDisplayModesDirect(const DeviceDisplayModeMap& modes) override;

  [[nodiscard]] bool restoreFromWindowsDatabase() override;
  [[nodiscard]] bool moveDisplayToOrigin(const std::string& device_id, const Point& origin) override;
  [[nodiscard]] bool moveDisplaysToOrigins(const DisplayOriginMap& origins) override;
  [[nodiscard]] bool isPrimary(const std::string& device_id) const override;
  [[nodiscard]] bool setAsPrimary(const std::string& device_id) override;

  [[nodiscard]] HdrStateMap getCurrentHdrStates(const DeviceIdSet& device_ids) const override;
  [[nodiscard]] bool setHdrStates(const HdrStateMap& states) override;

 private:
  // Shared ownership keeps the layer alive for as long as the device.
  std::shared_ptr<WinApiLayerInterface> w_api_;
};

}  // namespace velkor
