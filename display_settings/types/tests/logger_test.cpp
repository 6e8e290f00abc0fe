/*
 * Tests the logger from its level filter to the finished console line. Messages built with
 * LogWriter or passed to write go to a callback if one is set, otherwise to std::cout as a line
 * with time stamp and level prefix. The logger is one shared instance, so the fixture redirects
 * std::cout for each test and afterwards restores the stream, callback and level. Line composition
 * is tested separately with replaceable time conversion, which keeps the expected stamps
 * independent of the clock and time zone.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display_settings/types/console_line.h"
#include "display_settings/types/logger.h"

namespace velkor {
namespace {

using Level = Logger::LogLevel;

// Leaves the process-wide logger as every other test expects it, and collects console output.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = std::cout.rdbuf(console.rdbuf()); }
  // The stream buffer must go back before the fixture is destroyed, because std::cout would
  // otherwise keep pointing into the dead console member. The callback holds this pointer too and
  // has to be removed for the same reason.
  void TearDown() override {
    std::cout.rdbuf(saved_);
    Logger::get().setCustomCallback({});
    Logger::get().setLogLevel(Level::Info);
  }

  // Stores the level as an int so that tests can compare it with plain numbers. From this call on,
  // nothing reaches the console until the callback is cleared.
  void captureMessages() {
    Logger::get().setCustomCallback(
        [this](Level level, std::string text) { messages.emplace_back(static_cast<int>(level), std::move(text)); });
  }

  std::ostringstream console;
  std::vector<std::pair<int, std::string>> messages;

 private:
  // The original buffer of std::cout, borrowed and not owned; it is only kept to be put back.
  std::streambuf* saved_{nullptr};
};

TEST_F(LoggerTest, OneInstanceStartingAtInfo) {
  EXPECT_EQ(&Logger::get(), &Logger::get());
  EXPECT_FALSE(Logger::get().isLogLevelEnabled(Level::Debug));
  EXPECT_TRUE(Logger::get().isLogLevelEnabled(Level::Info));
}

// Plain ints, because some rows go beyond the named levels, such as thresholds -1 and 6 or level
// 7.
struct FilterCase {
  const char* name;
  int threshold;
  int level;
  bool emitted;
};

class LoggerFilterTest : public LoggerTest, public ::testing::WithParamInterface<FilterCase> {};

// Checks the filter twice, through the query and through a real message. The temporary LogWriter
// is gone at the end of its statement, so the message has arrived before the count is read.
TEST_P(LoggerFilterTest, LevelAtOrAboveThresholdIsEmitted) {
  const auto& row = GetParam();
  captureMessages();
  Logger::get().setLogLevel(static_cast<Level>(row.threshold));
  EXPECT_EQ(Logger::get().isLogLevelEnabled(static_cast<Level>(row.level)), row.emitted);
  // Built without asking first: write still filters.
  { LogWriter{static_cast<Level>(row.level)} << "m"; }
  EXPECT_EQ(messages.size(), row.emitted ? 1U : 0U);
}

// Levels run from 0 for verbose to 5 for fatal and are compared as numbers. A threshold of 6 thus
// silences even fatal, -1 lets everything listed through, and level 7 passes a threshold of 5
// without being a named level.
INSTANTIATE_TEST_SUITE_P(Rows, LoggerFilterTest,
                         ::testing::Values(FilterCase{"DebugUnderInfo", 2, 1, false},
                                           FilterCase{"InfoAtInfo", 2, 2, true}, FilterCase{"FatalAtInfo", 2, 5, true},
                                           FilterCase{"VerboseAtVerbose", 0, 0, true},
                                           FilterCase{"InfoUnderWarning", 3, 2, false},
                                           FilterCase{"ThresholdSixSilencesFatal", 6, 5, false},
                                           FilterCase{"NegativeThresholdLetsVerbose", -1, 0, true},
                                           FilterCase{"OutOfRangeLevelAboveThreshold", 5, 7, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The writer behaves like a stream: 42 is printed in decimal before std::hex takes effect, and 255
// after it as ff. The callback receives no stamp or prefix, and 3 is the number of Warning.
TEST_F(LoggerTest, CallbackGetsBareTextAndLevelAndConsoleStaysSilent) {
  captureMessages();
  { LogWriter{Level::Warning} << "value " << 42 << ' ' << std::hex << 255 << " done"; }
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].first, 3);
  EXPECT_EQ(messages[0].second, "value 42 ff done");
  EXPECT_TRUE(console.str().empty());
}

TEST_F(LoggerTest, LaterCallbackReplacesEarlierAndEmptyRestoresConsole) {
  captureMessages();
  int second_calls = 0;
  Logger::get().setCustomCallback([&second_calls](Level, std::string) { ++second_calls; });
  Logger::get().write(Level::Error, "to second");
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(second_calls, 1);

  Logger::get().setCustomCallback({});
  Logger::get().write(Level::Error, "to console");
  EXPECT_EQ(second_calls, 1);
  // Three spaces follow "ERROR:" because prefixes are padded to nine characters, the length of
  // "WARNING: ", so that the texts line up.
  const std::regex line{R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] ERROR:   to console\n)"};
  EXPECT_TRUE(std::regex_match(console.str(), line)) << console.str();
}

// Four threads write 200 lines each. The console is read only after all of them have joined, since
// the string stream must not be read while they write. A torn or merged line breaks the pattern or
// the total of 800.
TEST_F(LoggerTest, ConsoleLinesOfThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread] {
      for (int line = 0; line < kLines; ++line) {
        LogWriter{Level::Info} << "thread " << thread << " line " << line;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::istringstream lines{console.str()};
  // The thread number matches a single digit, so kThreads must not exceed ten without changing
  // this pattern.
  const std::regex shape{R"(\[[^\]]+\] INFO:    thread \d line \d+)"};
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// 2026-03-04 05:06:07 local, whatever the machine's time zone.
bool fixedLocalTime(std::int64_t /*seconds*/, std::tm& out) {
  out = std::tm{};
  // std::tm counts years from 1900 and months from 0, so 126 is 2026 and 2 is March.
  out.tm_year = 126;
  out.tm_mon = 2;
  out.tm_mday = 4;
  out.tm_hour = 5;
  out.tm_min = 6;
  out.tm_sec = 7;
  return true;
}

