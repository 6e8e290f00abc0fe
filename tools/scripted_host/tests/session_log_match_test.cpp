#include "tools/scripted_host/session_log_match.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scripted_host {
namespace {

// Two helpers started one after the other: both logs appear within the same second.
const SessionLog kFirst{"tolvane_display_helper-20270102-191434-051.log",
                        "[2027-01-02 19:14:34.051]: Info: Display helper started in restore mode (--restore flag)\n"
                        "[2027-01-02 19:14:34.052]: Info: velkor: Provided workaround settings for SettingsManager:\n"
                        "{\n"
                        "  \"hdr_blank_delay\": null\n"
                        "}\n"
                        "[2027-01-02 19:14:34.310]: Info: Display helper restore mode completed; shutting down\n"};
const SessionLog kSecond{"tolvane_display_helper-20270102-191434-402.log",
                         "[2027-01-02 19:14:34.402]: Info: Waiting for Tolvane to connect to display helper IPC...\n"};
const SessionLog kSecondPart{"tolvane_display_helper-20270102-191434-402.log.1",
                             "[2027-01-02 19:14:59.900]: Info: Display settings helper shutting down\n"};

struct MatchCase {
  std::string name;
  std::string own_output;
  std::vector<SessionLog> candidates;
  std::vector<std::string> expected;  // file names
};

class LogsWrittenBy : public ::testing::TestWithParam<MatchCase> {};

TEST_P(LogsWrittenBy, TakesTheLogsHoldingALineTheHelperPrinted) {
  std::vector<std::string> names;
  for (const auto& log : logs_written_by(GetParam().own_output, GetParam().candidates)) {
    names.push_back(log.name);
  }
  EXPECT_EQ(names, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, LogsWrittenBy,
    ::testing::Values(
        MatchCase{"FirstOfTwoGetsOnlyItsOwn",
                  "[2027-01-02 19:14:34.051]: Info: Display helper started in restore mode (--restore flag)\r\n"
                  "[2027-01-02 19:14:34.310]: Info: Display helper restore mode completed; shutting down\r\n",
                  {kFirst, kSecond},
                  {kFirst.name}},
        MatchCase{"SecondOfTwoGetsOnlyItsOwn",
                  "[2027-01-02 19:14:34.402]: Info: Waiting for Tolvane to connect to display helper IPC...\r\n",
                  {kFirst, kSecond},
                  {kSecond.name}},
        // A helper ended while its last line was on its way: the lines before it still tell.
        MatchCase{"EndedMidLine",
                  "[2027-01-02 19:14:34.051]: Info: Display helper started in restore mode (--restore flag)\n"
                  "[2027-01-02 19:14:34.310]: Info: Display helper rest",
                  {kSecond, kFirst},
                  {kFirst.name}},
        MatchCase{"EveryPartOfItsSession",
                  "[2027-01-02 19:14:34.402]: Info: Waiting for Tolvane to connect to display helper IPC...\n"
                  "[2027-01-02 19:14:59.900]: Info: Display settings helper shutting down\n",
                  {kFirst, kSecond, kSecondPart},
                  {kSecond.name, kSecondPart.name}},
        // A refused second instance prints nothing and writes no log.
        MatchCase{"PrintedNothing", "", {kFirst, kSecond}, {}},
        // The lines within a record carry no stamp and are the same in every helper's log.
        MatchCase{"SharesOnlyUnstampedLines",
                  "[2027-01-02 19:15:02.001]: Info: velkor: Provided workaround settings for SettingsManager:\n"
                  "{\n"
                  "  \"hdr_blank_delay\": null\n"
                  "}\n",
                  {kFirst, kSecond},
                  {}},
        // The same message at another millisecond is another helper's line.
        MatchCase{"SameTextAnotherTime",
                  "[2027-01-02 19:14:35.402]: Info: Waiting for Tolvane to connect to display helper IPC...\n",
                  {kFirst, kSecond},
                  {}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace scripted_host
