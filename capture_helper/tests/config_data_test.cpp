/*
 * Checks how an 80-byte configuration message becomes a ConfigData, a log line and a log level.
 * The first tests call the pure functions directly: parsing, the description, the UTF-16
 * conversion and the pixel format. The later ones send messages through ConfigIntake, which keeps
 * the first message of the right size and ignores what follows. Captured log lines read as
 * severity, a bar, then the text, and a count may be asked for with just the start of a line. The
 * last fixture lets the intake change the process-wide logging core, so it has to restore the
 * filter afterwards.
 */
#include "capture_helper/config_data.h"

#include "capture_helper/testing/test_support.h"
#include "ipc/testing/pipes_test_log.h"
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <boost/log/core.hpp>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;
using testing::config_bytes;

// The low part has four different bytes, so a wrong byte order shows: 0x89ABCDEF read the other
// way round would be 0xEFCDAB89. The high part is signed and has to come back as -2, not as a
// large positive number.
TEST(capture_helper_config, fields_are_read_little_endian_from_their_offsets) {
  const auto bytes = config_bytes(1, 3, u"\\\\.\\DISPLAY2", 0x89ABCDEF, -2);
  const auto config = parse_config_data(bytes);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->hdr, 1);
  EXPECT_EQ(config->log_level, 3);
  EXPECT_EQ(display_name_of(*config), u"\\\\.\\DISPLAY2");
  EXPECT_EQ(config->adapter_luid.low_part, 0x89ABCDEFu);
  EXPECT_EQ(config->adapter_luid.high_part, -2);
  EXPECT_FALSE(config->adapter_luid.is_default());
}

// The size is the whole test of validity. One byte less, one byte more and two messages' worth are
// refused, while 80 zero bytes parse, so the content itself is not checked here.
TEST(capture_helper_config, only_exactly_eighty_bytes_are_a_configuration) {
  for (const std::size_t size : {0u, 1u, 79u, 81u, 160u}) {
    const std::vector<std::uint8_t> bytes(size, 0);
    EXPECT_FALSE(parse_config_data(bytes).has_value()) << size;
  }
  EXPECT_TRUE(parse_config_data(std::vector<std::uint8_t>(80, 0)).has_value());
}

// One row of the description test. The name becomes the suffix of the test's name, so it must be
// unique and made of letters, digits and underscores. The display is UTF-16 as in the message, the
// expected line UTF-8.
struct DescribeCase {
  const char* name;
  std::int32_t hdr;
  std::u16string display;
  std::uint32_t low;
  std::int32_t high;
  std::string expected;
};

class capture_helper_config_describe : public ::testing::TestWithParam<DescribeCase> {};

// The log level is 2 in every row and does not appear in the expected line.
TEST_P(capture_helper_config_describe, line_shows_name_and_luid_in_lower_case_hex) {
  const auto& row = GetParam();
  const auto config = parse_config_data(config_bytes(row.hdr, 2, row.display, row.low, row.high));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(describe_config(*config), row.expected);
}

