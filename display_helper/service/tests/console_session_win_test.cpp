// The session calls themselves, on this system.

#include <gtest/gtest.h>

#include "display_helper/service/console_session.h"

namespace display_helper {
namespace {

// The tests run in the interactive session, as the helper does when the host starts it.
TEST(ConsoleSessionOnThisSystem, TheTestRunsInTheActiveConsoleSession) {
  const auto calls = windows_session_calls();
  const auto process = calls.process_session();
  ASSERT_TRUE(process.has_value());
  const auto console = calls.console_session();
  EXPECT_NE(console, kNoConsoleSession);
  EXPECT_EQ(*process, console);
  EXPECT_FALSE(console_session_mismatch(process, console).has_value());
}

}  // namespace
}  // namespace display_helper
