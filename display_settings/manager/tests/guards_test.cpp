/*
 * Checks the guard callables, which put a topology, modes, HDR states or the primary display back
 * when run, and the HDR blank workaround, which switches HDR off and on again around a pause.
 * Mode, HDR and primary guards can also be built from a topology; they then read the value from
 * the device at once and keep it for later. StrictMock turns an unexpected device call into a
 * failure, so the tests also prove which calls are not made. Failures are looked for in the
 * captured log.
 */
#include "display_settings/manager/settings_guards.h"

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_win_display_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace velkor {
namespace {

using ::testing::_;
using ::testing::InSequence;
using testing::LogCapture;
using testing::MockWinDisplayDevice;
using ::testing::Return;
using ::testing::StrictMock;
using namespace std::chrono_literals;

DisplayMode mode(std::uint32_t width, std::uint32_t height) {
  DisplayMode result;
  result.resolution = Resolution{width, height};
  result.refresh_rate = Rational{60, 1};
  return result;
}

TEST(velkor_manager_guards, EachCallableRestoresItsOwnValueEveryTimeItRuns) {
  StrictMock<MockWinDisplayDevice> device;
  const ActiveTopology topology{{"A"}, {"B"}};
  const DeviceDisplayModeMap modes{{"A", mode(800, 600)}};
  const HdrStateMap states{{"A", HdrState::Enabled}, {"B", std::nullopt}};

  auto topology_fn{win_utils::topologyGuardFn(device, topology)};
  auto modes_fn{win_utils::modeGuardFn(device, modes)};
  auto primary_fn{win_utils::primaryGuardFn(device, std::string{"B"})};
  auto hdr_fn{win_utils::hdrStateGuardFn(device, states)};

  // Building changed nothing; each invocation applies again. Modes go back without touching
  // the Windows display database.
  EXPECT_CALL(device, setTopology(topology)).Times(2).WillRepeatedly(Return(true));
  EXPECT_CALL(device, setDisplayModesTemporarily(modes)).Times(2).WillRepeatedly(Return(true));
  EXPECT_CALL(device, setAsPrimary("B")).Times(2).WillRepeatedly(Return(true));
  EXPECT_CALL(device, setHdrStates(states)).Times(2).WillRepeatedly(Return(true));
  for (int round = 0; round < 2; ++round) {
    topology_fn();
    modes_fn();
    primary_fn();
    hdr_fn();
  }
}

TEST(velkor_manager_guards, FailedRestoreIsLoggedWithTheValue) {
  StrictMock<MockWinDisplayDevice> device;
  LogCapture log;
  // With isPrimary false for each device the guard finds no primary display. Running it still
  // calls setAsPrimary, and the failure is logged with the id it used.
  EXPECT_CALL(device, isPrimary(_)).WillRepeatedly(Return(false));
  auto primary_fn{win_utils::primaryGuardFn(device, ActiveTopology{{"A"}})};
  EXPECT_CALL(device, setAsPrimary("")).WillOnce(Return(false));
  primary_fn();
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error,
                           "failed to revert primary device in primaryGuardFn! Used the following device id:\n\"\""));

  EXPECT_CALL(device, setTopology(_)).WillOnce(Return(false));
  win_utils::topologyGuardFn(device, {{"A"}})();
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error,
                           "failed to revert topology in topologyGuardFn! Used the following topology:\n"
                           "[\n  [\n    \"A\"\n  ]\n]"));
}

TEST(velkor_manager_guards, TopologyFormsReadTheValueFirst) {
  StrictMock<MockWinDisplayDevice> device;
  const ActiveTopology topology{{"B"}, {"A"}};
  const DeviceDisplayModeMap modes{{"A", mode(800, 600)}, {"B", mode(640, 480)}};
  const HdrStateMap states{{"A", HdrState::Disabled}, {"B", HdrState::Enabled}};

  EXPECT_CALL(device, getCurrentDisplayModes(DeviceIdSet{"A", "B"})).WillOnce(Return(modes));
  auto modes_fn{win_utils::modeGuardFn(device, topology)};
  EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A", "B"})).WillOnce(Return(states));
  auto hdr_fn{win_utils::hdrStateGuardFn(device, topology)};
  // A is asked first although the topology lists B first, and the search ends at the first hit:
  // asking for B as well would be an unexpected call.
  EXPECT_CALL(device, isPrimary("A")).WillOnce(Return(true));
  auto primary_fn{win_utils::primaryGuardFn(device, topology)};

  // The callables must hand back exactly what was read while building; a second read would exceed
  // WillOnce and fail.
  EXPECT_CALL(device, setDisplayModesTemporarily(modes)).WillOnce(Return(true));
  EXPECT_CALL(device, setHdrStates(states)).WillOnce(Return(true));
  EXPECT_CALL(device, setAsPrimary("A")).WillOnce(Return(true));
  modes_fn();
  hdr_fn();
  primary_fn();
}

// Records the pauses instead of sleeping.
struct SleepLog {
  std::vector<std::chrono::milliseconds> pauses;
  // The lambda keeps a pointer to this SleepLog, so the log must outlive the sleeper and stay at
  // the same address.
  win_utils::Sleeper sleeper() {
    return [this](std::chrono::milliseconds delay) { pauses.push_back(delay); };
  }
};

