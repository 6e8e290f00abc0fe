/*
 * Checks display name normalizing, the set of unique modes, the log line of the call timer and the
 * recovery setting kept for each thread. The timer tests use a clock moved by hand and a captured
 * log, so durations are exact and nothing waits. The recovery tests change the setting of the main
 * thread only through scoped guards, which put it back for the tests that follow.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/api_call_timer.h"
#include "display_settings/windows/api_mode_utils.h"
#include "display_settings/windows/display_stack_recovery.h"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// `name` becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
struct NameRow {
  const char* name;
  std::string input;
  std::string normalized;
};

class DisplayNameNormalizing : public ::testing::TestWithParam<NameRow> {};

TEST_P(DisplayNameNormalizing, LowersAndKeepsTheAdapterPart) {
  EXPECT_EQ(normalizeDisplayName(GetParam().input), GetParam().normalized);
}

INSTANTIATE_TEST_SUITE_P(Table, DisplayNameNormalizing,
                         ::testing::Values(NameRow{"GdiName", "\\\\.\\DISPLAY1", "display1"},
                                           NameRow{"TwoDigits", "\\\\.\\DISPLAY12", "display12"},
                                           NameRow{"MonitorName", "DISPLAY1\\Monitor0", "display1"},
                                           NameRow{"PrefixAlone", "\\\\.\\", ""}, NameRow{"Empty", "", ""},
                                           NameRow{"PrefixOnlyAtTheStart", "X\\\\.\\DISPLAY1", "x"}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(DisplayModeSet, KeepsFractionsUnreducedAndRejectsRepeats) {
  DisplayModeSet seen;
  EXPECT_TRUE(insertUniqueDisplayMode(seen, DisplayMode{{1920, 1080}, {60, 1}}));
  // 120/2 is the same rate as 60/1, yet it counts as a new mode because numerator and denominator
  // are compared as they stand.
  EXPECT_TRUE(insertUniqueDisplayMode(seen, DisplayMode{{1920, 1080}, {120, 2}}));
  EXPECT_TRUE(insertUniqueDisplayMode(seen, DisplayMode{{1080, 1920}, {60, 1}}));
  EXPECT_FALSE(insertUniqueDisplayMode(seen, DisplayMode{{1920, 1080}, {60, 1}}));
  EXPECT_EQ(seen.size(), 3u);
}

class FakeClock {
 public:
  ApiCallTimer::Now now() {
    // The function reads `time_` through this object at each call, so a timer already built sees
    // later steps, and the clock must outlive every timer that uses it.
    return [this] { return time_; };
  }
  void advance(std::chrono::nanoseconds step) { time_ += step; }

 private:
  ApiCallTimer::Clock::time_point time_{};
};

TEST(ApiCallTimer, ReportsWholeMillisecondsAtDebug) {
  LogCapture log{Logger::LogLevel::Debug};
  FakeClock clock;
  const auto now = clock.now();
  {
    // The timer writes its line when the block ends, before the log is examined. The 12.999 ms
    // that pass are cut to 12, not rounded to 13.
    const ApiCallTimer timer{"WinApiLayer::setHdrState", "adapter=[0:1] source=0 target=2 state=Enabled", now};
    clock.advance(12ms + 999us);
  }
  { const ApiCallTimer timer{"WinApiLayer::getErrorString", "", now}; }
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].level, Logger::LogLevel::Debug);
  EXPECT_EQ(log.lines()[0].text,
            "WinApiLayer::setHdrState (adapter=[0:1] source=0 target=2 state=Enabled) completed in 12 ms");
  // An empty detail text drops the parentheses too, not just what is in them.
  EXPECT_EQ(log.lines()[1].text, "WinApiLayer::getErrorString completed in 0 ms");
}

TEST(ApiCallTimer, WritesNothingBelowDebug) {
  LogCapture log{Logger::LogLevel::Info};
  FakeClock clock;
  const auto now = clock.now();
  {
    const ApiCallTimer timer{"WinApiLayer::getHdrState", "x", now};
    clock.advance(5ms);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(DisplayStackRecoveryBehavior, GuardsNestAndRestoreWhatTheyFound) {
  // The last check expects this same value back, so the test stops here if the thread does not
  // start at Attempt.
  ASSERT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Attempt);
  {
    const ScopedDisplayStackRecoveryBehavior outer{DisplayStackRecoveryBehavior::Skip};
    EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Skip);
    {
      const ScopedDisplayStackRecoveryBehavior inner{DisplayStackRecoveryBehavior::Attempt};
      EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Attempt);
    }
    EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Skip);
    {
      // A guard that sets the value already in force must still leave Skip behind. One that merely
      // switched to the opposite value at its end would pass the Attempt block above and fail
      // here.
      const ScopedDisplayStackRecoveryBehavior inner{DisplayStackRecoveryBehavior::Skip};
      EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Skip);
    }
    EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Skip);
  }
  EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Attempt);
}

TEST(DisplayStackRecoveryBehavior, BelongsToEachThread) {
  const ScopedDisplayStackRecoveryBehavior skip{DisplayStackRecoveryBehavior::Skip};
  // Starts as the value not expected, so the later check passes only if the thread really stored
  // Attempt.
  DisplayStackRecoveryBehavior seen_by_other = DisplayStackRecoveryBehavior::Skip;
  std::thread other{[&] {
    seen_by_other = getDisplayStackRecoveryBehavior();
    setDisplayStackRecoveryBehavior(DisplayStackRecoveryBehavior::Skip);
  }};
  // Joining first makes the thread's write visible here, so `seen_by_other` needs no lock.
  other.join();
  EXPECT_EQ(seen_by_other, DisplayStackRecoveryBehavior::Attempt);
  EXPECT_EQ(getDisplayStackRecoveryBehavior(), DisplayStackRecoveryBehavior::Skip);
}

}  // namespace
}  // namespace velkor
