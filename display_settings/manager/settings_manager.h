#pragma once

// velkor::SettingsManager: applies one configuration request in the fixed order topology,
// primary display, display modes, HDR states; undoes a partial apply; records what it changed
// so that it can be reverted.

#include "display_settings/manager/persistent_state.h"
#include "display_settings/manager/settings_manager_interface.h"
#include "display_settings/manager/settings_restore.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/display_types.h"
#include "display_settings/windows/orientation_memory.h"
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

  // In a returned result device_to_configure is part of the target topology, and
  // additional_devices are the displays sharing its desktop there.
  struct TopologyStepResult {
    PersistedDisplayState new_state;
    std::string device_to_configure;
    std::set<std::string> additional_devices;
  };

  // What the Apply found before it changed anything, and what its undo needs beside the topology
  // itself: whether it changed the topology, the displays that change turned on, the displays
  // connected at the start (one that was not, and is on at the undo, came on by itself and is
  // left on; one that came back while the topology was set and is off is named), and the modes and places the active
  // displays had (a topology Windows could not take from its database is laid out afresh, in modes of its choosing).
  // The modes are also the modes the mode step records as the originals and its undo puts back.
  struct TopologyUndo {
    bool read_disagrees{false};  // the topology read at the start is not to be put back
    bool topology_changed{false};
    DeviceIdSet turned_on;
    DeviceIdSet connected_at_start;
    DeviceIdSet back_during_the_change;  // not there at the start, back while the topology was set
    DeviceDisplayModeMap modes;
    DisplayOriginMap positions;
  };

  std::optional<TopologyStepResult> applyTopologyStep(const SingleDisplayConfiguration& config,
                                                      const ActiveTopology& current_topology, bool& release_context,
                                                      bool& system_settings_touched, TopologyUndo& undo);
  bool applyPrimaryDeviceStep(const SingleDisplayConfiguration& config, const std::string& device_to_configure,
                              GuardFn& guard_fn, PersistedDisplayState& new_state, bool& system_settings_touched);
  bool applyDisplayModesStep(const SingleDisplayConfiguration& config, const std::string& device_to_configure,
                             const std::set<std::string>& additional_devices, const DeviceDisplayModeMap& modes_before,
                             GuardFn& guard_fn, PersistedDisplayState& new_state, bool& system_settings_touched);
  bool applyHdrStatesStep(const SingleDisplayConfiguration& config, const std::string& device_to_configure,
                          const std::set<std::string>& additional_devices, GuardFn& guard_fn,
                          PersistedDisplayState& new_state, bool& system_settings_touched);

  // The topology guard's undo: the topology, with any display that came on by itself left on,
  // then the modes and places the displays had; false when a display of it could not be given
  // back.
  bool restoreTopologyBefore(const ActiveTopology& topology, const TopologyUndo& undo);
  // The modes and desktop places the displays had before the Apply, for those active now.
  void restoreModesAndPlacesBefore(const TopologyUndo& undo);

  RevertSettingsResult revertCachedChanges();
  // What both roads of a revert do, after the Windows database restore or without it: the
  // recorded settings put back in one order (those of displays that leave with the initial
  // topology first, then the topology, the primary display, the modes and the HDR states) for
  // the displays present; the code of the first part that could not be put back.
  RevertSettingsResult restoreRecord(const PersistedDisplayState& record);

  std::shared_ptr<WinDisplayDeviceInterface> dd_api_;
  std::shared_ptr<AudioContextInterface> audio_context_api_;
  std::unique_ptr<PersistentState> persistence_state_;
  WorkaroundSettings workarounds_;
  win_utils::Sleeper settle_;
  // What the record's first Apply found, kept beside the record in memory only (its format holds
  // none of it): the desktop places, which Windows rearranges around a display whose size a
  // change alters in a way a revert's change back cannot know; the displays connected, so that a
  // revert tells one that came on by itself from one it is to turn off again; and the modes, for
  // a clone the record holds no mode of but whose partner's mode goes back; and how each display
  // on was turned, for one the Apply turned off that a revert turns on from a fresh path while
  // neither its inactive path nor the display database tells it (the database keeps nothing for
  // a set of connected monitors it has not seen, as after an unplug).
  struct BeforeFirstChange {
    DisplayOriginMap positions;
    DeviceIdSet connected;
    DeviceDisplayModeMap modes;
    std::map<std::string, PathOrientation> orientations;
  };
  std::optional<BeforeFirstChange> before_first_change_;
};

}  // namespace velkor
