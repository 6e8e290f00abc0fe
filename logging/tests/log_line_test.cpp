/*
 * Checks the exact text write_log_line produces for given levels, messages and instants. A
 * parameterised suite covers each label, levels outside the range and an empty message; two single
 * tests cover sub-millisecond truncation and zero padding. Instants are built from local time
 * because the line shows local time.
 */
#include "logging/log_line.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

namespace logging::detail {
namespace {

// An instant given in local time, so the expected text holds in every time zone.
std::chrono::system_clock::time_point local_instant(int year, int month, int day, int hour, int minute, int second,
                                                    int millis) {
  // std::tm counts years from 1900 and months from 0, so February 2026 is stored as 126 and 1.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies; the zero left by tm{}
  // would claim that it doesn't.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

struct LineCase {
  const char* name;
  int level;
  const char* message;
  int millis;
  const char* expected;
  friend void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingLineFormat : public ::testing::TestWithParam<LineCase> {};

TEST_P(LoggingLineFormat, WritesStampLabelAndMessage) {
  const auto& c = GetParam();
  std::ostringstream out;
  write_log_line(out, c.level, c.message, local_instant(2026, 2, 20, 14, 3, 7, c.millis));
  EXPECT_EQ(out.str(), c.expected);
}

// The lambda turns each case name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoggingLineFormat,
    ::testing::Values(LineCase{"info", 2, "Apply done", 45, "[2026-02-20 14:03:07.045]: Info: Apply done"},
                      LineCase{"verbose", 0, "v", 0, "[2026-02-20 14:03:07.000]: Verbose: v"},
                      LineCase{"debug", 1, "d", 7, "[2026-02-20 14:03:07.007]: Debug: d"},
                      LineCase{"warning", 3, "w", 100, "[2026-02-20 14:03:07.100]: Warning: w"},
                      LineCase{"error", 4, "e", 999, "[2026-02-20 14:03:07.999]: Error: e"},
                      LineCase{"fatal", 5, "f", 1, "[2026-02-20 14:03:07.001]: Fatal: f"},
                      LineCase{"below_range_has_no_label", -1, "x", 5, "[2026-02-20 14:03:07.005]: x"},
                      LineCase{"above_range_has_no_label", 6, "x", 5, "[2026-02-20 14:03:07.005]: x"},
                      LineCase{"empty_message", 2, "", 12, "[2026-02-20 14:03:07.012]: Info: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingLineTime, TruncatesSubMillisecondRest) {
  std::ostringstream out;
  // 999,999 microseconds must give .999; rounding up would carry the line into the next year.
  write_log_line(out, 2, "m", local_instant(2026, 12, 31, 23, 59, 59, 0) + std::chrono::microseconds(999'999));
  EXPECT_EQ(out.str(), "[2026-12-31 23:59:59.999]: Info: m");
}

TEST(LoggingLineTime, UsesTwoDigitFieldsForEarlyDates) {
  std::ostringstream out;
  // Each field below ten must keep its leading zero, and 60 ms must read .060, not .60.
  write_log_line(out, 3, "m", local_instant(2027, 1, 2, 3, 4, 5, 60));
  EXPECT_EQ(out.str(), "[2027-01-02 03:04:05.060]: Warning: m");
}

}  // namespace
}  // namespace logging::detail
