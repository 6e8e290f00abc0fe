// An Apply's undo and a revert put back what the Apply changed and nothing else, over the real
// display device on a simulated machine: a display that came on by itself stays on, the displays
// present go back when one of the initial topology is gone, the modes recorded are the ones from
// before the Apply, a portrait monitor stays portrait whatever call fails, while it drops off and
// when a revert turns it on again after another display is unplugged, a refresh rate that an HDR
// switch moved goes back, and a laptop's only-display request never shows the panel alone.

#include "display_settings/manager/settings_manager.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/testing/simulated_view.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/display_stack_recovery.h"
#include "display_settings/windows/win_display_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velkor {
namespace {

using testing::SeenDisplay;
using testing::simDeviceId;
using testing::SimulatedDisplayMachine;
using Prep = SingleDisplayConfiguration::DevicePreparation;

const DisplayMode kFullHd60{{1920, 1080}, {60, 1}};
const DisplayMode kPortrait60{{1080, 1920}, {60, 1}};

SingleDisplayConfiguration ask(std::size_t display, Prep prep) {
  SingleDisplayConfiguration config;
  config.device_id = simDeviceId(display);
  config.device_prep = prep;
  return config;
}

// A manager over the machine whose settle lets a flapping display come back, as a real pause
// outlasts a television re-reading its EDID.
class velkor_manager_undo : public ::testing::Test {
 protected:
  void start(std::shared_ptr<SimulatedDisplayMachine> sim, WorkaroundSettings workarounds = {}) {
    machine = std::move(sim);
    manager = std::make_unique<SettingsManager>(
        std::make_shared<WinDisplayDevice>(machine), std::make_shared<NoopAudioContext>(),
        std::make_unique<PersistentState>(std::make_shared<NoopSettingsPersistence>(), false), std::move(workarounds),
        [sim = machine](std::chrono::milliseconds pause) { sim->pause(pause); });
    before = seen();
  }

  std::vector<SeenDisplay> seen() const { return testing::seenDisplays(*machine); }

  void letAFlapEnd() {
    for (int read = 0; read < 200 && machine->flapping(); ++read) {
      static_cast<void>(machine->queryDisplayConfig(QueryType::Active));
    }
    ASSERT_FALSE(machine->flapping());
  }

  std::shared_ptr<SimulatedDisplayMachine> machine;
  std::unique_ptr<SettingsManager> manager;
  std::vector<SeenDisplay> before;
};

// A television missing at the Apply's first reads wakes while the Apply runs, and Windows brings
// it back as it was. The Apply never touches the topology and fails at its HDR step: its undo
// leaves the television on, whichever call it comes back at, with or without the display-stack
// recovery.
struct WakeRow {
  DisplayStackRecoveryBehavior behavior;
  std::size_t gone_for;  // platform calls
};

class velkor_manager_undo_wake : public velkor_manager_undo, public ::testing::WithParamInterface<WakeRow> {};

TEST_P(velkor_manager_undo_wake, TelevisionThatCameOnByItselfStaysOn) {
  const auto& row{GetParam()};
  start(testing::makeExtendedMachine(2));
  machine->faults(0).hdr_set_fails = true;
  const ScopedDisplayStackRecoveryBehavior behavior{row.behavior};
  machine->flap(1, row.gone_for, 1);  // gone right after the API check
  auto config{ask(0, Prep::VerifyOnly)};
  config.hdr_state = HdrState::Enabled;
  EXPECT_NE(manager->applySettings(config), ApplySettingsResult::Ok);
  letAFlapEnd();
  EXPECT_EQ(seen(), before);
}

std::vector<WakeRow> wakeRows() {
  std::vector<WakeRow> rows;
  for (const auto behavior : {DisplayStackRecoveryBehavior::Attempt, DisplayStackRecoveryBehavior::Skip}) {
    for (std::size_t calls = 1; calls <= 18; ++calls) {
      rows.push_back({behavior, calls});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_undo_wake, ::testing::ValuesIn(wakeRows()),
                         [](const auto& info) {
                           return std::string{info.param.behavior == DisplayStackRecoveryBehavior::Skip ? "Skip"
                                                                                                        : "Attempt"} +
                                  "GoneFor" + std::to_string(info.param.gone_for);
                         });

// Three displays, a stream on display 2 alone, display 1 unplugged before the revert: displays 0
// and 2 go back to the initial topology without it, display 0 primary again, and the revert says
// the layout is not whole. Once display 1 is back, the record kept finishes the revert.
TEST_F(velkor_manager_undo, RevertWithoutADisplayOfTheInitialTopologyPutsThePresentOnesBack) {
  start(testing::makeExtendedMachine(3));
  auto config{ask(2, Prep::EnsureOnlyDisplay)};
  config.resolution = Resolution{1280, 720};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  ASSERT_EQ(machine->activeDisplays(), (std::set<std::size_t>{2}));
  machine->unplug(1);

  for (int revert = 0; revert < 2; ++revert) {
    EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::TopologyRevertFailed) << revert;
    EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 2})) << revert;
    EXPECT_EQ(machine->display(0).position, (Point{0, 0})) << revert;
    EXPECT_EQ(machine->display(0).mode, kFullHd60) << revert;
    EXPECT_EQ(machine->display(2).mode, kFullHd60) << revert;
  }

  machine->plug(1);
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

