// Apply and revert leave no trace: over random simulated machines and random requests, an
// Apply followed by a Revert gives back what the user saw before, and an Apply that fails
// leaves it as it was. Refresh rates compare as the library compares them: within 0.9 Hz a
// display keeps the rate it runs (60000/1001 stays when 60/1 is asked, and the other way). The seed is fixed unless
// TOLVANE_PROPERTY_SEED gives one; a failure prints the seed that replays it alone (with TOLVANE_PROPERTY_CASES=1, and
// the library's log with TOLVANE_PROPERTY_LOG=1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "display_settings/manager/settings_manager.h"
#include "display_settings/testing/simulated_machines.h"
#include "display_settings/testing/simulated_view.h"
#include "display_settings/types/audio_context.h"
#include "display_settings/types/json.h"
#include "display_settings/types/logger.h"
#include "display_settings/types/settings_persistence.h"
#include "display_settings/windows/display_modes_compare.h"
#include "display_settings/windows/win_display_device.h"

namespace velkor {
namespace {

using testing::SeenDisplay;
using testing::SimulatedDisplayMachine;
using Prep = SingleDisplayConfiguration::DevicePreparation;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultSeed = 0x7011A4E5EEDULL;
constexpr std::uint64_t kDefaultCases = 5000;

// Base 0 accepts decimal, hex with 0x and octal with a leading 0: "0x10" gives 16 and "010" gives
// 8. An unset or empty variable gives the fallback, but text that starts with no number gives 0.
std::uint64_t fromEnvironment(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : fallback;
}

// The timings a monitor may offer, in its own orientation.
const std::vector<DisplayMode> kModePool{
    {{1920, 1080}, {60, 1}}, {{1920, 1080}, {60000, 1001}}, {{1920, 1080}, {144, 1}},
    {{2560, 1440}, {60, 1}}, {{2560, 1440}, {165, 1}},      {{1280, 720}, {60, 1}},
    {{3840, 2160}, {60, 1}}, {{3840, 2160}, {30, 1}},       {{1280, 1024}, {75, 1}},
};
// 120.0 matches no entry of kModePool, so some requests ask for a rate that no simulated monitor
// offers.
const std::vector<double> kRates{60.0, 59.94, 144.0, 165.0, 30.0, 75.0, 120.0};

// One engine feeds the machine, the request and the workaround choice of a case. Adding, removing
// or reordering a draw shifts the ones after it, so existing seeds then stand for different cases.
class Dice {
 public:
  explicit Dice(std::uint64_t seed) : engine_(seed) {}
  // The count must be above 0, so pick needs a non-empty list. The plain remainder gives a seed
  // the same sequence with each standard library, because the standard fixes the output of
  // mt19937_64 but not that of the library distributions.
  std::size_t below(std::size_t count) { return static_cast<std::size_t>(engine_() % count); }
  bool chance(unsigned percent) { return below(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

struct ActiveGroup {
  std::size_t adapter;
  std::uint32_t source;
  // Holds the size after rotation, the one the desktop shows; clones are matched against it.
  DisplayMode mode;
  Point position;
};

// 1-4 displays on one or two adapters. Active ones stand alone or join an earlier group on
// their adapter as its clone; each new group goes to the right of or below what is there, the
// first at the origin. Some are rotated, some have HDR, some have drivers without virtual modes.
std::shared_ptr<SimulatedDisplayMachine> randomMachine(Dice& dice, std::ostream& story) {
  auto machine = std::make_shared<SimulatedDisplayMachine>();
  const std::size_t adapters = 1 + dice.below(2);
  // Next unused source of each adapter. It only counts up, and clones reuse their group's source,
  // so two groups never share one.
  std::vector<std::uint32_t> free_source(adapters, 0);
  std::vector<std::uint32_t> sources(adapters);
  for (std::size_t adapter = 0; adapter < adapters; ++adapter) {
    sources[adapter] = static_cast<std::uint32_t>(2 + dice.below(3));
    machine->addAdapter(LUID{static_cast<DWORD>(0x1000 * (adapter + 1)), 0}, sources[adapter]);
  }

  std::vector<ActiveGroup> groups;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  const std::size_t displays = 1 + dice.below(4);
  // The first display always ends up active: the draw for an inactive one needs an earlier group,
  // and its adapter has at least 2 free sources.
  for (std::size_t display = 0; display < displays; ++display) {
    auto monitor = testing::simMonitor(display);
    monitor.supported_modes.clear();
    for (const auto& mode : kModePool) {
      if (dice.chance(50)) {
        monitor.supported_modes.push_back(mode);
      }
    }
    // Each of the 9 pool entries is left out half the time, so about 1 monitor in 512 gets none.
    // One is forced in, because front() and the later picks need a non-empty list.
    if (monitor.supported_modes.empty()) {
      monitor.supported_modes.push_back(dice.pick(kModePool));
    }
    monitor.preferred_resolution = monitor.supported_modes.front().resolution;
    monitor.hdr_supported = dice.chance(50);
    monitor.virtual_modes = dice.chance(85);
    const std::size_t adapter = dice.below(adapters);
    const auto supported = monitor.supported_modes;
    machine->addDisplay(adapter, std::move(monitor));
    if (machine->monitor(display).hdr_supported && dice.chance(50)) {
      machine->setHdr(display, HdrState::Enabled);
    }
    story << "display " << display << " on adapter " << adapter
          << (machine->monitor(display).hdr_supported ? ", HDR" : "")
          << (machine->monitor(display).virtual_modes ? "" : ", old driver");

    if (!groups.empty() && dice.chance(20)) {
      story << ", inactive\n";
      continue;
    }
    // A clone shows its group's desktop: it needs a timing of that size at some rate.
    std::vector<std::size_t> joinable;
    for (std::size_t group = 0; group < groups.size(); ++group) {
      const bool fits = std::any_of(supported.begin(), supported.end(), [&](const DisplayMode& mode) {
        return groups[group].adapter == adapter && mode.resolution == groups[group].mode.resolution;
      });
      if (fits) {
        joinable.push_back(group);
      }
    }
    if (!joinable.empty() && dice.chance(30)) {
      const auto& group = groups[dice.pick(joinable)];
      // Never empty here, since joinable holds only groups whose size this monitor supports. The
      // rate is drawn freely, so a clone may run at 144 Hz in a 1920x1080 group that started at 60
      // Hz.
      std::vector<DisplayMode> of_size;
      std::copy_if(supported.begin(), supported.end(), std::back_inserter(of_size),
                   [&](const DisplayMode& candidate) { return candidate.resolution == group.mode.resolution; });
      const DisplayMode mode = dice.pick(of_size);
      machine->activate(display, group.source, mode, group.position);
      story << ", clone at (" << group.position.x << "," << group.position.y << ") " << mode.resolution.width << "x"
            << mode.resolution.height << "@" << mode.refresh_rate.numerator << "/" << mode.refresh_rate.denominator
            << "\n";
      continue;
    }
    if (free_source[adapter] >= sources[adapter]) {
      story << ", inactive (no free source)\n";
      continue;
    }
    DisplayMode mode = dice.pick(supported);
    // 85% stay unrotated and about 7.5% get each quarter turn; the second draw is made only when
    // the first one chose a rotation.
    const auto rotation = !dice.chance(15)  ? DISPLAYCONFIG_ROTATION_IDENTITY
                          : dice.chance(50) ? DISPLAYCONFIG_ROTATION_ROTATE90
                                            : DISPLAYCONFIG_ROTATION_ROTATE270;
    // Pool timings are in the monitor's own orientation, but activate and the layout sums below
    // take the size on the desktop.
    mode.resolution = testing::rotatedSize(mode.resolution, rotation);
    Point position{0, 0};
    if (!groups.empty()) {
      // right and bottom are the far edges of what is placed, so a new group cannot overlap an
      // earlier one. After 1920x1080 at (0,0) the next goes to (1920,0) or (0,1080); if 2560x1440
      // goes to (1920,0), right becomes 4480 and bottom 1440.
      position = dice.chance(50) ? Point{right, 0} : Point{0, bottom};
    }
    const std::uint32_t source = free_source[adapter]++;
    machine->activate(display, source, mode, position, rotation);
    groups.push_back({adapter, source, mode, position});
    right = std::max(right, position.x + static_cast<std::int32_t>(mode.resolution.width));
    bottom = std::max(bottom, position.y + static_cast<std::int32_t>(mode.resolution.height));
    story << ", at (" << position.x << "," << position.y << ") " << mode.resolution.width << "x"
          << mode.resolution.height << "@" << mode.refresh_rate.numerator << "/" << mode.refresh_rate.denominator
          << " rotation " << static_cast<int>(rotation) << "\n";
  }
  machine->saveToDatabase();
  return machine;
}

SingleDisplayConfiguration randomRequest(Dice& dice, std::size_t displays) {
  SingleDisplayConfiguration config;
  // With 3 displays, 0 to 2 name a real one, 3 names an id the machine lacks, and 4 leaves
  // device_id as it was constructed.
  const auto device = dice.below(displays + 2);
  if (device < displays) {
    config.device_id = testing::simDeviceId(device);
  } else if (device == displays) {
    config.device_id = "{not-there}";
  }
  // Relies on the enumerators of Prep covering the values 0 to 3.
  config.device_prep = static_cast<Prep>(dice.below(4));
  if (dice.chance(50)) {
    // Drawn from the whole pool, not from the modes of the chosen monitor, so a request can ask
    // for a size the display does not support.
    config.resolution = dice.pick(kModePool).resolution;
  }
  if (dice.chance(30)) {
    config.refresh_rate = DoubleOrRational{dice.pick(kRates)};
  } else if (dice.chance(30)) {
    // Reached in 70% of requests and taken in 30% of those: 30% carry a double, 21% a fraction and
    // 49% no rate.
    config.refresh_rate = DoubleOrRational{dice.pick(kModePool).refresh_rate};
  }
  if (dice.chance(40)) {
    config.hdr_state = dice.chance(50) ? HdrState::Enabled : HdrState::Disabled;
  }
  return config;
}

bool sameAsSeen(const std::vector<SeenDisplay>& lhs, const std::vector<SeenDisplay>& rhs) {
  // Both lists must have the same length and order. Modes that differ must pass fuzzyEqualModes;
  // then the rate of b is copied into a, which is why a is taken by value, so that == sees no rate
  // difference. A display back at 60000/1001 instead of 60/1 is 0.06 Hz off and passes.
  return std::equal(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(), [](SeenDisplay a, const SeenDisplay& b) {
    if (a.mode != b.mode && !win_utils::fuzzyEqualModes(a.mode, b.mode)) {
      return false;
    }
    a.mode.refresh_rate = b.mode.refresh_rate;
    return a == b;
  });
}

std::string describe(const std::vector<SeenDisplay>& seen) {
  std::ostringstream text;
  for (std::size_t index = 0; index < seen.size(); ++index) {
    text << "  " << index << ": " << ::testing::PrintToString(seen[index]) << "\n";
  }
  return text.str();
}

class ApplyAndRevert : public ::testing::Test {
 protected:
  // Quiet, unless TOLVANE_PROPERTY_LOG is set for a replay.
  ApplyAndRevert() {
    Logger::get().setLogLevel(std::getenv("TOLVANE_PROPERTY_LOG") != nullptr ? Logger::LogLevel::Debug
                                                                             : Logger::LogLevel::Fatal);
  }
  ~ApplyAndRevert() override { Logger::get().setLogLevel(Logger::LogLevel::Info); }

  // Empty when the case holds; otherwise what went wrong.
  static std::string runCase(std::uint64_t seed, std::map<int, std::size_t>& results) {
    Dice dice{seed};
    std::ostringstream story;
    const auto machine = randomMachine(dice, story);
    const auto config = randomRequest(dice, machine->displayCount());
    WorkaroundSettings workarounds;
    // A zero delay keeps the HDR blank step but without a sleep; otherwise the default of
    // WorkaroundSettings stays.
    if (dice.chance(30)) {
      workarounds.hdr_blank_delay = 0ms;
    }
    SettingsManager manager{std::make_shared<WinDisplayDevice>(machine), std::make_shared<NoopAudioContext>(),
                            std::make_unique<PersistentState>(std::make_shared<NoopSettingsPersistence>(), false),
                            workarounds};
    const auto before = testing::seenDisplays(*machine);
    const auto result = manager.applySettings(config);
    ++results[static_cast<int>(result)];
    const auto after_apply = testing::seenDisplays(*machine);
    std::optional<RevertSettingsResult> reverted;
    // A failed apply is not reverted: the machine must already match the first snapshot by itself.
    if (result == ApplySettingsResult::Ok) {
      reverted = manager.revertSettings();
    }
    const auto after = testing::seenDisplays(*machine);
    // Without a revert, the snapshot and the rescue count decide alone; after an Ok apply the
    // revert must return Ok too.
    const bool held = sameAsSeen(after, before) && (!reverted || *reverted == RevertSettingsResult::Ok) &&
                      machine->classicLayoutRescues() == 0;
    if (held) {
      return {};
    }
    std::ostringstream failure;
    // This is the seed of the single case, not of the run: index 7 of a run from 1000 prints 1007,
    // and a one-case run from 1007 builds the same machine and request.
    failure << "case seed " << seed << " (replay: TOLVANE_PROPERTY_SEED=" << seed << " TOLVANE_PROPERTY_CASES=1)\n"
            << story.str() << "request: " << toJson(config, compactJsonIndent) << "\n"
            << "apply result " << static_cast<int>(result);
    if (reverted) {
      failure << ", revert result " << static_cast<int>(*reverted);
    }
    failure << ", classic-layout rescues " << machine->classicLayoutRescues() << "\nbefore:\n"
            << describe(before) << "after the apply:\n"
            << describe(after_apply) << "at the end:\n"
            << describe(after);
    return failure.str();
  }
};

TEST_F(ApplyAndRevert, LeaveNoTraceOnRandomMachines) {
  const auto seed = fromEnvironment("TOLVANE_PROPERTY_SEED", kDefaultSeed);
  const auto cases = fromEnvironment("TOLVANE_PROPERTY_CASES", kDefaultCases);
  std::size_t failures = 0;
  std::map<int, std::size_t> results;
  // Stops at the third failure, so a broad breakage does not print thousands of reports.
  for (std::uint64_t index = 0; index < cases && failures < 3; ++index) {
    const auto failure = runCase(seed + index, results);
    if (!failure.empty()) {
      ADD_FAILURE() << failure;
      ++failures;
    }
  }
  std::ostringstream summary;
  for (const auto& [result, count] : results) {
    summary << " " << count << " x " << result;
  }
  std::printf("seed %llu, %llu cases, apply results:%s\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(cases), summary.str().c_str());
  // Both roads must be taken: applies that are then reverted, and applies that fail.
  if (cases >= 100 && failures == 0) {
    // Without a failure the loop has run all its cases, so the counts add up to cases. With 5000,
    // more than 1250 must give result 0 and more than 250 another one; runs under 100 cases, such
    // as replays, are exempt.
    EXPECT_GT(results[0], cases / 4);
    EXPECT_GT(cases - results[0], cases / 20);
  }
}

}  // namespace
}  // namespace velkor
