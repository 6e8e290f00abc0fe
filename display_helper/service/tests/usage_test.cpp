#include "display_helper/service/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace display_helper {
namespace {

using ::testing::HasSubstr;

// What a user who typed --help needs: every flag, what the helper does, and where the host's
// contract is written down.
TEST(Usage, NamesEveryFlagWhatTheHelperDoesAndThePage) {
  const std::string usage = kUsageText;
  for (const char* part : {"Usage: tolvane_display_helper", "--restore", "--no-startup-restore", "-h, --help",
                           "\\\\.\\pipe\\tolvane_display_helper", "puts that layout back", "docs/host-protocol.md"}) {
    EXPECT_THAT(usage, HasSubstr(part));
  }
  EXPECT_EQ(usage.back(), '\n');
}

TEST(Usage, UnknownArgumentsAreNamedInOneLineInTheirOrder) {
  EXPECT_EQ(unknown_arguments_line({"--verbose", "", "a b"}),
            "Ignoring unknown command-line arguments: \"--verbose\" \"\" \"a b\" (tolvane_display_helper --help lists "
            "the flags).");
}

}  // namespace
}  // namespace display_helper