class velkor_manager_hdr_blank : public ::testing::Test {
 protected:
  // Allows one full read: the topology, its validity check and the HDR states of its three
  // displays. A test that runs the workaround again needs fresh expectations; the order among the
  // three calls is not checked.
  void expectTopologyAndStates(const HdrStateMap& states) {
    EXPECT_CALL(device, getCurrentTopology()).WillOnce(Return(topology));
    EXPECT_CALL(device, isTopologyValid(topology)).WillOnce(Return(true));
    EXPECT_CALL(device, getCurrentHdrStates(DeviceIdSet{"A", "B", "C"})).WillOnce(Return(states));
  }

  const ActiveTopology topology{{"A"}, {"B"}, {"C"}};
  StrictMock<MockWinDisplayDevice> device;
  SleepLog sleeps;
  LogCapture log;
};

TEST_F(velkor_manager_hdr_blank, WithoutDelayNothingIsRead) {
  // No expectations are set on the device, so even reading the topology would fail the test.
  win_utils::applyHdrBlankWorkaround(device, std::nullopt, sleeps.sleeper());
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(velkor_manager_hdr_blank, OnlyEnabledDisplaysBlinkAroundThePause) {
  expectTopologyAndStates({{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", std::nullopt}});
  {
    InSequence order;
    // The maps hold A alone: B is already off and C has no HDR state, so neither is written, not
    // even with its old value. The sequence demands off before on.
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Disabled}})).WillOnce(Return(true));
    EXPECT_CALL(device, setHdrStates(HdrStateMap{{"A", HdrState::Enabled}})).WillOnce(Return(true));
  }
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_EQ(sleeps.pauses, std::vector<std::chrono::milliseconds>{500ms});
  EXPECT_TRUE(
      log.contains(Logger::LogLevel::Info, "Applying HDR state \"blank\" workaround (500ms) to devices: [\"A\"]"));
}

TEST_F(velkor_manager_hdr_blank, ZeroDelayGivesNoPause) {
  expectTopologyAndStates({{"A", HdrState::Enabled}, {"B", HdrState::Enabled}, {"C", HdrState::Disabled}});
  // Zero differs from no delay: HDR still goes off and on, hence two calls, but the sleeper is not
  // called at all, not even with 0ms.
  EXPECT_CALL(device, setHdrStates(_)).Times(2).WillRepeatedly(Return(true));
  win_utils::applyHdrBlankWorkaround(device, 0ms, sleeps.sleeper());
  EXPECT_TRUE(sleeps.pauses.empty());
}

TEST_F(velkor_manager_hdr_blank, FailedSwitchOffStopsBeforeThePause) {
  expectTopologyAndStates({{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", std::nullopt}});
  // WillOnce allows a single call, so no switch back on is tried after the failure. The empty
  // pause list also shows that the pause comes after the switch-off, not before it.
  EXPECT_CALL(device, setHdrStates(_)).WillOnce(Return(false));
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to apply inverse HDR states during \"blank\"!"));
}

TEST_F(velkor_manager_hdr_blank, FailedSwitchBackOnIsLogged) {
  expectTopologyAndStates({{"A", HdrState::Enabled}, {"B", HdrState::Disabled}, {"C", std::nullopt}});
  EXPECT_CALL(device, setHdrStates(_)).WillOnce(Return(true)).WillOnce(Return(false));
  win_utils::applyHdrBlankWorkaround(device, 1ms, sleeps.sleeper());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Failed to apply original HDR states during \"blank\"!"));
}

TEST_F(velkor_manager_hdr_blank, NoHdrDisplayAppliesNothingAndStaysQuiet) {
  // Without an enabled display there is nothing to blink: a setHdrStates call would be unexpected,
  // and no line of Verbose or higher may be logged.
  expectTopologyAndStates({{"A", HdrState::Disabled}, {"B", std::nullopt}, {"C", HdrState::Disabled}});
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_TRUE(sleeps.pauses.empty());
  EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Verbose), 0U);
}

TEST_F(velkor_manager_hdr_blank, InvalidTopologyOrNoStatesEndsWithAnError) {
  EXPECT_CALL(device, getCurrentTopology()).WillOnce(Return(ActiveTopology{}));
  EXPECT_CALL(device, isTopologyValid(ActiveTopology{})).WillOnce(Return(false));
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Got an invalid topology while trying to blank HDR states!"));

  // An empty map counts as a failed read and is logged, unlike the map of the previous test, whose
  // entries are present but not enabled.
  expectTopologyAndStates({});
  win_utils::applyHdrBlankWorkaround(device, 500ms, sleeps.sleeper());
  EXPECT_TRUE(log.contains(Logger::LogLevel::Error,
                           "Failed to get current HDR states! Topology:\n"
                           "[\n  [\n    \"A\"\n  ],\n  [\n    \"B\"\n  ],\n  [\n    \"C\"\n  ]\n]"));
}

}  // namespace
}  // namespace velkor
