/*
 * Builds callables that put back a topology, display modes, a primary display or HDR states, and
 * runs the HDR off-and-on switch. Each guard factory fixes the value to restore when it is called,
 * so it has to be called before the change it is meant to undo. Running the callable hands that
 * value to the matching restore function, which returns the displays it could not put back; these
 * are logged, and the caller gets no result. The HDR switch instead reads the current states
 * itself and reports a refused switch through its return value.
 */
#include "display_settings/manager/settings_guards.h"

#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

namespace velkor::win_utils {

namespace {

constexpr unsigned kLogIndent{2};

}  // namespace

GuardFn topologyGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology, const Sleeper& settle) {
  VELKOR_LOG(Debug, "Got topology in topologyGuardFn:\n" << toJson(topology, kLogIndent));
  // The topology and the sleeper are captured by value because the callable may run long after the
  // arguments are gone; only the device is held by reference.
  return [&device, topology, settle]() {
    if (const auto left{restoreTopology(device, topology, {}, settle)}; !left.empty()) {
      VELKOR_LOG(Error, "failed to revert topology in topologyGuardFn! Used the following topology:\n"
                            << toJson(topology, kLogIndent));
      logNotRestored("topology", left);
    }
  };
}

GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes, const Sleeper& settle) {
  VELKOR_LOG(Debug, "Got modes in modeGuardFn:\n" << toJson(modes, kLogIndent));
  return [&device, modes, settle]() {
    // Temporarily: an undo must not write the Windows display database.
    if (const auto left{restoreModes(device, modes, settle)}; !left.empty()) {
      VELKOR_LOG(Error, "failed to revert display modes in modeGuardFn! Used the following modes:\n"
                            << toJson(modes, kLogIndent));
      logNotRestored("display modes", left);
    }
  };
}

// The modes are read here, while the guard is being built, and not when it runs. Calling this
// after a mode change would capture the changed modes as the ones to put back.
GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology, const Sleeper& settle) {
  return modeGuardFn(device, device.getCurrentDisplayModes(topologyToDeviceIdSet(topology)), settle);
}

GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const std::string& device_id, const Sleeper& settle) {
  return primaryGuardFn(device, device_id, DeviceIdSet{}, settle);
}

GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const std::string& device_id, const DeviceIdSet& layout,
                       const Sleeper& settle) {
  VELKOR_LOG(Debug, "Got primary device in primaryGuardFn:\n" << toJson(device_id, kLogIndent));
  return [&device, device_id, layout, settle]() {
    if (const auto left{restorePrimary(device, device_id, layout, settle)}; !left.empty()) {
      VELKOR_LOG(Error, "failed to revert primary device in primaryGuardFn! Used the following device id:\n"
                            << toJson(device_id, kLogIndent));
      logNotRestored("primary display", left);
    }
  };
}

// Looks up the primary display of the topology now, so a later change of primary does not alter
// what the guard restores.
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology, const Sleeper& settle) {
  return primaryGuardFn(device, findPrimaryDeviceOfTopology(device, topology), settle);
}

GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const HdrStateMap& states, const Sleeper& settle) {
  VELKOR_LOG(Debug, "Got states in hdrStateGuardFn:\n" << toJson(states, kLogIndent));
  return [&device, states, settle]() {
    if (const auto left{restoreHdrStates(device, states, settle)}; !left.empty()) {
      VELKOR_LOG(Error, "failed to revert HDR states in hdrStateGuardFn! Used the following HDR states:\n"
                            << toJson(states, kLogIndent));
      logNotRestored("HDR states", left);
    }
  };
}

// Takes its snapshot of the HDR states at the call, as the mode overload does for modes.
GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology, const Sleeper& settle) {
  return hdrStateGuardFn(device, device.getCurrentHdrStates(topologyToDeviceIdSet(topology)), settle);
}

// For callers that do not act on a refused switch: the result is dropped and the pause is slept in
// full.
void applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay) {
  static_cast<void>(applyHdrBlankWorkaround(device, delay, sleepWholeDelay));
}

// True means that no switch was refused, which includes the cases where nothing was switched: no
// delay, an invalid topology, no states read, or no display with HDR on.
bool applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay,
                             const Sleeper& sleeper) {
  // An absent delay turns the workaround off, while a delay of 0 ms still switches HDR off and on,
  // just without a pause.
  if (!delay) {
    return true;
  }

  const auto topology{device.getCurrentTopology()};
  if (!device.isTopologyValid(topology)) {
    VELKOR_LOG(Error, "Got an invalid topology while trying to blank HDR states!");
    return true;
  }

  const auto states{device.getCurrentHdrStates(topologyToDeviceIdSet(topology))};
  if (states.empty()) {
    VELKOR_LOG(Error, "Failed to get current HDR states! Topology:\n" << toJson(topology, kLogIndent));
    return true;
  }

  DeviceIdSet enabled_ids;
  HdrStateMap inverse_states;
  HdrStateMap original_states;
  // Only displays known to have HDR on take part. With A enabled, B disabled and C without a
  // value, the inverse map is {A: Disabled} and the original map {A: Enabled}, so B and C are
  // never switched.
  for (const auto& [id, state] : states) {
    if (state && *state == HdrState::Enabled) {
      enabled_ids.insert(id);
      inverse_states[id] = HdrState::Disabled;
      original_states[id] = HdrState::Enabled;
    }
  }
  if (enabled_ids.empty()) {
    return true;
  }

  VELKOR_LOG(Info, "Applying HDR state \"blank\" workaround ("
                       << delay->count() << "ms) to devices: " << toJson(enabled_ids, compactJsonIndent));
  if (!device.setHdrStates(inverse_states)) {
    VELKOR_LOG(Error, "Failed to apply inverse HDR states during \"blank\"!");
    // setHdrStates switches back only the displays it can read again: one that dropped off
    // meanwhile comes back switched off. What is not on again is put back.
    if (device.getCurrentHdrStates(enabled_ids) != original_states) {
      // The maps are compared whole, so a display that is missing from the read or has no value
      // counts as not restored, just like one that reads as disabled.
      if (const auto left{restoreHdrStates(device, original_states, sleeper)}; !left.empty()) {
        logNotRestored("HDR states", left);
      }
    }
    return false;
  }
  if (delay->count() > 0) {
    sleeper(*delay);
  }
  if (!device.setHdrStates(original_states)) {
    VELKOR_LOG(Error, "Failed to apply original HDR states during \"blank\"!");
    // Switching back undoes the library's own change: a display that dropped off meanwhile is
    // waited for once, and one that stays off is named.
    if (const auto left{restoreHdrStates(device, original_states, sleeper)}; !left.empty()) {
      logNotRestored("HDR states", left);
    }
    // Stays false even when the restore above succeeded: the caller learns that a switch was
    // refused, not whether HDR is back on.
    return false;
  }
  return true;
}

}  // namespace velkor::win_utils
