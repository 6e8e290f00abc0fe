/*
 * Simulates a set of displays in memory and builds the helper's display stack on top of it. The
 * settings manager and the stack's display_control share one desk, so a change made through either
 * is seen by both. A setter checks its whole request before storing anything, and the getters
 * answer from the stored state. The clock advances by the duration of each sleep, so waits finish
 * at once while time still passes for the code that measures it.
 */
#pragma once

// The display stack the display helper's fuzz targets run over: the real settings manager on a
// small desk of displays that keeps what it is told, refusing what Windows refuses (unknown or
// inactive displays, a display twice in a topology, more than two clones, a mode without size
// or rate), and a clock that moves only when slept on.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "display_helper/state/service_state.h"
#include "display_settings/manager/persistent_state.h"
#include "display_settings/manager/settings_manager.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/logger.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/win_display_device_interface.h"

namespace display_helper::fuzzing {

// mutex_ guards topology_, modes_, hdr_ and primary_. It is not recursive, so a method that holds
// it may call only helpers that do not lock, such as active; calling another locking method from
// there would deadlock.
class FakeDesk final : public velkor::WinDisplayDeviceInterface {
 public:
  // Every display starts extended, side by side, the first one primary.
  explicit FakeDesk(std::vector<std::string> ids) : ids_(std::move(ids)) {
    for (const auto& id : ids_) {
      topology_.push_back({id});
      modes_[id] = velkor::DisplayMode{{1920, 1080}, {60, 1}};
      hdr_[id] = velkor::HdrState::Disabled;
    }
    // With no ids the topology and the primary stay empty, and no topology can be set later, since
    // each id must be one of ids_.
    if (!ids_.empty()) {
      primary_ = ids_.front();
    }
  }

  [[nodiscard]] bool isApiAccessAvailable() const override { return true; }

  // Lists inactive displays too, with an empty display_name and no info; a caller tells active
  // from inactive by that.
  [[nodiscard]] velkor::EnumeratedDeviceList enumAvailableDevices(velkor::DeviceInfoDetail) const override {
    std::lock_guard lock(mutex_);
    velkor::EnumeratedDeviceList devices;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      velkor::EnumeratedDevice device;
      device.device_id = ids_[i];
      device.monitor_device_path = "\\\\?\\DISPLAY#FAKE#" + std::to_string(i);
      device.friendly_name = "Fake " + std::to_string(i);
      if (active(ids_[i])) {
        device.display_name = display_name_of(i);
        velkor::EnumeratedDeviceInfo info;
        info.resolution = modes_.at(ids_[i]).resolution;
        info.resolution_scale = 1.0;
        info.refresh_rate = modes_.at(ids_[i]).refresh_rate;
        info.primary = primary_ == ids_[i];
        info.hdr_state = hdr_.at(ids_[i]);
        device.info = info;
      }
      devices.push_back(std::move(device));
    }
    return devices;
  }

