// Applies and reverts through the real display device over a simulated machine of two or
// three displays, and checks the machine itself afterwards.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/win_display_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkor {
namespace {

using testing::simDeviceId;
using testing::SimDisplayState;
using testing::SimulatedDisplayMachine;
using Prep = SingleDisplayConfiguration::DevicePreparation;

// Only what the user sees: whether a display is there and active, its mode, position and HDR
// state. Which source drives it may change across a revert, as on Windows.
struct Seen {
  bool available;
  bool active;
  DisplayMode mode;
  Point position;
  HdrState hdr;

  bool operator==(const Seen& other) const {
    return available == other.available && active == other.active && mode == other.mode && position == other.position &&
           hdr == other.hdr;
  }
};

void PrintTo(const Seen& seen, std::ostream* out) {
  *out << (seen.available ? "" : "unplugged ") << (seen.active ? "active " : "inactive ") << seen.mode.resolution.width
       << "x" << seen.mode.resolution.height << "@" << seen.mode.refresh_rate.numerator << "/"
       << seen.mode.refresh_rate.denominator << " at (" << seen.position.x << "," << seen.position.y << ") hdr "
       << static_cast<int>(seen.hdr);
}

class velkor_manager_machine : public ::testing::Test {
 protected:
  void start(std::shared_ptr<SimulatedDisplayMachine> sim) {
    machine = std::move(sim);
    manager = std::make_unique<SettingsManager>(
        std::make_shared<WinDisplayDevice>(machine), audio,
        std::make_unique<PersistentState>(std::make_shared<NoopSettingsPersistence>(), false), WorkaroundSettings{});
    before = seen();
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> result;
    for (std::size_t index = 0; index < machine->displayCount(); ++index) {
      const SimDisplayState& state{machine->display(index)};
      const bool active{state.source_id.has_value()};
      result.push_back(
          {state.available, active, active ? state.mode : DisplayMode{}, active ? state.position : Point{}, state.hdr});
    }
    return result;
  }

  std::shared_ptr<SimulatedDisplayMachine> machine;
  std::shared_ptr<NoopAudioContext> audio{std::make_shared<NoopAudioContext>()};
  std::unique_ptr<SettingsManager> manager;
  std::vector<Seen> before;
};

TEST_F(velkor_manager_machine, OnlyDisplayAndBackFromTheDatabase) {
  start(testing::makeExtendedMachine(3));
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(1);
  config.device_prep = Prep::EnsureOnlyDisplay;
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{1}));
  EXPECT_EQ(machine->display(1).position, (Point{0, 0}));
  EXPECT_TRUE(audio->isCaptured());

  // Only the topology was recorded: the revert takes what the display database holds.
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
  EXPECT_FALSE(audio->isCaptured());
}

TEST_F(velkor_manager_machine, PrimaryModeAndHdrAndBackFromTheRecord) {
  start(testing::makeExtendedMachine(3));
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(2);
  config.device_prep = Prep::EnsurePrimary;
  config.resolution = Resolution{2560, 1440};
  config.refresh_rate = DoubleOrRational{60.0};
  config.hdr_state = HdrState::Enabled;
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);

  const auto& target{machine->display(2)};
  EXPECT_EQ(target.position, (Point{0, 0}));
  EXPECT_EQ(target.mode.resolution, (Resolution{2560, 1440}));
  EXPECT_EQ(target.hdr, HdrState::Enabled);
  EXPECT_EQ(machine->display(0).mode, before[0].mode);

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

TEST_F(velkor_manager_machine, FailedHdrStepLeavesTheMachineAsItWas) {
  start(testing::makeExtendedMachine(2));
  machine->faults(1).hdr_set_fails = true;
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(1);
  config.device_prep = Prep::EnsurePrimary;
  config.resolution = Resolution{1280, 720};
  config.hdr_state = HdrState::Enabled;
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::HdrStatesFailed);
  EXPECT_EQ(seen(), before);
  // Nothing was recorded: a revert has nothing of its own to undo and uses the database.
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

TEST_F(velkor_manager_machine, AddedDisplayIsConfiguredAndRemovedAgain) {
  auto sim{testing::makeExtendedMachine(2)};
  sim->addDisplay(0, testing::simMonitor(2));
  start(sim);
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(2);
  config.device_prep = Prep::EnsureActive;
  config.resolution = Resolution{1280, 720};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(machine->display(2).mode.resolution, (Resolution{1280, 720}));
  EXPECT_FALSE(audio->isCaptured());

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(seen(), before);
}

TEST_F(velkor_manager_machine, ChosenDisplayKeepsItsClonePartner) {
  start(testing::makeClonedMachine(3));
  // No device named: the primary clone pair is chosen, stays together and both get the mode.
  auto config{SingleDisplayConfiguration{}};
  config.device_prep = Prep::EnsureOnlyDisplay;
  config.resolution = Resolution{1280, 720};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  EXPECT_TRUE(audio->isCaptured());
  for (const std::size_t display : {0U, 1U}) {
    EXPECT_EQ(machine->display(display).mode.resolution, (Resolution{1280, 720})) << display;
  }

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
  EXPECT_FALSE(audio->isCaptured());
}

}  // namespace
}  // namespace velkor
