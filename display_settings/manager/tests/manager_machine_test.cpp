// Applies and reverts through the real display device over a simulated machine of two or
// three displays, and checks the machine itself afterwards.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/testing/counting_api_layer.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/testing/simulated_view.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/json.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/win_display_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace velkor {
namespace {

using testing::SeenDisplay;
using testing::simDeviceId;
using testing::SimulatedDisplayMachine;
using Prep = SingleDisplayConfiguration::DevicePreparation;

class velkor_manager_machine : public ::testing::Test {
 protected:
  void start(std::shared_ptr<SimulatedDisplayMachine> sim) {
    machine = std::move(sim);
    manager = std::make_unique<SettingsManager>(
        std::make_shared<WinDisplayDevice>(machine), audio,
        std::make_unique<PersistentState>(std::make_shared<NoopSettingsPersistence>(), false), WorkaroundSettings{},
        [](std::chrono::milliseconds) {});
    before = seen();
  }

  std::vector<SeenDisplay> seen() const { return testing::seenDisplays(*machine); }

  std::shared_ptr<SimulatedDisplayMachine> machine;
  std::shared_ptr<NoopAudioContext> audio{std::make_shared<NoopAudioContext>()};
  std::unique_ptr<SettingsManager> manager;
  std::vector<SeenDisplay> before;
};

// Display 1 is left alone out of three. The audio context is captured while the other two are
// gone, and the revert that brings them back releases it.
TEST_F(velkor_manager_machine, OnlyDisplayAndBackFromTheDatabase) {
  start(testing::makeExtendedMachine(3));
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(1);
  config.device_prep = Prep::EnsureOnlyDisplay;
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{1}));
  // Windows keeps the primary display at the origin, so the one display left has to move there
  // from its place in the extended layout.
  EXPECT_EQ(machine->display(1).position, (Point{0, 0}));
  EXPECT_TRUE(audio->isCaptured());

  // Only the topology was recorded: the revert takes what the display database holds.
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
  EXPECT_FALSE(audio->isCaptured());
}

// The topology keeps all three displays here, so what changes is the primary, one mode and one HDR
// state. The originals of these are recorded, and the revert works from them.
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
  // Only the mode is compared for display 0: its position has to change, because it gave up the
  // origin to display 2.
  EXPECT_EQ(machine->display(0).mode, before[0].mode);

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

TEST_F(velkor_manager_machine, FailedHdrStepLeavesTheMachineAsItWas) {
  start(testing::makeExtendedMachine(2));
  // The revert tests give the step order as topology, primary, modes, HDR. By the time this fault
  // strikes, the primary and the 1280x720 mode have been changed, so applySettings has to roll
  // them back itself: the first comparison with before comes ahead of any revert.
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
  // The third display is connected before start() but stays inactive, so the EnsureActive request
  // has to switch it on and the revert has to switch it off again.
  sim->addDisplay(0, testing::simMonitor(2));
  start(sim);
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(2);
  config.device_prep = Prep::EnsureActive;
  config.resolution = Resolution{1280, 720};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(machine->display(2).mode.resolution, (Resolution{1280, 720}));
  // Going from {0, 1} to {0, 1, 2} takes no display away, so the audio context is left uncaptured,
  // unlike in the tests that switch a display off.
  EXPECT_FALSE(audio->isCaptured());

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(seen(), before);
}

// Windows remembers neither layout, so both topologies are laid out afresh, left to right: the
// undo of the failed apply puts the stacked displays back where they were.
TEST_F(velkor_manager_machine, UndoOfALayoutMadeAfreshPutsTheDisplaysBackInPlace) {
  auto sim{testing::makeStackedMachine(2)};
  sim->addDisplay(0, testing::simMonitor(2));
  sim->monitor(2).hdr_supported = false;
  sim->forgetTopologyDatabase();
  start(sim);
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(2);
  config.device_prep = Prep::EnsureActive;
  config.hdr_state = HdrState::Enabled;
  EXPECT_EQ(manager->applySettings(config), ApplySettingsResult::HdrStatesFailed);
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(machine->display(1).position, (Point{0, 1080}));
}

// A device id costs SetupAPI and registry work on Windows: one Apply, with all its steps and
// reads, computes each display's id once, and the next Apply computes them afresh (a monitor may
// have been replaced in between).
struct IdCostRow {
  const char* name;
  std::size_t displays;
  Prep prep;
  bool fails;  // the HDR step fails, so every undo runs too
};

