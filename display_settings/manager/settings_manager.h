#pragma once

// velkor::SettingsManager: applies one configuration request in the fixed order topology,
// primary display, display modes, HDR states; undoes a partial apply; records what it changed
// so that it can be reverted.

#include "display_settings/manager/persistent_state.h"
#include "display_settings/manager/settings_manager_interface.h"
#include "display_settings/manager/settings_restore.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velkor {

class SettingsManager : public SettingsManagerInterface {
 public:
  // Throws std::logic_error for a null display device or persistent state; a null audio context
  // is replaced by a no-op one. The sleeper gives the short settle before an undo or a revert
  // tries a display once more (win_utils::kRestoreSettleDelay).
  SettingsManager(std::shared_ptr<WinDisplayDeviceInterface> display_device,
                  std::shared_ptr<AudioContextInterface> audio_context,
                  std::unique_ptr<PersistentState> persistent_state, WorkaroundSettings workarounds,
                  win_utils::Sleeper settle = win_utils::sleepWholeDelay);
  ~SettingsManager() override = default;

  SettingsManager(const SettingsManager&) = delete;
  SettingsManager& operator=(const SettingsManager&) = delete;

  EnumeratedDeviceList enumAvailableDevices() override;
  std::string getDisplayName(const std::string& device_id) override;
  ApplySettingsResult applySettings(const SingleDisplayConfiguration& config) override;
  RevertSettingsResult revertSettings() override;
  bool resetPersistence() override;

 private:
  using GuardFn = std::function<void()>;

  struct TopologyStepResult {
    PersistedDisplayState new_state;
    std::string device_to_configure;
    std::set<std::string> additional_devices;
  };

  // What the undo of the topology needs beside the topology itself: the displays a topology
  // change turned on, and the modes and places the active displays had before (a topology
  // Windows could not take from its database is laid out afresh, in modes of its choosing).
  struct TopologyUndo {
    bool read_disagrees{false};  // the topology read at the start is not to be put back
    DeviceIdSet turned_on;
    DeviceDisplayModeMap modes;
    std::map<std::string, Point> positions;
  };

  std::optional<TopologyStepResult> applyTopologyStep(const SingleDisplayConfiguration& config,
                                                      const ActiveTopology& current_topology, bool& release_context,
                                                      bool& system_settings_touched, TopologyUndo& undo);
  bool applyPrimaryDeviceStep(const SingleDisplayConfiguration& config, const std::string& device_to_configure,
                              GuardFn& guard_fn, PersistedDisplayState& new_state, bool& system_settings_touched);
  bool applyDisplayModesStep(const SingleDisplayConfiguration& config, const std::string& device_to_configure,
                             const std::set<std::string>& additional_devices, GuardFn& guard_fn,
                             PersistedDisplayState& new_state, bool& system_settings_touched);
  bool applyHdrStatesStep(const SingleDisplayConfiguration& config, const std::string& device_to_configure,
                          const std::set<std::string>& additional_devices, GuardFn& guard_fn,
                          PersistedDisplayState& new_state, bool& system_settings_touched);

  // The topology guard's undo: the topology, then the modes and places the displays had; false
  // when a display of it could not be given back.
  bool restoreTopologyBefore(const ActiveTopology& topology, const TopologyUndo& undo);

  RevertSettingsResult revertCachedChanges(const ActiveTopology& current_topology);
  RevertSettingsResult restoreRecordOverDatabase(const PersistedDisplayState& record);

  std::shared_ptr<WinDisplayDeviceInterface> dd_api_;
  std::shared_ptr<AudioContextInterface> audio_context_api_;
  std::unique_ptr<PersistentState> persistence_state_;
  WorkaroundSettings workarounds_;
  win_utils::Sleeper settle_;
};

}  // namespace velkor
