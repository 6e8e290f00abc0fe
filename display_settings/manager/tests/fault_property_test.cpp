// Apply and revert while something goes wrong, over random machines of one to six displays (some
// of which take their highest refresh rate when HDR is switched):
// - Flap: a display drops off during the Apply, from any platform call on, the Apply's first reads
//   included, and comes back by itself a few calls later;
// - Unplug: a display is unplugged for good between the Apply and the Revert; every other display
//   ends as before (its place too, where the layout without the unplugged one has no gap);
// - FailingCall: one platform call fails, anywhere in the Apply or its undo: a display
//   configuration call (below the layer's own retries), or one of the device calls (a device id,
//   a name, an HDR state);
// - OtherModes: no fault, but the display database remembers another topology of the machine in
//   modes other than the ones the displays run now.
// Each case ends with every present display exactly as before (topology, modes within the
// library's rate tolerance, primary, HDR, positions), or with a failure answer whose log names a
// display that could not be restored and, for a revert, the record kept; never with Ok and a
// display left changed. A display the log names may have moved the others: one that was missing
// at the time also answers for those. Before the fault, each case is run twice without one, once
// with each of two codes Windows answers a topology it remembers nothing of (ERROR_GEN_FAILURE
// and the documented ERROR_BAD_CONFIGURATION): the outcome must not depend on which.
//
// The seed is fixed unless TOLVANE_PROPERTY_SEED gives one; TOLVANE_FAULT_CASES gives the number of
// cases per family. A failure prints the seed that replays it alone (with TOLVANE_FAULT_CASES=1,
// and the library's log with TOLVANE_PROPERTY_LOG=1).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "display_settings/manager/settings_manager.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/simulated_desktop_layout.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/testing/simulated_view.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/json.h"
#include "display_settings/windows/win_display_device.h"
#include "random_cases.h"

namespace velkor {
namespace {

using property::Dice;
using testing::SeenDisplay;
using testing::SimulatedDisplayMachine;

constexpr std::uint64_t kDefaultSeed = 0xF1A9F00DULL;
// Under Wine a case of three applies takes well under a millisecond.
constexpr std::uint64_t kDefaultCases = 4000;
constexpr std::size_t kMaxDisplays = 6;
const std::vector<LONG> kMissCodes{ERROR_GEN_FAILURE, ERROR_BAD_CONFIGURATION, ERROR_INVALID_PARAMETER};

enum class Family { Flap, Unplug, FailingCall, OtherModes };

const char* nameOf(Family family) {
  switch (family) {
    case Family::Flap:
      return "Flap";
    case Family::Unplug:
      return "Unplug";
    case Family::FailingCall:
      return "FailingCall";
    case Family::OtherModes:
      break;
  }
  return "OtherModes";
}

// A machine, a request and the workarounds drawn from one seed; every call gives the same.
struct Scenario {
  std::shared_ptr<SimulatedDisplayMachine> machine;
  SingleDisplayConfiguration config;
  WorkaroundSettings workarounds;
  LONG miss_code;
  std::string story;
};

Scenario makeScenario(std::uint64_t seed, Family family) {
  Dice dice{seed};
  std::ostringstream story;
  Scenario scenario;
  scenario.machine = property::randomMachine(dice, kMaxDisplays, story);
  scenario.config = property::randomRequest(dice, scenario.machine->displayCount());
  if (dice.chance(30)) {
    scenario.workarounds.hdr_blank_delay = std::chrono::milliseconds{0};
  }
  scenario.miss_code = dice.pick(kMissCodes);
  scenario.machine->setTopologyDatabaseMissCode(scenario.miss_code);
  // Drawn apart, so that the machines and requests of a seed stay those of the families before.
  Dice more{seed ^ 0x0DDBA11ULL};
  property::giveSomeHdrRateMovers(more, *scenario.machine, story);
  if (family == Family::OtherModes) {
    property::rememberAnotherTopologyInOtherModes(more, *scenario.machine, story);
  }
  scenario.story = story.str();
  return scenario;
}

// The settings manager over a scenario's machine, with a store whose record can be looked at.
struct Stack {
  // The manager's pauses pass on the machine, costing nothing.
  explicit Stack(const Scenario& scenario)
      : store(std::make_shared<property::MemorySettingsPersistence>()),
        manager(std::make_shared<WinDisplayDevice>(scenario.machine), std::make_shared<NoopAudioContext>(),
                std::make_unique<PersistentState>(store, false), scenario.workarounds,
                [machine = scenario.machine](std::chrono::milliseconds duration) { machine->pause(duration); }) {}