// Windows remembers display 1 alone at 2560x1440, and gives it that mode when the Apply leaves it
// alone; before the Apply it ran 1920x1080. The revert brings back 1920x1080.
TEST_F(velkor_manager_undo, RevertGivesBackTheModesFromBeforeTheApply) {
  auto sim{testing::makeExtendedMachine(2)};
  sim->deactivate(0);
  sim->activate(1, 1, {{2560, 1440}, {60, 1}}, {0, 0});
  sim->saveToDatabase();
  sim->activate(0, 0, kFullHd60, {0, 0});
  sim->activate(1, 1, kFullHd60, {1920, 0});
  sim->saveToDatabase();
  start(sim);
  auto config{ask(1, Prep::EnsureOnlyDisplay)};
  config.refresh_rate = DoubleOrRational{Rational{144, 1}};
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->display(1).mode.refresh_rate, (Rational{144, 1}));
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

// A portrait monitor beside a landscape one. The Apply turns it off and then fails, so its undo
// turns it on again; one call that fails with ERROR_GEN_FAILURE, wherever it falls, sends the
// undo to build the topology from fresh paths. The monitor comes back portrait or not at all.
TEST_F(velkor_manager_undo, OneFailedCallNeverTurnsAPortraitMonitorLandscape) {
  for (std::size_t call = 1; call <= 40; ++call) {
    auto sim{testing::makeExtendedMachine(2)};
    sim->activate(1, 1, kPortrait60, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
    sim->saveToDatabase();
    sim->faults(0).hdr_set_fails = true;
    start(sim);
    machine->failSetDisplayConfigAfter(call, ERROR_GEN_FAILURE);
    auto config{ask(0, Prep::EnsureOnlyDisplay)};
    config.hdr_state = HdrState::Enabled;
    EXPECT_NE(manager->applySettings(config), ApplySettingsResult::Ok) << call;
    if (machine->display(1).source_id) {
      EXPECT_EQ(machine->display(1).rotation, DISPLAYCONFIG_ROTATION_ROTATE90) << call;
      EXPECT_EQ(machine->display(1).mode, kPortrait60) << call;
    }
  }
}

// The same monitor drops off for a moment while the undo turns it on again, and the display
// database, asked then, keeps nothing for the monitors connected at that moment. Wherever the
// flap falls, the monitor comes back as it was when the Apply started, or not at all.
TEST_F(velkor_manager_undo, AFlapDuringTheUndoNeverTurnsAPortraitMonitorLandscape) {
  for (std::size_t after = 0; after <= 80; ++after) {
    for (std::size_t calls = 1; calls <= 5; ++calls) {
      const auto flap{"gone for " + std::to_string(calls) + " calls after " + std::to_string(after)};
      auto sim{testing::makeExtendedMachine(2)};
      sim->activate(1, 1, kPortrait60, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
      sim->saveToDatabase();
      sim->faults(0).hdr_set_fails = true;
      start(sim);
      machine->flap(1, calls, after);
      auto config{ask(0, Prep::EnsureOnlyDisplay)};
      config.hdr_state = HdrState::Enabled;
      EXPECT_NE(manager->applySettings(config), ApplySettingsResult::Ok) << flap;
      letAFlapEnd();
      if (machine->display(1).source_id) {
        EXPECT_EQ(machine->display(1).rotation, DISPLAYCONFIG_ROTATION_ROTATE90) << flap;
        EXPECT_EQ(machine->display(1).mode, kPortrait60) << flap;
      }
    }
  }
}

// A portrait monitor with a centred image between two landscape ones; the stream wants the first
// alone, and the third is unplugged before the revert. The initial topology without it is one
// Windows keeps no layout of, and its database, asked about the monitors connected now, knows the
// portrait monitor only as off: the revert builds its path afresh, and it comes back portrait and
// centred, in its mode and place, so beside the first as before rather than over it. Once the
// third is back the revert finishes.
TEST_F(velkor_manager_undo, RevertAfterAnUnplugTurnsAPortraitMonitorBackOnPortrait) {
  auto sim{testing::makeExtendedMachine(3)};
  sim->activate(1, 1, kPortrait60, {1920, 0}, DISPLAYCONFIG_ROTATION_ROTATE90);
  sim->activate(2, 2, kFullHd60, {3000, 0});
  auto centred{*sim->platformAnswer(QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE)};
  for (auto& path : centred.paths) {
    if (path.sourceInfo.id == 1) {
      path.targetInfo.scaling = DISPLAYCONFIG_SCALING_CENTERED;
    }
  }
  ASSERT_EQ(sim->platformApply(centred, SDC_USE_SUPPLIED_DISPLAY_CONFIG | SDC_APPLY | SDC_VIRTUAL_MODE_AWARE),
            ERROR_SUCCESS);
  ASSERT_EQ(sim->display(1).scaling, DISPLAYCONFIG_SCALING_CENTERED);
  sim->saveToDatabase();
  start(sim);
  ASSERT_EQ(manager->applySettings(ask(0, Prep::EnsureOnlyDisplay)), ApplySettingsResult::Ok);
  ASSERT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0}));
  machine->unplug(2);

  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::TopologyRevertFailed);
  EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{0, 1}));
  const auto after{seen()};
  for (const std::size_t display : {0U, 1U}) {
    EXPECT_EQ(after[display], before[display]) << display;
  }
  EXPECT_EQ(machine->display(1).scaling, DISPLAYCONFIG_SCALING_CENTERED);

  machine->plug(2);
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