  [[nodiscard]] std::string getDisplayName(const std::string& device_id) const override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      if (ids_[i] == device_id && active(device_id)) {
        return display_name_of(i);
      }
    }
    // Unknown and inactive displays both get an empty name.
    return {};
  }

  [[nodiscard]] velkor::ActiveTopology getCurrentTopology() const override {
    std::lock_guard lock(mutex_);
    return topology_;
  }

  // Takes no lock: it reads only its argument and ids_, which is const. setTopology relies on this
  // and calls it before locking.
  [[nodiscard]] bool isTopologyValid(const velkor::ActiveTopology& topology) const override {
    std::set<std::string> seen;
    for (const auto& group : topology) {
      if (group.empty() || group.size() > 2) {
        return false;
      }
      for (const auto& id : group) {
        // One set serves all groups, so {a},{a} is refused just like {a,a}: the second insert of
        // "a" reports false.
        if (std::find(ids_.begin(), ids_.end(), id) == ids_.end() || !seen.insert(id).second) {
          return false;
        }
      }
    }
    return !topology.empty();
  }

  // Order counts neither between groups nor inside one: {b,a},{c} and {c},{a,b} both sort to
  // {a,b},{c}.
  [[nodiscard]] bool isSameTopology(const velkor::ActiveTopology& lhs,
                                    const velkor::ActiveTopology& rhs) const override {
    return sorted(lhs) == sorted(rhs);
  }

  [[nodiscard]] bool setTopology(const velkor::ActiveTopology& topology) override {
    if (!isTopologyValid(topology)) {
      return false;
    }
    std::lock_guard lock(mutex_);
    // Modes and HDR states are left alone, so a display that is switched off and later on again
    // returns with the values it had.
    topology_ = topology;
    // When the primary is no longer active, the first display of the first group takes over. Both
    // front() calls have an element, because isTopologyValid refuses an empty topology and an
    // empty group.
    if (!active(primary_)) {
      primary_ = topology_.front().front();
    }
    return true;
  }

  [[nodiscard]] velkor::DeviceDisplayModeMap getCurrentDisplayModes(const velkor::DeviceIdSet& ids) const override {
    std::lock_guard lock(mutex_);
    velkor::DeviceDisplayModeMap result;
    for (const auto& id : ids) {
      // One inactive or unknown id empties the whole answer, so a caller never gets a partial map.
      // An empty request gives the same empty map.
      if (!active(id)) {
        return {};
      }
      result[id] = modes_.at(id);
    }
    return result;
  }

  // All three ways of setting modes store them alike; a temporary mode is not undone by the desk
  // itself.
  [[nodiscard]] bool setDisplayModes(const velkor::DeviceDisplayModeMap& modes) override { return set_modes(modes); }
  [[nodiscard]] bool setDisplayModesTemporarily(const velkor::DeviceDisplayModeMap& modes) override {
    return set_modes(modes);
  }
  [[nodiscard]] bool setDisplayModesDirect(const velkor::DeviceDisplayModeMap& modes) override {
    return set_modes(modes);
  }
  [[nodiscard]] bool restoreFromWindowsDatabase() override { return true; }

  // No position is kept: the answer tells only whether the display is active, and the desk's other
  // state does not change.
  [[nodiscard]] bool moveDisplayToOrigin(const std::string& device_id, const velkor::Point&) override {
    std::lock_guard lock(mutex_);
    return active(device_id);
  }

  [[nodiscard]] bool moveDisplaysToOrigins(const velkor::DisplayOriginMap& origins) override {
    std::lock_guard lock(mutex_);
    // An empty map counts as success, since all_of holds over no entries.
    return std::all_of(origins.begin(), origins.end(), [this](const auto& entry) { return active(entry.first); });
  }

  [[nodiscard]] bool isPrimary(const std::string& device_id) const override {
    std::lock_guard lock(mutex_);
    return primary_ == device_id && active(device_id);
  }

  [[nodiscard]] bool setAsPrimary(const std::string& device_id) override {
    std::lock_guard lock(mutex_);
    // Refusing inactive displays here, together with the handover in setTopology, keeps primary_
    // on an active display whenever the topology is not empty.
    if (!active(device_id)) {
      return false;
    }
    primary_ = device_id;
    return true;
  }

  [[nodiscard]] velkor::HdrStateMap getCurrentHdrStates(const velkor::DeviceIdSet& ids) const override {
    std::lock_guard lock(mutex_);
    velkor::HdrStateMap result;
    for (const auto& id : ids) {
      if (!active(id)) {
        return {};
      }
      result[id] = hdr_.at(id);
    }
    return result;
  }

  [[nodiscard]] bool setHdrStates(const velkor::HdrStateMap& states) override {
    std::lock_guard lock(mutex_);
    // Checked in full before the first write, so one inactive display refuses the request and
    // leaves every state as it was.
    for (const auto& entry : states) {
      if (!active(entry.first)) {
        return false;
      }
    }
    for (const auto& entry : states) {
      // An entry without a value is accepted but keeps the stored state: {a: none, b: Enabled}
      // changes only b.
      if (entry.second) {
        hdr_[entry.first] = entry.second;
      }
    }
    return true;
  }

 private:
  // Takes its argument by value, so the sorting never reaches the caller's topology. The groups
  // are sorted inside first, because their order among each other depends on their contents.
  static velkor::ActiveTopology sorted(velkor::ActiveTopology topology) {
    for (auto& group : topology) {
      std::sort(group.begin(), group.end());
    }
    std::sort(topology.begin(), topology.end());
    return topology;
  }
  // Display names count from 1 while ids_ counts from 0: index 0 becomes DISPLAY1. The number
  // follows the position in ids_, so it stays the same across topology changes.
  static std::string display_name_of(std::size_t index) { return "\\\\.\\DISPLAY" + std::to_string(index + 1); }

  // Callers hold mutex_.
  [[nodiscard]] bool active(const std::string& id) const {
    return std::any_of(topology_.begin(), topology_.end(),
                       [&](const auto& group) { return std::find(group.begin(), group.end(), id) != group.end(); });
  }

  bool set_modes(const velkor::DeviceDisplayModeMap& modes) {
    std::lock_guard lock(mutex_);
    // The first pass refuses, the second stores: a zero width, height, numerator or denominator in
    // any entry leaves all the modes unchanged. A zero denominator would also make the rate a
    // division by zero.
    for (const auto& entry : modes) {
      const auto& mode = entry.second;
      if (!active(entry.first) || mode.resolution.width == 0 || mode.resolution.height == 0 ||
          mode.refresh_rate.numerator == 0 || mode.refresh_rate.denominator == 0) {
        return false;
      }
    }
    for (const auto& entry : modes) {
      modes_[entry.first] = entry.second;
    }
    return true;
  }

  const std::vector<std::string> ids_;
  mutable std::mutex mutex_;
  velkor::ActiveTopology topology_;
  // Holds an entry for every id in ids_, active or not. As only known ids can become active, the
  // at() lookups that follow an active() test find theirs; hdr_ keeps the same rule.
  std::map<std::string, velkor::DisplayMode> modes_;
  std::map<std::string, std::optional<velkor::HdrState>> hdr_;
  std::string primary_;
};

