/*
 * Checks the conversion to UTF-8 at two levels: the UTF-16 and UTF-32 converters directly, and
 * wide text through the public function, whose unit width depends on the platform. Well-formed
 * UTF-16 comes from a table that pairs input with exact bytes, malformed UTF-16 from a second
 * table whose rows pass only when filesystem_error is thrown. Most expected bytes outside ASCII
 * are hex escapes, so they do not depend on how the source file is encoded.
 */
#include "logging/utf8.h"
#include "logging/logging.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace logging::detail {
namespace {

// GoogleTest finds PrintTo by argument-dependent lookup, so a failing row is reported by its name
// and not as a dump of its members.
struct Utf16Case {
  const char* name;
  std::u16string input;
  std::string expected;
  friend void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }
};

class LoggingUtf16ToUtf8 : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(LoggingUtf16ToUtf8, Converts) { EXPECT_EQ(utf16_to_utf8(GetParam().input), GetParam().expected); }

// The rows cover one to four output bytes: U+FFFF is the last value that fits in three, and
// U+10FFFF is the highest that a surrogate pair can form. The lambda turns row names into test
// names, so they must stay unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Valid, LoggingUtf16ToUtf8,
                         ::testing::Values(Utf16Case{"empty", u"", ""},
                                           Utf16Case{"ascii", u"tolvane.log", "tolvane.log"},
                                           Utf16Case{"two_bytes", u"\u00e9t\u00e9", "\xC3\xA9t\xC3\xA9"},
                                           Utf16Case{"three_bytes", u"\u20ac", "\xE2\x82\xAC"},
                                           Utf16Case{"last_bmp", u"\uffff", "\xEF\xBF\xBF"},
                                           Utf16Case{"surrogate_pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                                           Utf16Case{"highest_code_point", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  std::u16string input;
  friend void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingUtf16Invalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(LoggingUtf16Invalid, RaisesThePathLibraryError) {
  EXPECT_THROW(utf16_to_utf8(GetParam().input), std::filesystem::filesystem_error);
}

INSTANTIATE_TEST_SUITE_P(Invalid, LoggingUtf16Invalid,
                         ::testing::Values(InvalidCase{"lone_high_at_end", std::u16string(u"a") + char16_t(0xD800)},
                                           InvalidCase{"high_then_letter", {char16_t(0xD83D), u'a'}},
                                           InvalidCase{"lone_low", {u'a', char16_t(0xDE00)}},
                                           InvalidCase{"two_highs", {char16_t(0xD83D), char16_t(0xD83D)}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingUtf32ToUtf8, RejectsValuesThatAreNoCodePoints) {
  EXPECT_EQ(utf32_to_utf8(U"a\U0001F600"), "a\xF0\x9F\x98\x80");
  EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t(0x110000))), std::filesystem::filesystem_error);
  EXPECT_THROW(utf32_to_utf8(std::u32string(1, char32_t(0xDC00))), std::filesystem::filesystem_error);
}

TEST(LoggingWideToUtf8, ConvertsThePlatformWideText) {
  EXPECT_EQ(wide_to_utf8(L"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // 0xD800 is wrong at either width: a high surrogate with nothing after it in 16-bit text, and no
  // scalar value in 32-bit text.
  std::wstring broken = L"x";
  broken.push_back(static_cast<wchar_t>(0xD800));
  EXPECT_THROW(wide_to_utf8(broken), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace logging::detail