// Some displays take their highest refresh rate when HDR is switched. An Apply that asks for HDR
// and a rate ends at that rate, and the revert at the rate the display had.
TEST_F(velkor_manager_undo, RateThatAnHdrSwitchMovedGoesBack) {
  auto sim{testing::makeExtendedMachine(2)};
  sim->monitor(1).hdr_switch_takes_highest_rate = true;
  start(sim);
  auto config{ask(1, Prep::VerifyOnly)};
  config.resolution = Resolution{2560, 1440};
  config.refresh_rate = DoubleOrRational{Rational{60, 1}};
  config.hdr_state = HdrState::Enabled;
  ASSERT_EQ(manager->applySettings(config), ApplySettingsResult::Ok);
  EXPECT_EQ(machine->display(1).mode, (DisplayMode{{2560, 1440}, {60, 1}}));
  EXPECT_EQ(machine->display(1).hdr, HdrState::Enabled);
  EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok);
  EXPECT_EQ(seen(), before);
}

// A display that takes its highest refresh rate with HDR, HDR on, beside one without HDR. The
// Apply asks HDR of the other and fails; the HDR blank workaround then switches the first off and
// on again while it drops off for a moment, so that the switch cannot put its rate back itself.
// Wherever the flap falls, the display ends at the rate it had, or the undo names it.
TEST_F(velkor_manager_undo, RateThatTheBlankWorkaroundMovedGoesBackOrIsNamed) {
  WorkaroundSettings blank;
  blank.hdr_blank_delay = std::chrono::milliseconds{0};
  std::string quoted_id{"\""};
  quoted_id.append(simDeviceId(1)).append("\"");
  for (std::size_t after = 0; after <= 80; ++after) {
    for (std::size_t calls = 1; calls <= 6; ++calls) {
      const auto flap{"gone for " + std::to_string(calls) + " calls after " + std::to_string(after)};
      auto sim{testing::makeExtendedMachine(2)};
      sim->monitor(0).hdr_supported = false;
      sim->monitor(1).hdr_switch_takes_highest_rate = true;
      sim->setHdr(1, HdrState::Enabled);
      start(sim, blank);
      const testing::LogCapture log{Logger::LogLevel::Error};
      machine->flap(1, calls, after);
      auto config{ask(0, Prep::VerifyOnly)};
      config.hdr_state = HdrState::Enabled;
      EXPECT_NE(manager->applySettings(config), ApplySettingsResult::Ok) << flap;
      letAFlapEnd();
      const bool named{std::any_of(log.lines().begin(), log.lines().end(), [&](const auto& line) {
        return line.text.rfind("Could not restore the ", 0) == 0 && line.text.find(quoted_id) != std::string::npos;
      })};
      if (!named) {
        EXPECT_EQ(machine->display(1).mode, before[1].mode) << flap;
        EXPECT_EQ(machine->display(1).hdr, HdrState::Enabled) << flap;
      }
    }
  }
}

