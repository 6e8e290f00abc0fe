/*
 * Builds callables that put back a topology, display modes, the primary device or HDR states, and
 * switches HDR off and on again for the blank workaround. The overloads that take a topology look
 * up the current values themselves and pass them to the overload that stores them. A failed undo
 * is logged and goes no further, because the callables return nothing to whoever runs them.
 */
#include "display_settings/manager/settings_guards.h"

#include "display_settings/manager/settings_planning.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"

#include <thread>

namespace velkor::win_utils {

namespace {

constexpr unsigned kLogIndent{2};

}  // namespace

GuardFn topologyGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology) {
  VELKOR_LOG(Debug, "Got topology in topologyGuardFn:\n" << toJson(topology, kLogIndent));
  return [&device, topology]() {
    if (!device.setTopology(topology)) {
      VELKOR_LOG(Error, "failed to revert topology in topologyGuardFn! Used the following topology:\n"
                            << toJson(topology, kLogIndent));
    }
  };
}

GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const DeviceDisplayModeMap& modes) {
  VELKOR_LOG(Debug, "Got modes in modeGuardFn:\n" << toJson(modes, kLogIndent));
  return [&device, modes]() {
    // Temporarily: an undo must not write the Windows display database.
    if (!device.setDisplayModesTemporarily(modes)) {
      VELKOR_LOG(Error, "failed to revert display modes in modeGuardFn! Used the following modes:\n"
                            << toJson(modes, kLogIndent));
    }
  };
}

// The modes are read now, not when the callable runs, so this must be called before the modes
// change; called afterwards it would store the new modes and undo nothing.
GuardFn modeGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology) {
  return modeGuardFn(device, device.getCurrentDisplayModes(topologyToDeviceIdSet(topology)));
}

GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const std::string& device_id) {
  VELKOR_LOG(Debug, "Got primary device in primaryGuardFn:\n" << toJson(device_id, kLogIndent));
  return [&device, device_id]() {
    if (!device.setAsPrimary(device_id)) {
      VELKOR_LOG(Error, "failed to revert primary device in primaryGuardFn! Used the following device id:\n"
                            << toJson(device_id, kLogIndent));
    }
  };
}

// The primary device is looked up at once: if A is primary now and B is made primary later, the
// callable puts A back.
GuardFn primaryGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology) {
  return primaryGuardFn(device, findPrimaryDeviceOfTopology(device, topology));
}

GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const HdrStateMap& states) {
  VELKOR_LOG(Debug, "Got states in hdrStateGuardFn:\n" << toJson(states, kLogIndent));
  return [&device, states]() {
    if (!device.setHdrStates(states)) {
      VELKOR_LOG(Error, "failed to revert HDR states in hdrStateGuardFn! Used the following HDR states:\n"
                            << toJson(states, kLogIndent));
    }
  };
}

GuardFn hdrStateGuardFn(WinDisplayDeviceInterface& device, const ActiveTopology& topology) {
  return hdrStateGuardFn(device, device.getCurrentHdrStates(topologyToDeviceIdSet(topology)));
}

void sleepWholeDelay(std::chrono::milliseconds delay) {
  // sleep_for resumes after signal interruptions until the whole duration has passed.
  std::this_thread::sleep_for(delay);
}

void applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay) {
  applyHdrBlankWorkaround(device, delay, sleepWholeDelay);
}

void applyHdrBlankWorkaround(WinDisplayDeviceInterface& device, const std::optional<std::chrono::milliseconds>& delay,
                             const Sleeper& sleeper) {
  // An absent delay switches the workaround off; a delay of zero does not, it only drops the
  // pause.
  if (!delay) {
    return;
  }

  // Topology and states are read afresh, because the settings manager runs this at the very end of
  // an apply, when a failed one may already have been reverted.
  const auto topology{device.getCurrentTopology()};
  if (!device.isTopologyValid(topology)) {
    VELKOR_LOG(Error, "Got an invalid topology while trying to blank HDR states!");
    return;
  }

  const auto states{device.getCurrentHdrStates(topologyToDeviceIdSet(topology))};
  if (states.empty()) {
    VELKOR_LOG(Error, "Failed to get current HDR states! Topology:\n" << toJson(topology, kLogIndent));
    return;
  }

  DeviceIdSet enabled_ids;
  HdrStateMap inverse_states;
  HdrStateMap original_states;
  for (const auto& [id, state] : states) {
    // A device whose state is unknown or disabled is left out of both maps and so is not touched.
    // With A enabled, B disabled and C without a value, the inverse map is A disabled and the
    // original map is A enabled.
    if (state && *state == HdrState::Enabled) {
      enabled_ids.insert(id);
      inverse_states[id] = HdrState::Disabled;
      original_states[id] = HdrState::Enabled;
    }
  }
  if (enabled_ids.empty()) {
    return;
  }

  VELKOR_LOG(Info, "Applying HDR state \"blank\" workaround ("
                       << delay->count() << "ms) to devices: " << toJson(enabled_ids, compactJsonIndent));
  if (!device.setHdrStates(inverse_states)) {
    VELKOR_LOG(Error, "Failed to apply inverse HDR states during \"blank\"!");
    return;
  }
  // With a delay of zero or less the two switches follow each other directly.
  if (delay->count() > 0) {
    sleeper(*delay);
  }
  // Uses the states noted before the switch-off; reading them again here would report the devices
  // as disabled.
  if (!device.setHdrStates(original_states)) {
    VELKOR_LOG(Error, "Failed to apply original HDR states during \"blank\"!");
  }
}

}  // namespace velkor::win_utils
