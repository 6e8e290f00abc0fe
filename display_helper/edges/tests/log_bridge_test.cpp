/*
 * Feeds log lines to the bridge's forward function with a clock and a sink under the test's
 * control, then checks which lines reach the sink and what State remembers. The map last_logged is
 * keyed by level and text, as in "3|text", and its times decide whether a repeat is dropped and
 * which entries are pruned. The fixture keeps a State of its own for each test; only the install
 * test goes through the library's logger into the shared one.
 */
#include "display_helper/edges/log_bridge.h"

#include <gtest/gtest.h>

#include "display_settings/types/logger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace display_helper {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

struct WrittenLine {
  int severity;
  std::string line;
  bool operator==(const WrittenLine&) const = default;
};

// A bridge with its own state, a settable clock and a recording sink.
class LogBridgeTest : public ::testing::Test {
 protected:
  // The time is set before the call because forward reads it through the clock it is given.
  // Nothing here waits for real time.
  void forward_at(std::int64_t at_ns, int level, const std::string& message) {
    now_ = at_ns;
    DisplayDeviceLogBridge::forward(
        state_, level, message, [this] { return now_; },
        [this](int severity, const std::string& line) {
          written_.push_back({severity, line});
        });
  }

  DisplayDeviceLogBridge::State state_;
  std::int64_t now_ = 0;
  std::vector<WrittenLine> written_;
};

// The line is written at 0 s and dropped until one nanosecond before 15 s, then written at exactly
// 15 s. At 29 s only 14 s have passed since that write, so it is dropped; at 30 s it is written a
// third time.
TEST_F(LogBridgeTest, RepeatWithinWindowIsDroppedAndWrittenAgainAfterIt) {
  forward_at(0, 3, "display gone");
  forward_at(kSecond / 2, 3, "display gone");
  forward_at(kSecond - 1, 3, "display gone");
  forward_at(15 * kSecond - 1, 3, "display gone");
  forward_at(15 * kSecond, 3, "display gone");
  // The window runs from the last line written, not from the last one seen.
  forward_at(29 * kSecond, 3, "display gone");
  forward_at(30 * kSecond, 3, "display gone");
  const std::vector<WrittenLine> expected{
      {3, "velkor: display gone"}, {3, "velkor: display gone"}, {3, "velkor: display gone"}};
  EXPECT_EQ(written_, expected);
}

TEST_F(LogBridgeTest, SameTextAtTwoLevelsIsTwoLines) {
  forward_at(0, 3, "no path");
  forward_at(1, 4, "no path");
  forward_at(2, 3, "no path");
  forward_at(3, 4, "no path");
  const std::vector<WrittenLine> expected{{3, "velkor: no path"}, {4, "velkor: no path"}};
  EXPECT_EQ(written_, expected);
}

// The second call falls inside the window, so the stored time stays 0.
TEST_F(LogBridgeTest, UnknownLevelIsRememberedButNotWritten) {
  forward_at(0, 7, "odd");
  forward_at(kSecond, 7, "odd");
  EXPECT_TRUE(written_.empty());
  ASSERT_EQ(state_.last_logged.count("7|odd"), 1U);
  EXPECT_EQ(state_.last_logged.at("7|odd"), 0);
}

TEST_F(LogBridgeTest, FullMapOfRecentLinesIsEmptiedForANewLine) {
  for (int i = 0; i < 256; ++i) {
    forward_at(i, 2, "line " + std::to_string(i));
  }
  ASSERT_EQ(state_.last_logged.size(), 256U);
  written_.clear();
  forward_at(kSecond, 2, "new line");
  EXPECT_EQ(state_.last_logged.size(), 1U);
  forward_at(2 * kSecond, 2, "line 5");
  const std::vector<WrittenLine> expected{{2, "velkor: new line"}, {2, "velkor: line 5"}};
  EXPECT_EQ(written_, expected);
}

