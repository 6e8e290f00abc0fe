#pragma once

// A service state over the scene-driven display device of the snapshot tests, extended with a
// scripted settings manager and a platform table that records what the code under test asked of
// Windows. Applying a snapshot or a configuration edits the scene, so reading the state back sees
// what a real desk would show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "display_helper/restore/apply_handler_platform.h"
#include "display_helper/snapshots/snapshot.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper::testing {

class MockSettingsManager : public velkor::SettingsManagerInterface {
 public:
  MOCK_METHOD(velkor::EnumeratedDeviceList, enumAvailableDevices, (), (override));
  MOCK_METHOD(std::string, getDisplayName, (const std::string&), (override));
  MOCK_METHOD(velkor::ApplySettingsResult, applySettings, (const velkor::SingleDisplayConfiguration&), (override));
  MOCK_METHOD(velkor::RevertSettingsResult, revertSettings, (), (override));
  MOCK_METHOD(bool, resetPersistence, (), (override));
};

// Counts of the platform calls, safe to read while worker threads run.
struct PlatformCalls {
  std::atomic<int> create_task{0};
  std::atomic<int> delete_tasks{0};
  std::atomic<int> refresh_shell{0};
  std::atomic<int> pump_starts{0};
  std::atomic<int> pump_stops{0};
  std::atomic<int> validations{0};
  std::atomic<int> recoveries{0};
};

// The text of a snapshot file that a restore could serve, for loops whose attempts are scripted
// and never read it.
inline std::string servable_snapshot_text() {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{a}"}};
  snapshot.modes = {{"{a}", mode(1920, 1080, 60, 1)}};
  snapshot.primary_device = "{a}";
  return snapshot_text(snapshot);
}

class RestoreFixture : public SnapshotFixture {
 protected:
  using Manager = ::testing::NiceMock<MockSettingsManager>;

  RestoreFixture() {
    build_state(true);
    ON_CALL(*display, isSameTopology(::testing::_, ::testing::_))
        .WillByDefault([](velkor::ActiveTopology lhs, velkor::ActiveTopology rhs) {
          for (auto* topology : {&lhs, &rhs}) {
            for (auto& group : *topology) {
              std::sort(group.begin(), group.end());
            }
            std::sort(topology->begin(), topology->end());
          }
          return lhs == rhs;
        });
  }
  // Worker threads of the state use the recorders below: they go first.
  ~RestoreFixture() override { state.reset(); }

  // Rebuilds the state over the same scene; `stack_builds` false gives a failed display stack.
  void build_state(bool stack_builds) {
    state.reset();
    clock = std::make_shared<FakeClock>();
    auto owned_manager = std::make_unique<Manager>();
    manager = owned_manager.get();
    ON_CALL(*manager, applySettings(::testing::_)).WillByDefault(::testing::Return(velkor::ApplySettingsResult::Ok));
    DisplayStackFactory factory;
    if (stack_builds) {
      factory = [device = display, held = std::make_shared<std::unique_ptr<Manager>>(std::move(owned_manager))] {
        DisplayStack stack;
        stack.display_control = device;
        stack.settings_manager = std::move(*held);
        return stack;
      };
    } else {
      spare_manager = std::move(owned_manager);
    }
    state = std::make_unique<ServiceState>(factory, clock);
    state->current_snapshot_path = file("display_session_current.json");
    state->previous_snapshot_path = file("display_session_previous.json");
    state->golden_snapshot_path = file("display_golden_restore.json");
    state->restore_record_path = file("display_restore_owed.json");
    state->running_flag = &running;
  }

  // Applying a snapshot puts its topology, modes, HDR states and primary display into the scene.
  void applies_change_the_scene() {
    using ::testing::_;
    using ::testing::Invoke;
    ON_CALL(*display, setTopology(_)).WillByDefault(Invoke([this](const velkor::ActiveTopology& topology) {
      scene.topology = topology;
      return true;
    }));
    ON_CALL(*display, setDisplayModesTemporarily(_))
        .WillByDefault(Invoke([this](const velkor::DeviceDisplayModeMap& m) {
          for (const auto& [id, value] : m) {
            scene.modes[id] = value;
          }
          return true;
        }));
    ON_CALL(*display, setHdrStates(_)).WillByDefault(Invoke([this](const velkor::HdrStateMap& states) {
      for (const auto& [id, value] : states) {
        scene.hdr[id] = value;
      }
      return true;
    }));
    ON_CALL(*display, setAsPrimary(_)).WillByDefault(Invoke([this](const std::string& id) {
      scene.primaries = {id};
      return true;
    }));
  }

  HelperPlatform recording_platform(bool topology_valid = true) {
    HelperPlatform platform;
    platform.create_restore_task = [this] {
      ++calls.create_task;
      return true;
    };
    platform.delete_restore_tasks = [this] { ++calls.delete_tasks; };
    platform.refresh_shell = [this] { ++calls.refresh_shell; };
    platform.start_event_pump = [this](std::function<void(const char*)> callback) {
      ++calls.pump_starts;
      std::lock_guard lock(pump_mutex);
      pump_callback = std::move(callback);
    };
    platform.stop_event_pump = [this] { ++calls.pump_stops; };
    platform.validate_topology = [this, topology_valid](ServiceState&, const velkor::ActiveTopology&) {
      ++calls.validations;
      return topology_valid;
    };
    platform.recover_display_stack = [this](ServiceState&) { ++calls.recoveries; };
    return platform;
  }

  Manager* manager{nullptr};
  std::unique_ptr<Manager> spare_manager;
  std::atomic<bool> running{true};
  PlatformCalls calls;
  std::mutex pump_mutex;
  std::function<void(const char*)> pump_callback;
};

}  // namespace display_helper::testing
