/*
 * Feeds the console session check with made-up session numbers and compares what it logs. Each
 * table row supplies the answers of the two session calls and the expected text, so the outcome
 * does not depend on the session the tests run in. The log capture is created before the check
 * runs, so that it can see the line.
 */
#include "display_helper/service/console_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "ipc/testing/pipes_test_log.h"

namespace display_helper {
namespace {

struct SessionRow {
  const char* name;
  // Without a value, the helper's own session is unknown; the last row expects silence then, even
  // though a console session is given.
  std::optional<std::uint32_t> process;
  std::uint32_t console;
  const char* line;  // empty: no line
};

class ConsoleSession : public ::testing::TestWithParam<SessionRow> {};

TEST_P(ConsoleSession, OneErrorLineWhenTheHelperIsNotAtTheConsole) {
  platf::dxgi::testing::LogCapture log;
  SessionCalls calls;
  calls.process_session = [] { return GetParam().process; };
  calls.console_session = [] { return GetParam().console; };
  check_console_session(calls);
  const std::string expected = GetParam().line;
  if (expected.empty()) {
    EXPECT_TRUE(log.lines().empty()) << log.text();
  } else {
    // The captured line carries a "4|" prefix that the rows leave out. Comparing the whole list
    // also fails on a second line.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"4|" + expected});
  }
}

// Row names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Sessions, ConsoleSession,
    ::testing::Values(
        SessionRow{"AtTheConsole", 1u, 1u, ""},
        SessionRow{"AsAService", 0u, 1u,
                   "Display helper runs in session 0, not in the active console session (1): its display changes act "
                   "on a desktop no user sees."},
        SessionRow{"InADisconnectedSession", 3u, 2u,
                   "Display helper runs in session 3, not in the active console session (2): its display changes act "
                   "on a desktop no user sees."},
        SessionRow{"NoSessionAtTheConsole", 1u, kNoConsoleSession,
                   "Display helper runs in session 1, not in the active console session (none attached): its display "
                   "changes act on a desktop no user sees."},
        SessionRow{"OwnSessionUnknown", std::nullopt, 1u, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConsoleSessionCalls, MissingCallsLogNothing) {
  platf::dxgi::testing::LogCapture log;
  // Neither call is set here, so the check must notice that before using them.
  check_console_session({});
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace display_helper