// At 61 s the 200 old entries are 61 s old and go, while the 56 recent ones are 11 s old and stay.
// With the newest line that leaves 57.
TEST_F(LogBridgeTest, PruningDropsOnlyEntriesOlderThanAMinute) {
  for (int i = 0; i < 200; ++i) {
    forward_at(0, 2, "old " + std::to_string(i));
  }
  for (int i = 0; i < 56; ++i) {
    forward_at(50 * kSecond, 2, "recent " + std::to_string(i));
  }
  ASSERT_EQ(state_.last_logged.size(), 256U);
  forward_at(61 * kSecond, 2, "newest");
  EXPECT_EQ(state_.last_logged.size(), 57U);
  EXPECT_EQ(state_.last_logged.count("2|old 0"), 0U);
  EXPECT_EQ(state_.last_logged.count("2|recent 0"), 1U);
  written_.clear();
  // A recent entry survived, so its repeat is still suppressed.
  forward_at(62 * kSecond, 2, "recent 0");
  EXPECT_TRUE(written_.empty());
}

// The size is tested before the new line is added: 255 entries are below the threshold of 256, so
// even entries two minutes old stay.
TEST_F(LogBridgeTest, MapAtThresholdIsNotPruned) {
  for (int i = 0; i < 255; ++i) {
    forward_at(0, 2, "old " + std::to_string(i));
  }
  forward_at(120 * kSecond, 2, "one more");
  EXPECT_EQ(state_.last_logged.size(), 256U);
}

TEST_F(LogBridgeTest, ThrowingClockOrSinkDoesNotEscape) {
  EXPECT_NO_THROW(DisplayDeviceLogBridge::forward(
      state_, 2, "x", []() -> std::int64_t { throw std::runtime_error("clock"); }, [](int, const std::string&) {}));
  EXPECT_NO_THROW(DisplayDeviceLogBridge::forward(
      state_, 2, "y", [] { return std::int64_t{0}; },
      [](int, const std::string&) { throw std::runtime_error("sink"); }));
  // The line is remembered before the sink runs, so one whose sink failed still counts as logged.
  EXPECT_EQ(state_.last_logged.count("2|y"), 1U);
}

TEST(LogBridgeInstall, LibraryLinesReachTheSharedState) {
  auto& library = velkor::Logger::get();
  library.setLogLevel(velkor::Logger::LogLevel::Verbose);
  DisplayDeviceLogBridge::install();
  const std::string text = "bridge probe line";
  library.write(velkor::Logger::LogLevel::Warning, text);
  // Detaches the bridge so that later library lines do not reach it from here.
  library.setCustomCallback({});

  auto& state = DisplayDeviceLogBridge::state();
  // The shared state belongs to the whole process, so its map is read under its mutex.
  const std::lock_guard lock(state.mutex);
  EXPECT_EQ(state.last_logged.count("3|" + text), 1U);
}

// Levels 0 and 1 both become severity 1, levels 2 to 5 keep their number, and values outside 0 to
// 5 are not written.
struct SeverityRow {
  int level;
  int expected;  // 0: not written
};

class LogBridgeSeverityTest : public ::testing::TestWithParam<SeverityRow> {};

TEST_P(LogBridgeSeverityTest, LibraryLevelMapsToLogSeverity) {
  const auto row = GetParam();
  DisplayDeviceLogBridge::State state;
  std::vector<WrittenLine> written;
  DisplayDeviceLogBridge::forward(
      state, row.level, "m", [] { return std::int64_t{0}; },
      [&written](int severity, const std::string& line) {
        written.push_back({severity, line});
      });
  if (row.expected == 0) {
    EXPECT_TRUE(written.empty());
  } else {
    const std::vector<WrittenLine> expected{{row.expected, "velkor: m"}};
    EXPECT_EQ(written, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, LogBridgeSeverityTest,
                         ::testing::Values(SeverityRow{0, 1}, SeverityRow{1, 1}, SeverityRow{2, 2}, SeverityRow{3, 3},
                                           SeverityRow{4, 4}, SeverityRow{5, 5}, SeverityRow{6, 0}, SeverityRow{-1, 0}),
                         [](const auto& info) { return "level_" + std::to_string(info.index); });

}  // namespace
}  // namespace display_helper