class velkor_manager_id_cost : public ::testing::TestWithParam<IdCostRow> {};

TEST_P(velkor_manager_id_cost, EachDisplaysIdOncePerApply) {
  const auto& row{GetParam()};
  auto machine{testing::makeExtendedMachine(row.displays)};
  const auto target{row.displays - 1};
  machine->faults(target).hdr_set_fails = row.fails;
  const auto layer{std::make_shared<testing::CountingApiLayer>(machine)};
  SettingsManager manager{std::make_shared<WinDisplayDevice>(layer), std::make_shared<NoopAudioContext>(),
                          std::make_unique<PersistentState>(std::make_shared<NoopSettingsPersistence>(), false),
                          WorkaroundSettings{}, [](std::chrono::milliseconds) {}};
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(target);
  config.device_prep = row.prep;
  config.resolution = Resolution{2560, 1440};
  config.hdr_state = HdrState::Enabled;
  for (int apply = 1; apply <= 2; ++apply) {
    layer->reset();
    EXPECT_EQ(manager.applySettings(config) == ApplySettingsResult::Ok, !row.fails) << apply;
    EXPECT_GT(layer->calls("queryDisplayConfig"), 3u) << apply;
    EXPECT_EQ(layer->calls("getDeviceId"), row.displays) << apply;
  }
}

INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_id_cost,
                         ::testing::Values(IdCostRow{"OneDisplay", 1, Prep::EnsurePrimary, false},
                                           IdCostRow{"TwoDisplaysOnlyOne", 2, Prep::EnsureOnlyDisplay, false},
                                           IdCostRow{"FourDisplaysPrimary", 4, Prep::EnsurePrimary, false},
                                           IdCostRow{"FourDisplaysFailingAndUndone", 4, Prep::EnsurePrimary, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// A request that names only a refresh rate changes that rate, and a revert takes it back.
TEST_F(velkor_manager_machine, RefreshRateAloneIsApplied) {
  start(testing::makeExtendedMachine(2));
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(1);
  config.refresh_rate = DoubleOrRational{144.0};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  // The resolution stays at 1920x1080 because none was requested. The planner turns the double
  // 144.0 into 1440000/10000, yet the mode the display ends up with must be the 144/1 one.
  EXPECT_EQ(machine->display(1).mode, (DisplayMode{{1920, 1080}, {144, 1}}));
  EXPECT_EQ(machine->display(0).mode, before[0].mode);
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

// A television whose EDID flaps drops off at some point of an apply, and Windows refuses every
// change while it is gone: an apply it cuts into does not claim success, and once the display
// is back by itself a revert brings back what the user saw.
struct FlapRow {
  // 0 means the display is already gone when the apply makes its first call.
  std::size_t calls_before_the_drop;  // display configuration calls of the apply
  bool cuts_into_the_apply;
};

class velkor_manager_flapping : public velkor_manager_machine, public ::testing::WithParamInterface<FlapRow> {};

TEST_P(velkor_manager_flapping, ApplyFailsAndARevertRestores) {
  const auto& row{GetParam()};
  start(testing::makeExtendedMachine(2));
  // Display 1 flaps while the request is for display 0: the apply has to fail even though the
  // display it configures never leaves.
  machine->flap(1, 40, row.calls_before_the_drop);
  auto config{SingleDisplayConfiguration{}};
  config.device_id = simDeviceId(0);
  config.device_prep = Prep::EnsurePrimary;
  config.resolution = Resolution{1280, 720};
  const auto result{manager->applySettings(config)};
  // For a row that does not cut in, the result is left unchecked and the test is about the revert
  // alone.
  if (row.cuts_into_the_apply) {
    EXPECT_NE(result, ApplySettingsResult::Ok);
  }
  // The flap is counted in configuration calls, not in time, so plain reads let it run out. The
  // cap of 200 turns a display that never settles into a failed assertion below instead of an
  // endless loop.
  for (int read = 0; read < 200 && machine->flapping(); ++read) {
    static_cast<void>(machine->queryDisplayConfig(QueryType::Active));
  }
  ASSERT_FALSE(machine->flapping());
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

// The first three rows drop the display before the first call and at two later points of the
// apply. 200 is more calls than the apply is expected to make, so the drop does not interrupt it.
// Without a name generator the cases are simply numbered 0 to 3.
INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_flapping,
                         ::testing::Values(FlapRow{0, true}, FlapRow{4, true}, FlapRow{12, true}, FlapRow{200, false}));

// The second request finds the first one's primary in place; what a revert restores is the
// primary from before the first.
TEST_F(velkor_manager_machine, TwoPrimaryRequestsRevertToTheFirstOriginal) {
  start(testing::makeExtendedMachine(3));
  // Each request must succeed and move the origin before the next one starts, so the second apply
  // really begins with display 1 as primary. The display number is streamed to tell which round
  // failed.
  for (const std::size_t display : {1U, 2U}) {
    auto config{SingleDisplayConfiguration{}};
    config.device_id = simDeviceId(display);
    config.device_prep = Prep::EnsurePrimary;
    ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok) << display;
    EXPECT_EQ(machine->display(display).position, (Point{0, 0})) << display;
  }
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  // The origin marks the primary: one revert undoes both applies and passes over display 1, which
  // held the origin between them.
  EXPECT_EQ(machine->display(0).position, (Point{0, 0}));
  EXPECT_EQ(seen(), before);
}

TEST_F(velkor_manager_machine, ChosenDisplayKeepsItsClonePartner) {
  start(testing::makeClonedMachine(3));
  // No device named: the primary clone pair is chosen, stays together and both get the mode.
  auto config{SingleDisplayConfiguration{}};
  // Leaving the device unnamed is what keeps the pair together. Naming a display with
  // EnsureOnlyDisplay drops its clone partners, as the planning tests show.
  config.device_prep = Prep::EnsureOnlyDisplay;
  config.resolution = Resolution{1280, 720};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  // Display 2 was switched off, which is enough for the context to be captured although two
  // displays remain.
  EXPECT_TRUE(audio->isCaptured());
  for (const std::size_t display : {0U, 1U}) {
    EXPECT_EQ(machine->display(display).mode.resolution, (Resolution{1280, 720})) << display;
  }

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
  EXPECT_FALSE(audio->isCaptured());
}

// What users of display tools report most, each as requests applied in turn, what the last one
// must show, and a revert that gives back the start.
struct StoryRow {
  const char* name;
  // A factory instead of a finished machine, so that each test builds its own and no state leaks
  // between stories.
  std::function<std::shared_ptr<SimulatedDisplayMachine>()> machine;
  std::vector<SingleDisplayConfiguration> requests;
  // Runs once, after the last request and before the revert, so it sees the combined effect of all
  // requests.
  std::function<void(const SimulatedDisplayMachine&)> shows;
};

class velkor_manager_stories : public velkor_manager_machine, public ::testing::WithParamInterface<StoryRow> {};

TEST_P(velkor_manager_stories, ApplyShowsTheRequestAndRevertTheStart) {
  const auto& row{GetParam()};
  start(row.machine());
  for (const auto& config : row.requests) {
    // An assertion, because later requests build on earlier ones. On failure the refused request
    // is printed as JSON.
    ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok) << toJson(config, compactJsonIndent);
  }
  row.shows(*machine);
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(machine->classicLayoutRescues(), 0u);
}

// Builds one request. A resolution or HDR state left out stays nullopt and asks for no change, and
// the refresh rate is never set, so stories about rates depend on what the machine already had.
SingleDisplayConfiguration ask(std::size_t display, Prep prep, std::optional<Resolution> resolution = std::nullopt,
                               std::optional<HdrState> hdr = std::nullopt) {
  SingleDisplayConfiguration config;
  config.device_id = simDeviceId(display);
  config.device_prep = prep;
  config.resolution = resolution;
  config.hdr_state = hdr;
  return config;
}

// Puts display 1 at 144 Hz to the right of display 0 and saves that. With remembered false the
// topology database is wiped after the save, so the layout is still running but no longer
// remembered.
std::shared_ptr<SimulatedDisplayMachine> secondAt144(bool remembered) {
  auto machine{testing::makeExtendedMachine(2)};
  machine->activate(1, 1, {{1920, 1080}, {144, 1}}, {1920, 0});
  machine->saveToDatabase();
  if (!remembered) {
    machine->forgetTopologyDatabase();
  }
  return machine;
}

INSTANTIATE_TEST_SUITE_P(
    velkor_manager, velkor_manager_stories,
    ::testing::Values(
        StoryRow{"ReEnabledDisplayGetsItsOwnRateBack",
                 [] { return secondAt144(true); },
                 {ask(0, Prep::EnsureOnlyDisplay), ask(1, Prep::EnsureActive)},
                 [](const SimulatedDisplayMachine& sim) {
                   // The first request switched display 1 off and the second names no mode, so
                   // 144/1 has to come from what the display ran before.
                   EXPECT_EQ(sim.display(1).mode, (DisplayMode{{1920, 1080}, {144, 1}}));
                 }},
        StoryRow{"ReEnabledDisplayGetsItsOwnRateBackWithoutARememberedLayout",
                 [] { return secondAt144(false); },
                 {ask(0, Prep::EnsureOnlyDisplay), ask(1, Prep::EnsureActive)},
                 [](const SimulatedDisplayMachine& sim) {
                   // The same rate is required when no remembered topology can supply it.
                   EXPECT_EQ(sim.display(1).mode, (DisplayMode{{1920, 1080}, {144, 1}}));
                 }},
        StoryRow{"DisplayEnabledAndMadePrimaryInOneRequest",
                 [] {
                   auto machine{testing::makeExtendedMachine(3)};
                   // Saved after the deactivation, so the database also holds the layout with only
                   // displays 0 and 1.
                   machine->deactivate(2);
                   machine->saveToDatabase();
                   return machine;
                 },
                 {ask(2, Prep::EnsurePrimary, Resolution{2560, 1440})},
                 [](const SimulatedDisplayMachine& sim) {
                   EXPECT_EQ(sim.activeDisplays(), (std::set<std::size_t>{0, 1, 2}));
                   EXPECT_EQ(sim.display(2).position, (Point{0, 0}));
                   EXPECT_EQ(sim.display(2).mode.resolution, (Resolution{2560, 1440}));
                 }},
        StoryRow{"RotatedDisplayTakesAModeInItsOwnOrientation",
                 [] {
                   auto machine{testing::makeExtendedMachine(2)};
                   // The resolution is given as the rotated display shows it, 1080 wide and 1920
                   // high.
                   machine->activate(1, 1, {{1080, 1920}, {60, 1}}, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
                   machine->saveToDatabase();
                   return machine;
                 },
                 {ask(1, Prep::EnsurePrimary, Resolution{1440, 2560})},
                 [](const SimulatedDisplayMachine& sim) {
                   // The requested 1440x2560 must arrive as it was asked for, not swapped to
                   // 2560x1440, and without turning the display back.
                   EXPECT_EQ(sim.display(1).mode.resolution, (Resolution{1440, 2560}));
                   EXPECT_EQ(sim.display(1).rotation, DISPLAYCONFIG_ROTATION_ROTATE90);
                   EXPECT_EQ(sim.display(1).position, (Point{0, 0}));
                 }},
        StoryRow{"HdrStatesStayAcrossAModeChange",
                 [] {
                   auto machine{testing::makeExtendedMachine(2)};
                   // Set before start() takes its snapshot, so the revert must also end with HDR
                   // on for display 0.
                   machine->setHdr(0, HdrState::Enabled);
                   return machine;
                 },
                 {ask(0, Prep::VerifyOnly, Resolution{2560, 1440}), ask(1, Prep::VerifyOnly, Resolution{1280, 720})},
                 [](const SimulatedDisplayMachine& sim) {
                   // Neither request carries an HDR state, so both displays keep theirs through
                   // two mode changes.
                   EXPECT_EQ(sim.display(0).hdr, HdrState::Enabled);
                   EXPECT_EQ(sim.display(1).hdr, HdrState::Disabled);
                   EXPECT_EQ(sim.display(1).mode.resolution, (Resolution{1280, 720}));
                 }},
        StoryRow{"StackedDisplayBecomesPrimaryAboveTheOther",
                 [] { return testing::makeStackedMachine(2); },
                 {ask(1, Prep::EnsurePrimary)},
                 [](const SimulatedDisplayMachine& sim) {
                   EXPECT_EQ(sim.display(1).position, (Point{0, 0}));
                   // Moving the origin to display 1 shifts the whole layout by one height of 1080.
                   // Y grows downwards, so display 0, still directly above, ends at -1080.
                   EXPECT_EQ(sim.display(0).position, (Point{0, -1080}));
                 }}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor
