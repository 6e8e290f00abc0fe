#pragma once

// A settings manager over strict mocks. The reads answer from a small model of the machine;
// every change has to be expected by the test, and its action updates the model.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/manager/settings_planning.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_audio_context.h"
#include "display_settings/testing/mock_settings_persistence.h"
#include "display_settings/testing/mock_win_display_device.h"
#include "display_settings/types/json.h"
#include "display_settings/windows/topology_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace velkor::manager_test {

using ::testing::_;
using ::testing::AnyNumber;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::StrictMock;
using Bytes = std::vector<std::uint8_t>;
using Prep = SingleDisplayConfiguration::DevicePreparation;

// The rate is a whole number over 1, so a rate of 60 is stored as 60/1.
inline DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
  DisplayMode result;
  result.resolution = Resolution{width, height};
  result.refresh_rate = Rational{rate, 1};
  return result;
}

struct Machine {
  std::vector<std::string> available{"A", "B", "C"};
  ActiveTopology topology{{"A"}, {"B"}};
  std::string primary{"A"};
  DeviceDisplayModeMap modes{{"A", mode(1920, 1080, 60)}, {"B", mode(1280, 1024, 75)}, {"C", mode(800, 600, 60)}};
  HdrStateMap hdr{{"A", HdrState::Disabled}, {"B", std::nullopt}, {"C", HdrState::Enabled}};
  DisplayOriginMap positions{{"A", {0, 0}}, {"B", {1920, 0}}, {"C", {3200, 0}}};

  // Clones count too: with groups {"A"} and {"B", "C"}, C is active.
  bool isActive(const std::string& id) const { return win_utils::topologyToDeviceIdSet(topology).count(id) > 0; }

  // All or nothing, like the device.
  template <typename Map>
  static Map pick(const Map& all, const DeviceIdSet& ids) {
    Map result;
    for (const auto& id : ids) {
      const auto it{all.find(id)};
      // One unknown id empties the whole answer: asking for A and Z returns nothing, not just A.
      if (it == all.end()) {
        return {};
      }
      result.insert(*it);
    }
    return result;
  }
};

// Resolution, refresh rate and HDR state keep their defaults; a test sets those it wants changed.
inline SingleDisplayConfiguration request(const std::string& device_id, Prep prep) {
  SingleDisplayConfiguration config;
  config.device_id = device_id;
  config.device_prep = prep;
  return config;
}

class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() {
    EXPECT_CALL(*device, isApiAccessAvailable()).Times(AnyNumber()).WillRepeatedly(Invoke([this]() {
      return api_available;
    }));
    EXPECT_CALL(*device, enumAvailableDevices(DeviceInfoDetail::Basic))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](DeviceInfoDetail) {
          EnumeratedDeviceList list;
          for (const auto& id : machine.available) {
            EnumeratedDevice listed;
            listed.device_id = id;
            if (machine.isActive(id)) {
              EnumeratedDeviceInfo info;
              info.primary = id == machine.primary;
              info.origin_point = machine.positions[id];
              if (const auto mode{machine.modes.find(id)}; mode != machine.modes.end()) {
                info.resolution = mode->second.resolution;
                info.refresh_rate = mode->second.refresh_rate;
              }
              listed.info = info;
            }
            list.push_back(listed);
          }
          return list;
        }));
    EXPECT_CALL(*device, getCurrentTopology()).Times(AnyNumber()).WillRepeatedly(Invoke([this]() {
      return machine.topology;
    }));
    EXPECT_CALL(*device, isTopologyValid(_)).Times(AnyNumber()).WillRepeatedly(Invoke(&win_utils::checkTopology));
    EXPECT_CALL(*device, isSameTopology(_, _)).Times(AnyNumber()).WillRepeatedly(Invoke(&win_utils::sameTopology));
    EXPECT_CALL(*device, isPrimary(_)).Times(AnyNumber()).WillRepeatedly(Invoke([this](const std::string& id) {
      return machine.isActive(id) && id == machine.primary;
    }));
    EXPECT_CALL(*device, getCurrentDisplayModes(_))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const DeviceIdSet& ids) { return Machine::pick(machine.modes, ids); }));
    EXPECT_CALL(*device, getCurrentHdrStates(_))
        .Times(AnyNumber())
        .WillRepeatedly(Invoke([this](const DeviceIdSet& ids) { return Machine::pick(machine.hdr, ids); }));
    EXPECT_CALL(*audio, isCaptured()).Times(AnyNumber()).WillRepeatedly(Invoke([this]() { return captured; }));
  }

  void build(const std::optional<PersistedDisplayState>& stored = std::nullopt, WorkaroundSettings workarounds = {}) {
    EXPECT_CALL(*store, load()).WillOnce(Return(stored ? bytesOf(*stored) : Bytes{}));
    manager = std::make_unique<SettingsManager>(device, audio, std::make_unique<PersistentState>(store, true),
                                                workarounds, settleRecorder());
    log.clear();
  }

  // The settle before a retry is recorded instead of waited for.
  win_utils::Sleeper settleRecorder() {
    return [this](std::chrono::milliseconds delay) { settles.push_back(delay); };
  }

  // Layout matters as much as content here, because stored bytes are compared with this result as
  // a whole.
  static Bytes bytesOf(const PersistedDisplayState& state) {
    const auto text{toJson(state, 2U)};
    return Bytes(text.begin(), text.end());
  }

  // Actions for the expected changes: they succeed and update the model.
  // With succeed false the change is refused and the model stays as it was.
  auto setsTopology(bool succeed = true) {
    return Invoke([this, succeed](const ActiveTopology& topology) {
      if (succeed) {
        machine.topology = topology;
      }
      return succeed;
    });
  }
  auto setsPrimary(bool succeed = true) {
    return Invoke([this, succeed](const std::string& id) {
      if (succeed) {
        machine.primary = id;
      }
      return succeed;
    });
  }
  auto setsModes(bool succeed = true) {
    return Invoke([this, succeed](const DeviceDisplayModeMap& modes) {
      for (const auto& [id, value] : modes) {
        if (succeed) {
          machine.modes[id] = value;
        }
      }
      return succeed;
    });
  }
  auto setsHdr(bool succeed = true) {
    return Invoke([this, succeed](const HdrStateMap& states) {
      for (const auto& [id, value] : states) {
        if (succeed && value) {
          machine.hdr[id] = value;
        }
      }
      return succeed;
    });
  }
  auto movesDisplays(bool succeed = true) {
    return Invoke([this, succeed](const DisplayOriginMap& origins) {
      for (const auto& [id, origin] : origins) {
        if (succeed) {
          machine.positions[id] = origin;
        }
      }
      return succeed;
    });
  }
  auto captures() {
    return Invoke([this]() {
      captured = true;
      return true;
    });
  }
  auto releases() {
    return Invoke([this]() { captured = false; });
  }

  Machine machine;
  std::vector<std::chrono::milliseconds> settles;
  bool api_available{true};
  bool captured{false};
  std::shared_ptr<StrictMock<testing::MockWinDisplayDevice>> device{
      std::make_shared<StrictMock<testing::MockWinDisplayDevice>>()};
  std::shared_ptr<StrictMock<testing::MockAudioContext>> audio{
      std::make_shared<StrictMock<testing::MockAudioContext>>()};
  std::shared_ptr<StrictMock<testing::MockSettingsPersistence>> store{
      std::make_shared<StrictMock<testing::MockSettingsPersistence>>()};
  testing::LogCapture log;
  // Declared last and so destroyed first, while the mocks, the log and the model are still alive.
  std::unique_ptr<SettingsManager> manager;
};

}  // namespace velkor::manager_test