// Moves only when slept on, so every wait of the helper takes no real time.
class FuzzClock final : public ServiceClock {
 public:
  [[nodiscard]] std::int64_t steady_ms() const override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override { now_ += duration.count(); }

 private:
  // Atomic, so one thread may sleep while another reads the time. From this start, a sleep of 250
  // ms makes steady_ms return 1000250.
  std::atomic<std::int64_t> now_{1'000'000};
};

// The stack the program builds, over the desk instead of Windows.
inline DisplayStackFactory fake_desk_stack(std::shared_ptr<FakeDesk> desk) {
  // The closure holds a share of the desk, keeping it alive as long as the factory. Each call
  // makes a new settings manager over that same desk, so display state carries over from one stack
  // to the next.
  return [desk] {
    DisplayStack stack;
    stack.display_control = desk;
    stack.settings_manager = std::make_unique<velkor::SettingsManager>(
        desk, std::make_shared<velkor::NoopAudioContext>(),
        std::make_unique<velkor::PersistentState>(std::make_shared<velkor::NoopSettingsPersistence>(), false),
        velkor::WorkaroundSettings{});
    return stack;
  };
}

// The library logs to the console unless told otherwise; a fuzz run keeps it quiet.
inline void silence_library_log() {
  // Takes the place of the library's own output and drops each message. The logger is reached
  // through one global accessor, so this affects the whole process.
  velkor::Logger::get().setCustomCallback([](velkor::Logger::LogLevel, std::string) {});
}

}  // namespace display_helper::fuzzing
