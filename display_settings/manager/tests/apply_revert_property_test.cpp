// Apply and revert leave no trace: over random simulated machines and random requests, an
// Apply that succeeds reaches what it asked of the display it names, a Revert after it gives
// back what the user saw before, and an Apply that fails leaves it as it was. Refresh rates compare as the library
// compares them: within 0.9 Hz a display keeps the rate it runs (60000/1001 stays when 60/1 is asked, and the other
// way). The seed is fixed unless TOLVANE_PROPERTY_SEED gives one; a failure prints the seed that replays it alone (with
// TOLVANE_PROPERTY_CASES=1, and the library's log with TOLVANE_PROPERTY_LOG=1).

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
#include "random_cases.h"

namespace velkor {
namespace {

using property::describe;
using property::Dice;
using property::fromEnvironment;
using property::sameAsSeen;
using testing::SeenDisplay;
using testing::SimulatedDisplayMachine;
using namespace std::chrono_literals;

constexpr std::uint64_t kDefaultSeed = 0x7011A4E5EEDULL;
constexpr std::uint64_t kDefaultCases = 5000;
constexpr std::size_t kMaxDisplays = 4;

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
    const auto machine = property::randomMachine(dice, kMaxDisplays, story);
    const auto config = property::randomRequest(dice, machine->displayCount());
    // Drawn apart, so that the machines and requests of a seed stay what they were.
    Dice more{seed ^ 0x0DDBA11ULL};
    property::giveSomeHdrRateMovers(more, *machine, story);
    WorkaroundSettings workarounds;
    if (dice.chance(30)) {
      workarounds.hdr_blank_delay = 0ms;
    }
    SettingsManager manager{std::make_shared<WinDisplayDevice>(machine), std::make_shared<NoopAudioContext>(),
                            std::make_unique<PersistentState>(std::make_shared<NoopSettingsPersistence>(), false),
                            workarounds, [](std::chrono::milliseconds) {}};
    const auto before = testing::seenDisplays(*machine);
    const auto result = manager.applySettings(config);
    ++results[static_cast<int>(result)];
    const auto after_apply = testing::seenDisplays(*machine);
    const auto missed = result == ApplySettingsResult::Ok ? property::missedRequest(*machine, config) : std::string{};
    std::optional<RevertSettingsResult> reverted;
    if (result == ApplySettingsResult::Ok) {
      reverted = manager.revertSettings();
    }
    const auto after = testing::seenDisplays(*machine);
    const bool held = missed.empty() && sameAsSeen(after, before) &&
                      (!reverted || *reverted == RevertSettingsResult::Ok) && machine->classicLayoutRescues() == 0;
    if (held) {
      return {};
    }
    std::ostringstream failure;
    failure << "case seed " << seed << " (replay: TOLVANE_PROPERTY_SEED=" << seed << " TOLVANE_PROPERTY_CASES=1)\n"
            << story.str() << "request: " << toJson(config, compactJsonIndent) << "\n"
            << "apply result " << static_cast<int>(result);
    if (reverted) {
      failure << ", revert result " << static_cast<int>(*reverted);
    }
    failure << ", classic-layout rescues " << machine->classicLayoutRescues();
    if (!missed.empty()) {
      failure << "\nthe apply missed: " << missed;
    }
    failure << "\nbefore:\n"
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
