/*
 * Checks the conversion of wide text to UTF-8 through a WinApiLayer built on a fake platform API.
 * A table covers input that converts and must log nothing, even with the capture at verbose level,
 * and a separate test covers input that gives empty text and one error line.
 */
#include <gtest/gtest.h>

#include "display_settings/testing/fake_platform_api.h"
#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/api_utf8.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {
namespace {

using testing::LogCapture;
using Level = Logger::LogLevel;

struct Utf8Row {
  const char* name;
  std::wstring input;
  std::string expected;
};

class ToUtf8 : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(ToUtf8, ConvertsEveryCodeUnit) {
  testing::FakePlatformApi fake;
  const WinApiLayer layer{fake.api};
  LogCapture log{Level::Verbose};
  EXPECT_EQ(toUtf8(layer, GetParam().input), GetParam().expected);
  EXPECT_TRUE(log.lines().empty());
}

// The surrogate pair D83D DE00 is U+1F600, four bytes in UTF-8. The row with an inner nul passes
// its length of 3, because construction from a plain literal would stop after "A".
INSTANTIATE_TEST_SUITE_P(Table, ToUtf8,
                         ::testing::Values(Utf8Row{"Empty", L"", ""},
                                           Utf8Row{"Ascii", L"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1"},
                                           Utf8Row{"TwoAndThreeBytes", L"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
                                           Utf8Row{"SurrogatePair", L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
                                           Utf8Row{"InnerNulIsKept", std::wstring{L"A\0B", 3}, std::string{"A\0B", 3}}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(ToUtf8Failure, LoneSurrogateGivesTheEmptyTextAndTheErrorLine) {
  testing::FakePlatformApi fake;
  const WinApiLayer layer{fake.api};
  LogCapture log{Level::Info};

  // The literal is split because a "B" directly after \xD83D would be read as another hex digit.
  EXPECT_EQ(toUtf8(layer,
                   L"A\xD83D"
                   L"B"),
            "");

  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, Level::Error);
  const std::string& text = log.lines()[0].text;
  // Only the start and end of the line are compared, which leaves the reported code open.
  const std::string tail = " failed to get UTF-8 buffer size.";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_EQ(text.rfind("[code: ", 0), 0u);
}

}  // namespace
}  // namespace velkor