  std::shared_ptr<property::MemorySettingsPersistence> store;
  SettingsManager manager;
};

// The platform calls an Apply makes before its first decision: the API check, the topology it
// starts from and the devices it plans with.
std::size_t callsBeforeThePlan(std::uint64_t seed, Family family) {
  const auto scenario = makeScenario(seed, family);
  const WinDisplayDevice device{scenario.machine};
  const auto start = scenario.machine->platformCallCount();
  static_cast<void>(device.isApiAccessAvailable());
  static_cast<void>(device.getCurrentTopology());
  static_cast<void>(device.enumAvailableDevices(DeviceInfoDetail::Basic));
  return scenario.machine->platformCallCount() - start;
}

struct DryRun {
  ApplySettingsResult result;
  std::vector<SeenDisplay> after;
  std::size_t platform_calls;
  std::size_t device_calls;
  std::string missed;  // of an Ok apply's request
};

DryRun dryRun(std::uint64_t seed, Family family, std::optional<LONG> miss_code) {
  auto scenario = makeScenario(seed, family);
  if (miss_code) {
    scenario.machine->setTopologyDatabaseMissCode(*miss_code);
  }
  Stack stack{scenario};
  const auto platform_start = scenario.machine->platformCallCount();
  const auto device_start = scenario.machine->deviceCallCount();
  const auto result = stack.manager.applySettings(scenario.config);
  return {
      result, testing::seenDisplays(*scenario.machine), scenario.machine->platformCallCount() - platform_start,
      scenario.machine->deviceCallCount() - device_start,
      result == ApplySettingsResult::Ok ? property::missedRequest(*scenario.machine, scenario.config) : std::string{}};
}

// The displays named by "Could not restore the ... of: [...]" lines.
std::set<std::string> namedAsNotRestored(const testing::LogCapture& log, const SimulatedDisplayMachine& machine) {
  std::set<std::string> named;
  for (const auto& line : log.lines()) {
    if (line.text.rfind("Could not restore the ", 0) != 0) {
      continue;
    }
    for (std::size_t index = 0; index < machine.displayCount(); ++index) {
      const auto& id = machine.monitor(index).device_id;
      if (line.text.find("\"" + id + "\"") != std::string::npos) {
        named.insert(id);
      }
    }
  }
  return named;
}

// The displays other than the unplugged one that do not end as before. A place counts only where
// the layout without the unplugged display has no gap and a desktop at the origin: otherwise
// Windows has to move the others. What Windows itself did at the unplug is not the revert's to
// undo: with no display left on, it turns on every connected one. One of them that the Apply had
// turned off comes on as its inactive path reports, which tells no rotation (the simulator:
// none), while the display database keeps nothing for the set of monitors left: a turned display
// comes up unrotated, and the revert, which finds it on, keeps what its active path shows (no
// mode of the other orientation fits it), so the places of the others follow its size. A display
// the revert itself turns on again is not excused: it is rebuilt as the Apply found it.
std::string othersChanged(const std::vector<SeenDisplay>& before, const std::vector<SeenDisplay>& after_apply,
                          const std::vector<SeenDisplay>& after_unplug, const std::vector<SeenDisplay>& after,
                          std::size_t unplugged) {
  std::vector<testing::DesktopRect> remaining;
  for (std::size_t index = 0; index < before.size(); ++index) {
    const auto& shown = before[index];
    const testing::DesktopRect desktop{shown.position, shown.mode.resolution};
    const bool known = std::any_of(remaining.begin(), remaining.end(), [&](const auto& other) {
      return other.position == desktop.position && other.size == desktop.size;
    });
    if (index != unplugged && shown.active && !known) {
      remaining.push_back(desktop);
    }
  }
  const auto turned_on_unrotated = [&](std::size_t index) {
    return index != unplugged && before[index].active && !after_apply[index].active && after_unplug[index].active &&
           before[index].rotation != DISPLAYCONFIG_ROTATION_IDENTITY;
  };
  bool any_unrotated = false;
  for (std::size_t index = 0; index < before.size(); ++index) {
    any_unrotated = any_unrotated || turned_on_unrotated(index);
  }
  const bool places_count = testing::isValidDesktopLayout(remaining) && !any_unrotated;
  std::ostringstream changed;
  for (std::size_t index = 0; index < before.size(); ++index) {
    const bool turned_on_by_windows = !before[index].active && after_unplug[index].active;
    if (index == unplugged || remaining.empty() || turned_on_by_windows) {
      continue;
    }
    auto seen = after[index];
    if (!places_count) {
      seen.position = before[index].position;
    }
    if (turned_on_unrotated(index)) {
      seen.mode = before[index].mode;
      seen.rotation = before[index].rotation;
    }
    if (!property::sameAsSeen(seen, before[index])) {
      changed << "display " << index << " ";
    }
  }
  return changed.str();
}

class ApplyAndRevertUnderFaults : public ::testing::TestWithParam<Family> {
 public:
  // Empty when the case holds; otherwise what went wrong.
  static std::string runCase(Family family, std::uint64_t seed, std::map<std::string, std::size_t>& tally) {
    // The library's errors are kept to find the displays it names; everything with a replay.
    testing::LogCapture log{std::getenv("TOLVANE_PROPERTY_LOG") != nullptr ? Logger::LogLevel::Debug
                                                                           : Logger::LogLevel::Error};
    std::ostringstream failure;
    const auto fail = [&](const std::string& what) {
      failure << nameOf(family) << " case seed " << seed << " (replay: TOLVANE_PROPERTY_SEED=" << seed
              << " TOLVANE_FAULT_CASES=1 --gtest_filter=*UnderFaults*" << nameOf(family) << ")\n"
              << makeScenario(seed, family).story
              << "request: " << toJson(makeScenario(seed, family).config, compactJsonIndent) << "\n"
              << what;
      if (std::getenv("TOLVANE_PROPERTY_LOG") != nullptr) {
        failure << "\nthe library's log of the case:\n";
        for (const auto& line : log.lines()) {
          failure << "  " << line.text << "\n";
        }
      }
      return failure.str();
    };

    const auto plain = dryRun(seed, family, ERROR_GEN_FAILURE);
    const auto documented = dryRun(seed, family, ERROR_BAD_CONFIGURATION);
    if (plain.result != documented.result || !property::sameAsSeen(plain.after, documented.after)) {
      return fail("an unremembered topology answered with 1610 gave apply result " +
                  std::to_string(static_cast<int>(documented.result)) + ", with 31 " +
                  std::to_string(static_cast<int>(plain.result)) + "\nwith 31:\n" + property::describe(plain.after) +
                  "with 1610:\n" + property::describe(documented.after));
    }

    const auto measured = dryRun(seed, family, std::nullopt);
    if (!measured.missed.empty()) {
      return fail("without a fault, the apply answered Ok and missed: " + measured.missed);
    }
    auto scenario = makeScenario(seed, family);
    auto& machine = *scenario.machine;
    Dice dice{seed ^ 0x5EEDF00DULL};
    Stack stack{scenario};
    const auto before = testing::seenDisplays(machine);

    std::optional<std::size_t> fault_display;
    std::ostringstream fault;
    if (family == Family::Flap) {
      const auto first = callsBeforeThePlan(seed, family);
      const auto span = std::max(measured.platform_calls, first + 1);
      fault_display = dice.below(machine.displayCount());
      const auto calls = 1 + dice.below(6);
      // From the first call on: a display gone at the first reads and back during the Apply is
      // one the Apply did not turn on.
      const auto after = dice.below(span);
      machine.flap(*fault_display, calls, after);
      fault << "display " << *fault_display << " flaps for " << calls << " platform calls after " << after;
    } else if (family == Family::FailingCall) {
      // Display configuration calls fail at the platform, below the layer's own retries; the
      // others (ids, names, HDR) are one platform call each on the face of the machine.
      const bool configuration_call = dice.chance(50);
      const auto total = configuration_call ? measured.platform_calls : measured.device_calls;
      const auto n = 1 + dice.below(std::max<std::size_t>(total, 1));
      if (configuration_call) {
        machine.failPlatformCallAfter(n, ERROR_GEN_FAILURE);
      } else {
        machine.failDeviceCallAfter(n);
      }
      fault << (configuration_call ? "display configuration" : "device") << " call " << n << " of " << total
            << " fails";
    }

    const auto result = stack.manager.applySettings(scenario.config);
    // A flap still under way ends by itself, as the display comes back.
    for (int read = 0; read < 100 && machine.flapping(); ++read) {
      static_cast<void>(machine.queryDisplayConfig(QueryType::Active));
    }
    const auto after_apply = testing::seenDisplays(machine);
    std::vector<SeenDisplay> after_unplug;
    std::optional<RevertSettingsResult> reverted;
    if (result == ApplySettingsResult::Ok) {
      if (family == Family::Unplug) {
        std::vector<std::size_t> connected;
        for (std::size_t index = 0; index < machine.displayCount(); ++index) {
          if (machine.display(index).available) {
            connected.push_back(index);
          }
        }
        fault_display = dice.pick(connected);
        machine.unplug(*fault_display);
        after_unplug = testing::seenDisplays(machine);
        fault << "display " << *fault_display << " unplugged after the apply";
      }
      reverted = stack.manager.revertSettings();
    }
    const auto after = testing::seenDisplays(machine);
    ++tally[result != ApplySettingsResult::Ok      ? "apply failed"
            : reverted == RevertSettingsResult::Ok ? "applied and reverted"
                                                   : "revert failed"];

    std::set<std::string> changed;
    for (std::size_t index = 0; index < after.size(); ++index) {
      if (after[index].available && !property::sameAsSeen(after[index], before[index])) {
        changed.insert(machine.monitor(index).device_id);
      }
    }
    const bool ok = result == ApplySettingsResult::Ok && reverted == RevertSettingsResult::Ok;
    const auto named = namedAsNotRestored(log, machine);
    const bool fault_named = fault_display && named.count(machine.monitor(*fault_display).device_id) > 0;
    std::string wrong;
    const auto unplugged_changed{family == Family::Unplug && reverted && fault_display
                                     ? othersChanged(before, after_apply, after_unplug, after, *fault_display)
                                     : std::string{}};
    if (ok && !changed.empty()) {
      wrong = "Ok with a display left changed";
    } else if (!unplugged_changed.empty()) {
      wrong = "a revert after the unplug left another display changed: " + unplugged_changed;
    } else if (!ok && !fault_named && !std::includes(named.begin(), named.end(), changed.begin(), changed.end())) {
      wrong = "a failure whose log does not name every display left changed";
    } else if (reverted && !ok && !stack.store->holdsRecord()) {
      wrong = "a failed revert that dropped its record";
    } else if (machine.classicLayoutRescues() != 0) {
      wrong = "a request that got through only without SDC_VIRTUAL_MODE_AWARE";
    }
    if (wrong.empty()) {
      return {};
    }
    std::ostringstream what;
    what << "fault: " << fault.str() << "\n" << wrong << ": apply result " << static_cast<int>(result);
    if (reverted) {
      what << ", revert result " << static_cast<int>(*reverted);
    }
    what << "\nnamed as not restored:";
    for (const auto& id : named) {
      what << " " << id;
    }
    what << "\nbefore:\n"
         << property::describe(before) << "after the apply:\n"
         << property::describe(after_apply) << "at the end:\n"
         << property::describe(after);
    return fail(what.str());
  }
};

TEST_P(ApplyAndRevertUnderFaults, EndAsBeforeOrNameWhatIsNot) {
  const auto family = GetParam();
  const auto seed = property::fromEnvironment("TOLVANE_PROPERTY_SEED", kDefaultSeed);
  const auto cases = property::fromEnvironment("TOLVANE_FAULT_CASES", kDefaultCases);
  std::size_t failures = 0;
  std::map<std::string, std::size_t> tally;
  for (std::uint64_t index = 0; index < cases && failures < 3; ++index) {
    const auto failure = runCase(family, seed + index, tally);
    if (!failure.empty()) {
      ADD_FAILURE() << failure;
      ++failures;
    }
  }
  std::ostringstream summary;
  for (const auto& [outcome, count] : tally) {
    summary << " " << count << " " << outcome << ";";
  }
  std::printf("%s: seed %llu, %llu cases:%s\n", nameOf(family), static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(cases), summary.str().c_str());
  // Every road is taken: applies that fail under the fault, and applies that get to a revert.
  if (cases >= 1000 && failures == 0) {
    EXPECT_GT(tally["apply failed"], cases / 50);
    EXPECT_GT(tally["applied and reverted"] + tally["revert failed"], cases / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Families, ApplyAndRevertUnderFaults,
                         ::testing::Values(Family::Flap, Family::Unplug, Family::FailingCall, Family::OtherModes),
                         [](const auto& info) { return std::string{nameOf(info.param)}; });

// Cases that sweeps over many seeds once found failing, one for each fault they showed. The
// machine, request and fault are drawn from the seed; the fault lands on a call counted in the
// library's own sequence of calls, so a change of that sequence may move it elsewhere.
struct FoundCase {
  const char* name;
  Family family;
  std::uint64_t seed;
};

class CasesFoundBySweeps : public ::testing::TestWithParam<FoundCase> {};

TEST_P(CasesFoundBySweeps, EndAsBeforeOrNameWhatIsNot) {
  std::map<std::string, std::size_t> tally;
  EXPECT_EQ(ApplyAndRevertUnderFaults::runCase(GetParam().family, GetParam().seed, tally), "");
}

INSTANTIATE_TEST_SUITE_P(Seeds, CasesFoundBySweeps,
                         ::testing::Values(
                             // A source name read fails on a rotated display's active path as its topology is set.
                             FoundCase{"UnreadActivePath", Family::FailingCall, 1692},
                             // The primary display drops off while Windows sets a topology it lays out afresh.
                             FoundCase{"PrimaryGoneDuringTheChange", Family::Flap, 6837},
                             // The topology read after the change cannot identify the primary display.
                             FoundCase{"PrimaryUnreadAfterTheChange", Family::FailingCall, 123468439},
                             // A display turned on by the apply drops off while the undo sets the topology, and comes
                             // back turned on.
                             FoundCase{"DisplayBackOnAfterTheUndo", Family::Flap, 116547},
                             // A portrait display the apply turned off drops off while the undo builds its path afresh,
                             // and the display database, asked then, keeps nothing of it.
                             FoundCase{"PortraitRebuiltWhileGone", Family::Flap, 406962694022},
                             // A display that takes its highest rate with HDR drops off as the undo's HDR blank
                             // workaround switches it back on, and as it switches it off.
                             FoundCase{"RateMovedByABlankSwitchingOn", Family::Flap, 47420612678},
                             FoundCase{"RateMovedByABlankSwitchingOff", Family::Flap, 47420629360},
                             // setHdrStates gives up and cannot read back a display it had switched.
                             FoundCase{"HdrLeftSwitchedByARefusedChange", Family::FailingCall, 123637056},
                             // A display's mode cannot be read as the HDR blank workaround switches it after a refused
                             // topology change, and the switch moves it to its highest refresh rate.
                             FoundCase{"RateMovedByASwitchOfUnreadModes", Family::FailingCall, 406962678517}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor
