#pragma once

// The display device seam: everything above the Windows layer (the settings manager,
// the display helper service) reaches the displays through this interface only.
// No Windows header here, so platform-free code builds against it on any host.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "display_settings/types/display_types.h"

namespace velkor {

// How much enumAvailableDevices fills in. Any value other than Extended acts as Basic.
enum class DeviceInfoDetail : std::int32_t {
  Basic = 0,     // identity, names, EDID and current settings; scale 1/1, no HDR, no refresh rates
  Extended = 1,  // as Basic, plus display scale, HDR state and sorted supported refresh rates
};

using DeviceIdSet = std::set<std::string>;
// Desktop origin per device id.
using DisplayOriginMap = std::map<std::string, Point>;

// The operations are declared in a fixed order that the callers' mocks mirror.
class WinDisplayDeviceInterface {
 public:
  virtual ~WinDisplayDeviceInterface() = default;

  // Whether Windows lets this process validate its display database configuration.
  [[nodiscard]] virtual bool isApiAccessAvailable() const = 0;

  // Every available display, active or not, in ascending byte order of device id.
  [[nodiscard]] virtual EnumeratedDeviceList enumAvailableDevices(DeviceInfoDetail detail) const = 0;

  // The GDI display name (such as \\.\DISPLAY1) of an active display; empty otherwise.
  [[nodiscard]] virtual std::string getDisplayName(const std::string& device_id) const = 0;

  [[nodiscard]] virtual ActiveTopology getCurrentTopology() const = 0;
  [[nodiscard]] virtual bool isTopologyValid(const ActiveTopology& topology) const = 0;
  [[nodiscard]] virtual bool isSameTopology(const ActiveTopology& lhs, const ActiveTopology& rhs) const = 0;
  [[nodiscard]] virtual bool setTopology(const ActiveTopology& new_topology) = 0;

  // All or nothing: an empty map when any one id cannot be read.
  [[nodiscard]] virtual DeviceDisplayModeMap getCurrentDisplayModes(const DeviceIdSet& device_ids) const = 0;
  // Persistent (written to the Windows display database), rolled back on failure.
  [[nodiscard]] virtual bool setDisplayModes(const DeviceDisplayModeMap& modes) = 0;
  // Never written to the display database and never rolled back.
  [[nodiscard]] virtual bool setDisplayModesTemporarily(const DeviceDisplayModeMap& modes) = 0;
  // The modes as given, without resolution against the supported list; persistent.
  [[nodiscard]] virtual bool setDisplayModesDirect(const DeviceDisplayModeMap& modes) = 0;

  [[nodiscard]] virtual bool restoreFromWindowsDatabase() = 0;
  [[nodiscard]] virtual bool moveDisplayToOrigin(const std::string& device_id, const Point& origin) = 0;
  // Every display's desktop to its origin in one configuration change, so that Windows never sees
  // the gaps or overlaps that moving them one at a time passes through (it rearranges such a
  // layout as it likes). Clones share one desktop and must be given one origin. Nothing is
  // applied unless every display is active.
  [[nodiscard]] virtual bool moveDisplaysToOrigins(const DisplayOriginMap& origins) = 0;
  [[nodiscard]] virtual bool isPrimary(const std::string& device_id) const = 0;
  [[nodiscard]] virtual bool setAsPrimary(const std::string& device_id) = 0;

  // All or nothing like the modes; an entry may hold an unknown (empty) state.
  [[nodiscard]] virtual HdrStateMap getCurrentHdrStates(const DeviceIdSet& device_ids) const = 0;
  // Entries without a state are left alone; changed displays are put back on failure. A display
  // that a switch moves to another refresh rate (some do) is given back the mode it had; while the
  // modes before cannot be read, nothing is switched.
  [[nodiscard]] virtual bool setHdrStates(const HdrStateMap& states) = 0;
};

}  // namespace velkor