// Writes a year before it fails, so a caller that used the half-filled result would print 1999.
bool failingLocalTime(std::int64_t /*seconds*/, std::tm& out) {
  out.tm_year = 99;
  return false;
}

// The time is given in nanoseconds since the epoch. fixedLocalTime ignores the whole seconds, so
// only the fraction changes the expected text.
struct LineCase {
  const char* name;
  int level;
  std::int64_t nanoseconds;
  bool local_time_works;
  const char* expected;
};

class ConsoleLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConsoleLineTest, StampPrefixAndText) {
  const auto& row = GetParam();
  const auto local_time = row.local_time_works ? console_line::LocalTimeFunction{fixedLocalTime}
                                               : console_line::LocalTimeFunction{failingLocalTime};
  EXPECT_EQ(console_line::compose(static_cast<Level>(row.level), "text", row.nanoseconds, local_time), row.expected);
}

// Milliseconds are cut off, not rounded, and padded to three digits: 1'007'999'999 leaves a
// fraction of 7'999'999 ns, which prints as .007. A level without a name gets no prefix, and the
// text follows the stamp directly.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConsoleLineTest,
    ::testing::Values(LineCase{"Verbose", 0, 1'000'000'000, true, "[2026-03-04 05:06:07.000] VERBOSE: text"},
                      LineCase{"Debug", 1, 1'000'000'000, true, "[2026-03-04 05:06:07.000] DEBUG:   text"},
                      LineCase{"Info", 2, 1'000'000'000, true, "[2026-03-04 05:06:07.000] INFO:    text"},
                      LineCase{"Warning", 3, 1'000'000'000, true, "[2026-03-04 05:06:07.000] WARNING: text"},
                      LineCase{"Error", 4, 1'000'000'000, true, "[2026-03-04 05:06:07.000] ERROR:   text"},
                      LineCase{"Fatal", 5, 1'000'000'000, true, "[2026-03-04 05:06:07.000] FATAL:   text"},
                      LineCase{"LevelSevenHasNoPrefix", 7, 1'000'000'000, true, "[2026-03-04 05:06:07.000] text"},
                      LineCase{"MillisecondsPadded", 2, 1'007'999'999, true, "[2026-03-04 05:06:07.007] INFO:    text"},
                      LineCase{"MillisecondsFull", 2, 1'999'000'000, true, "[2026-03-04 05:06:07.999] INFO:    text"}),
    [](const auto& info) { return std::string{info.param.name}; });

// The failed conversion had set the year to 1999, yet the line must show 1900, the value of a
// zeroed std::tm. The milliseconds come from the nanosecond value and survive as .042.
TEST(ConsoleLineTest, FailedConversionStillGivesALineWithAllZeroTime) {
  const std::string line =
      console_line::compose(Level::Info, "text", 1'042'000'000, console_line::LocalTimeFunction{failingLocalTime});
  // A day of the month of 0 is printed as "00" by glibc and left out by the Windows runtime.
  EXPECT_EQ(line.rfind("[1900-01-", 0), 0U) << line;
  const std::string tail{" 00:00:00.042] INFO:    text"};
  // Stops here for a line that is too short, since the unsigned subtraction below would wrap
  // around and make substr throw.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

// Calls the real system conversion, which the tests above replace with their own functions.
TEST(ConsoleLineTest, SystemConversionOfAKnownInstant) {
  std::tm converted{};
  ASSERT_TRUE(console_line::systemLocalTime(86400 * 365, converted));
  // One year after the epoch is 1971 in every time zone.
  EXPECT_EQ(converted.tm_year, 71);
}

}  // namespace
}  // namespace velkor
