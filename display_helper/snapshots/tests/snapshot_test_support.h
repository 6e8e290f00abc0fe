#pragma once

// A display helper service state over a GoogleMock display device whose answers come from a small
// scene (devices, topology, modes, HDR states, primary displays) that a test edits, a clock that
// only moves when the code under test sleeps, and the logging tests' scratch folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "display_helper/snapshots/snapshot.h"
#include "display_helper/state/service_state.h"
#include "display_settings/testing/mock_win_display_device.h"
#include "ipc/testing/pipes_test_log.h"
#include "logging/tests/test_support.h"

namespace display_helper::testing {

inline velkor::DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t numerator,
                                std::uint32_t denominator) {
  return velkor::DisplayMode{{width, height}, {numerator, denominator}};
}

// {a} (1920x1080 at 60000/1000, primary, HDR off) beside {b} (3840x2160 at 120/1, HDR on).
inline DisplaySnapshot two_displays() {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{a}"}, {"{b}"}};
  snapshot.modes = {{"{a}", mode(1920, 1080, 60000, 1000)}, {"{b}", mode(3840, 2160, 120, 1)}};
  snapshot.hdr_states = {{"{a}", velkor::HdrState::Disabled}, {"{b}", velkor::HdrState::Enabled}};
  snapshot.primary_device = "{a}";
  return snapshot;
}

// A display as the library enumerates it; `active` gives it a GDI display name.
inline velkor::EnumeratedDevice device(const std::string& id, bool active, const std::string& display_name = {}) {
  velkor::EnumeratedDevice result;
  result.device_id = id;
  if (active) {
    result.display_name = display_name.empty() ? "\\\\.\\DISPLAY-" + id : display_name;
  }
  return result;
}

// An active display with the current settings the library reports for it: here only where its
// desktop stands.
inline velkor::EnumeratedDevice placed(const std::string& id, velkor::Point origin) {
  auto result = device(id, true);
  result.info = velkor::EnumeratedDeviceInfo{};
  result.info->origin_point = origin;
  return result;
}

// The displays of the simulated desk. Mode and HDR reads are all or nothing, like the library's.
struct Scene {
  velkor::EnumeratedDeviceList devices;
  velkor::ActiveTopology topology;
  velkor::DeviceDisplayModeMap modes;
  velkor::HdrStateMap hdr;
  std::set<std::string> primaries;
};

// Moves only when slept on, so the waits run in no time and their timing is exact.
class FakeClock final : public ServiceClock {
 public:
  [[nodiscard]] std::int64_t steady_ms() const override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    now_ += duration.count();
    ++sleeps_;
    if (on_sleep) {
      on_sleep();
    }
  }
  [[nodiscard]] int sleeps() const { return sleeps_.load(); }

  std::function<void()> on_sleep;

 private:
  std::atomic<std::int64_t> now_{1'000'000};
  std::atomic<int> sleeps_{0};
};

class InertSettingsManager final : public velkor::SettingsManagerInterface {
 public:
  velkor::EnumeratedDeviceList enumAvailableDevices() override { return {}; }
  std::string getDisplayName(const std::string&) override { return {}; }
  velkor::ApplySettingsResult applySettings(const velkor::SingleDisplayConfiguration&) override {
    return velkor::ApplySettingsResult::Ok;
  }
  velkor::RevertSettingsResult revertSettings() override { return velkor::RevertSettingsResult::Ok; }
  bool resetPersistence() override { return true; }
};

using logging::testing::read_file;
using logging::testing::TempFolder;
using logging::testing::write_file;

class SnapshotFixture : public ::testing::Test {
 protected:
  using Device = ::testing::NiceMock<velkor::testing::MockWinDisplayDevice>;

  SnapshotFixture() { make_state(true); }

  // A state whose stack is built over the mock, or one whose stack fails to build.
  void make_state(bool stack_builds) {
    state.reset();
    display = std::make_shared<Device>();
    wire_scene();
    clock = std::make_shared<FakeClock>();
    DisplayStackFactory factory;
    if (stack_builds) {
      factory = [device = display] {
        DisplayStack stack;
        stack.display_control = device;
        stack.settings_manager = std::make_unique<InertSettingsManager>();
        return stack;
      };
    }
    state = std::make_unique<ServiceState>(factory, clock);
  }

  // Two extended displays {a} (primary) and {b}, both active, HDR off and on.
  void two_extended_displays() {
    scene.devices = {device("{a}", true), device("{b}", true)};
    scene.topology = {{"{a}"}, {"{b}"}};
    scene.modes = {{"{a}", mode(1920, 1080, 60000, 1000)}, {"{b}", mode(3840, 2160, 120, 1)}};
    scene.hdr = {{"{a}", velkor::HdrState::Disabled}, {"{b}", velkor::HdrState::Enabled}};
    scene.primaries = {"{a}"};
  }

  [[nodiscard]] std::filesystem::path file(const std::string& name) const { return folder.path() / name; }

  Scene scene;
  std::shared_ptr<Device> display;
  std::shared_ptr<FakeClock> clock;
  std::unique_ptr<ServiceState> state;
  TempFolder folder;
  platf::dxgi::testing::LogCapture log;

 private:
  void wire_scene() {
    using ::testing::_;
    using ::testing::Invoke;
    ON_CALL(*display, enumAvailableDevices(_)).WillByDefault(Invoke([this](auto) { return scene.devices; }));
    ON_CALL(*display, getCurrentTopology()).WillByDefault(Invoke([this] { return scene.topology; }));
    ON_CALL(*display, isTopologyValid(_)).WillByDefault(Invoke([](const velkor::ActiveTopology& topology) {
      std::set<std::string> seen;
      for (const auto& group : topology) {
        if (group.empty() || group.size() > 2) {
          return false;
        }
        for (const auto& id : group) {
          if (!seen.insert(id).second) {
            return false;
          }
        }
      }
      return !topology.empty();
    }));
    ON_CALL(*display, getCurrentDisplayModes(_)).WillByDefault(Invoke([this](const velkor::DeviceIdSet& ids) {
      velkor::DeviceDisplayModeMap result;
      for (const auto& id : ids) {
        const auto found = scene.modes.find(id);
        if (found == scene.modes.end()) {
          return velkor::DeviceDisplayModeMap{};
        }
        result.insert(*found);
      }
      return result;
    }));
    ON_CALL(*display, getCurrentHdrStates(_)).WillByDefault(Invoke([this](const velkor::DeviceIdSet& ids) {
      velkor::HdrStateMap result;
      for (const auto& id : ids) {
        const auto found = scene.hdr.find(id);
        if (found == scene.hdr.end()) {
          return velkor::HdrStateMap{};
        }
        result.insert(*found);
      }
      return result;
    }));
    ON_CALL(*display, isPrimary(_)).WillByDefault(Invoke([this](const std::string& id) {
      return scene.primaries.contains(id);
    }));
  }
};

}  // namespace display_helper::testing