// The LUID prints as high part, colon, low part, without leading zeros: 0x1A2B with high part 0
// gives 0:1a2b, and a high part of -1 gives ffffffff. The 32-unit name fills its field with no
// terminator, so reading has to stop at the field's end. The last literal is split after \x89
// because the c of "cran" is a hex digit and would otherwise join the escape.
INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_config_describe,
    ::testing::Values(
        DescribeCase{"primary_default_adapter", 0, u"", 0, 0,
                     "Received config data: hdr: 0, display: '', adapter LUID: 0:0"},
        DescribeCase{"high_zero_low_1a2b", 1, u"\\\\.\\DISPLAY1", 0x1A2B, 0,
                     "Received config data: hdr: 1, display: '\\\\.\\DISPLAY1', adapter LUID: 0:1a2b"},
        DescribeCase{"negative_high_part_as_unsigned", 0, u"X", 0xFFFFFFFF, -1,
                     "Received config data: hdr: 0, display: 'X', adapter LUID: ffffffff:ffffffff"},
        DescribeCase{"full_32_units_without_nul", 0, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 1, 2,
                     "Received config data: hdr: 0, display: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345', adapter LUID: 2:1"},
        DescribeCase{"non_ascii_name", 0, u"\u00C9cran", 0, 0,
                     "Received config data: hdr: 0, display: '\xC3\x89"
                     "cran', adapter LUID: 0:0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
  const char* name;
  std::u16string input;
  std::string expected;
};

class capture_helper_utf16_to_utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(capture_helper_utf16_to_utf8, converts) { EXPECT_EQ(utf16_to_utf8(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_utf16_to_utf8,
    ::testing::Values(Utf8Case{"ascii", u"DISPLAY1", "DISPLAY1"}, Utf8Case{"two_byte", u"\u00E9", "\xC3\xA9"},
                      Utf8Case{"three_byte", u"\u20AC", "\xE2\x82\xAC"},
                      Utf8Case{"surrogate_pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
                      Utf8Case{"lone_high_surrogate", std::u16string(1, char16_t(0xD83D)) + u"a",
                               "\xEF\xBF\xBD"
                               "a"},
                      Utf8Case{"lone_low_surrogate", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows -1 and 7 tell a test for nonzero from a test for 1 or for a positive value.
TEST(capture_helper_config, pixel_format_is_ten_for_any_nonzero_hdr_else_eighty_seven) {
  for (const auto& [hdr, format] :
       std::vector<std::pair<std::int32_t, std::uint32_t>>{{0, 87}, {1, 10}, {-1, 10}, {7, 10}}) {
    ConfigData config;
    config.hdr = hdr;
    EXPECT_EQ(pixel_format_for(config), format) << hdr;
  }
}

// The intake with a recorder in place of the logging core's filter.
class capture_helper_config_intake : public ::testing::Test {
 protected:
  std::vector<int> _levels_set;
  // The callback stands where the core filter would be set, so these tests see each requested
  // level without changing what the process logs.
  ConfigIntake _intake{[this](int level) { _levels_set.push_back(level); }};
  LogCapture _log;
};

// The good message less its last byte has 79 bytes, with one added it has 81. Neither may use up
// the single configuration the intake accepts, so the 80-byte message sent last still has to be
// taken.
TEST_F(capture_helper_config_intake, wrong_sized_messages_are_ignored_silently_until_the_real_one) {
  auto good = config_bytes(1, 2, u"D", 5, 0);
  std::vector<std::uint8_t> short_one(good.begin(), good.end() - 1);
  std::vector<std::uint8_t> long_one(good);
  long_one.push_back(0);
  _intake.on_config_message(short_one);
  _intake.on_config_message(long_one);
  EXPECT_FALSE(_intake.received());
  EXPECT_TRUE(_log.lines().empty());

  _intake.on_config_message(good);
  ASSERT_TRUE(_intake.received());
  EXPECT_EQ(_intake.data().hdr, 1);
  EXPECT_EQ(_log.count("2|Received config data: hdr: 1, display: 'D', adapter LUID: 0:5"), 1u);
}

// The second message differs in every field checked below. Had its level been applied, the
// recorder would hold 3 and 0 instead of 3 alone.
TEST_F(capture_helper_config_intake, only_the_first_configuration_counts) {
  _intake.on_config_message(config_bytes(0, 3, u"FIRST", 1, 0));
  _intake.on_config_message(config_bytes(1, 0, u"SECOND", 2, 0));
  ASSERT_TRUE(_intake.received());
  EXPECT_EQ(display_name_of(_intake.data()), u"FIRST");
  EXPECT_EQ(_intake.data().hdr, 0);
  EXPECT_EQ(_levels_set, std::vector<int>{3});
  EXPECT_EQ(_log.count("2|Received config data"), 1u);
}

// Level 2 is the one value for which the intake leaves the filter as it is; the callback is not
// called at all.
TEST_F(capture_helper_config_intake, level_two_changes_no_filter_and_logs_no_update) {
  _intake.on_config_message(config_bytes(0, 2, u"", 0, 0));
  EXPECT_TRUE(_levels_set.empty());
  EXPECT_EQ(_log.count("2|Log level updated from config"), 0u);
}

// Zero is a real level here, not a sign for "unset": it reaches the callback and is logged.
TEST_F(capture_helper_config_intake, other_levels_set_the_filter_and_say_so) {
  _intake.on_config_message(config_bytes(0, 0, u"", 0, 0));
  EXPECT_EQ(_levels_set, std::vector<int>{0});
  EXPECT_EQ(_log.count("2|Log level updated from config: 0"), 1u);
}

// The real core filter: what a level does to records that both filters must pass.
class capture_helper_config_core_filter : public ::testing::Test {
 protected:
  // The core belongs to the whole process, so a filter left behind would hide log lines from tests
  // that run later.
  ~capture_helper_config_core_filter() override { boost::log::core::get()->reset_filter(); }
  LogCapture _log;
};

// The two lines about the configuration have severity 2. They are missing from the capture because
// the new filter is in force before they are written; the configuration itself is still taken.
TEST_F(capture_helper_config_core_filter, level_four_hides_its_own_update_and_config_lines) {
  ConfigIntake intake;
  intake.on_config_message(config_bytes(0, 4, u"", 0, 0));
  ASSERT_TRUE(intake.received());
  BOOST_LOG(logging::warning_logger) << "below";
  BOOST_LOG(logging::error_logger) << "at";
  EXPECT_EQ(_log.lines(), std::vector<std::string>{"4|at"});
}

// The core starts by hiding everything below 3. A record of severity 0 gets through afterwards, so
// the new level takes the old filter's place and is not combined with it.
TEST_F(capture_helper_config_core_filter, level_zero_replaces_a_stricter_core_filter) {
  set_core_min_level(3);
  ConfigIntake intake;
  intake.on_config_message(config_bytes(0, 0, u"", 0, 0));
  BOOST_LOG(logging::verbose_logger) << "verbose";
  EXPECT_EQ(_log.count("0|verbose"), 1u);
}

}  // namespace
}  // namespace capture_helper