// A laptop and one external monitor; the stream wants the monitor alone, which Windows remembers
// no layout of. The first request and the next one after a revert go straight there: no call
// shows the panel alone or turns the monitor off on the way (the display-stack recovery's
// topology jog would show the panel alone), whether recovery is allowed or not.
class velkor_manager_undo_laptop : public velkor_manager_undo,
                                   public ::testing::WithParamInterface<DisplayStackRecoveryBehavior> {};

TEST_P(velkor_manager_undo_laptop, OnlyTheExternalMonitorWithoutThePanelAloneOnTheWay) {
  start(testing::makeLaptopMachine());
  const ScopedDisplayStackRecoveryBehavior behavior{GetParam()};
  for (int round = 0; round < 2; ++round) {
    machine->clearRecords();
    ASSERT_EQ(manager->applySettings(ask(1, Prep::EnsureOnlyDisplay)), ApplySettingsResult::Ok) << round;
    EXPECT_EQ(machine->activeDisplays(), (std::set<std::size_t>{1})) << round;
    for (const auto& call : machine->platformSetDisplayConfigCalls()) {
      const bool as_before = call.after[0].source_id && call.after[1].source_id;
      const bool as_asked = !call.after[0].source_id && call.after[1].source_id;
      EXPECT_TRUE(as_before || as_asked) << round << ": 0x" << std::hex << call.flags;
    }
    EXPECT_EQ(manager->revertSettings(), RevertSettingsResult::Ok) << round;
    EXPECT_EQ(seen(), before) << round;
  }
}

INSTANTIATE_TEST_SUITE_P(velkor_manager, velkor_manager_undo_laptop,
                         ::testing::Values(DisplayStackRecoveryBehavior::Attempt, DisplayStackRecoveryBehavior::Skip),
                         [](const auto& info) {
                           return std::string{info.param == DisplayStackRecoveryBehavior::Skip ? "Skip" : "Attempt"};
                         });

}  // namespace
}  // namespace velkor
