#pragma once

// Reading the current display state into a snapshot, and saving it. Every operation asks
// ServiceState::display_stack_ready first and gives an empty result when the stack is not there;
// exceptions of the display-settings library end in empty results too.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "display_helper/snapshots/snapshot.h"
#include "display_settings/types/display_types.h"

namespace display_helper {

class ServiceState;

// enumAvailableDevices(Basic) of the stack; empty when not ready or on an exception.
velkor::EnumeratedDeviceList enumerate_devices(ServiceState& state);

// The snapshot id of a device: its device_id, else its display_name (may be empty).
std::string snapshot_id_of(const velkor::EnumeratedDevice& device);

// The snapshot ids of the enumerated devices (devices without one skipped).
std::set<std::string> enumerate_present_devices(ServiceState& state);

// The current topology, modes, HDR states, primary display and display origins; what cannot be
// read stays empty.
DisplaySnapshot capture_display_snapshot(ServiceState& state);

// The current state as a snapshot would keep it: excluded and inactive displays dropped. No
// snapshot, and why, when there is nothing sound to keep. Logs nothing.
struct SavableSnapshot {
  std::optional<DisplaySnapshot> snapshot;
  const char* refusal{nullptr};  // "topology is invalid or empty", "all devices are excluded", ...
  std::string excluded;          // the excluded displays' ids, joined by ", "; empty when none
};
SavableSnapshot capture_savable_snapshot(ServiceState& state);

// capture_savable_snapshot, logged as a save to `path`: the excluded displays, and a warning naming
// the path when there is nothing sound to save (then none).
std::optional<DisplaySnapshot> snapshot_to_save(ServiceState& state, const std::filesystem::path& path);

// The snapshot file; an Error naming the snapshot folder when it could not be written completely.
bool write_display_snapshot(const DisplaySnapshot& snapshot, const std::filesystem::path& path);

// snapshot_to_save, then write_display_snapshot. False, with the old file untouched, when there is
// nothing sound to save; false when the file could not be written completely.
bool save_display_snapshot(ServiceState& state, const std::filesystem::path& path);

}  // namespace display_helper
