/*
 * Checks how display modes are compared with tolerance, chosen from a supported list, and ordered
 * by refresh rate. The tables feed rows to one test body each: rate pairs are compared in both
 * directions, and mode requests are matched against a list with or without an aspect ratio filter.
 * The comparisons build on each other, from rates to whole modes to maps of modes by device. The
 * last tests fix the sort order of rates, including fractions that are equal in value and those
 * with a zero denominator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "display_settings/windows/display_modes_compare.h"

namespace velkor::win_utils {
namespace {

DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t numerator, std::uint32_t denominator) {
  return DisplayMode{Resolution{width, height}, Rational{numerator, denominator}};
}

struct RatePair {
  const char* name;
  Rational lhs;
  Rational rhs;
  bool equal;
};

class FuzzyRefreshRates : public ::testing::TestWithParam<RatePair> {};

TEST_P(FuzzyRefreshRates, ComparesWithinNineTenthsOfAHertz) {
  const auto& row = GetParam();
  // Run in both directions, so a difference taken without its absolute value would fail one of the
  // two checks.
  EXPECT_EQ(fuzzyEqualRefreshRates(row.lhs, row.rhs), row.equal);
  EXPECT_EQ(fuzzyEqualRefreshRates(row.rhs, row.lhs), row.equal);
}

// The limit itself counts as equal: 9/10 against 0 is exactly 0.9 and matches, while 60901/1000
// against 60 is 0.901 and does not. 60000/1001 is about 59.94, only 0.06 below 60. A zero
// denominator matches nothing, not even an identical fraction.
INSTANTIATE_TEST_SUITE_P(Rows, FuzzyRefreshRates,
                         ::testing::Values(RatePair{"ntsc_matches_sixty", {60000, 1001}, {60, 1}, true},
                                           RatePair{"one_hertz_apart", {60, 1}, {61, 1}, false},
                                           RatePair{"exactly_point_nine_apart", {9, 10}, {0, 1}, true},
                                           RatePair{"just_over_point_nine", {60901, 1000}, {60, 1}, false},
                                           RatePair{"zero_denominator_rhs", {60, 1}, {60, 0}, false},
                                           RatePair{"both_zero_denominators", {0, 0}, {0, 0}, false},
                                           RatePair{"unreduced_fractions", {120, 2}, {60, 1}, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

// The failing pairs change height, width and rate one at a time, so each part is shown to matter
// by itself.
TEST(FuzzyModes, NeedEqualSizeAndCloseRate) {
  EXPECT_TRUE(fuzzyEqualModes(mode(1920, 1080, 60, 1), mode(1920, 1080, 60000, 1001)));
  EXPECT_FALSE(fuzzyEqualModes(mode(1920, 1080, 60, 1), mode(1920, 1200, 60, 1)));
  EXPECT_FALSE(fuzzyEqualModes(mode(1920, 1080, 60, 1), mode(1280, 1080, 60, 1)));
  EXPECT_FALSE(fuzzyEqualModes(mode(1920, 1080, 60, 1), mode(1920, 1080, 144, 1)));
}

// The comparison runs one way, from expected to actual, so swapping the arguments can change the
// answer. An empty expectation holds for any actual map.
TEST(FuzzyModeMaps, ExpectedEntriesMustAllMatchActual) {
  const DeviceDisplayModeMap actual{{"A", mode(1920, 1080, 60, 1)}, {"B", mode(2560, 1440, 144, 1)}};
  EXPECT_TRUE(fuzzyEqualModeMaps(actual, {{"A", mode(1920, 1080, 60000, 1001)}}));  // extra B in actual ignored
  EXPECT_TRUE(fuzzyEqualModeMaps(actual, {}));
  EXPECT_FALSE(fuzzyEqualModeMaps(actual, {{"C", mode(1920, 1080, 60, 1)}}));
  EXPECT_FALSE(fuzzyEqualModeMaps({{"A", mode(1920, 1080, 60, 1)}}, actual));  // B missing from actual
  EXPECT_FALSE(fuzzyEqualModeMaps(actual, {{"B", mode(2560, 1440, 60, 1)}}));
}

struct ClosestRow {
  const char* name;
  DisplayMode requested;
  std::vector<DisplayMode> supported;
  // When set, modes whose aspect ratio differs from the requested one are dropped before distances
  // are compared.
  bool same_aspect_only;
  std::optional<DisplayMode> expected;
};

class ClosestSupportedMode : public ::testing::TestWithParam<ClosestRow> {};

// Distance in pixel count decides first, and distance in rate only breaks ties. For a request of
// 144 Hz at equal size, 165 is 21 away and 60 is 84 away, so 165 is chosen.
TEST_P(ClosestSupportedMode, PicksNearestPixelCountThenRefreshRate) {
  const auto& row = GetParam();
  EXPECT_EQ(closestSupportedMode(row.requested, row.supported, row.same_aspect_only), row.expected);
}

// For 1920x1080 (2073600 pixels), 1600x900 is 633600 pixels away and 3840x2160 is 6220800 away, so
// the smaller mode wins despite its 30 Hz. With the filter on, 1280x720 is taken although
// 1920x1200 is closer in pixels. Rates of 50 and 70 are both 10 from 60, so list order decides.
// The huge row multiplies to 1.6e19, which fits an unsigned 64-bit integer but not a signed one.
INSTANTIATE_TEST_SUITE_P(Rows, ClosestSupportedMode,
                         ::testing::Values(ClosestRow{"empty_list", mode(1920, 1080, 60, 1), {}, false, std::nullopt},
                                           ClosestRow{"rate_breaks_tie_of_size",
                                                      mode(2560, 1440, 144, 1),
                                                      {mode(2560, 1440, 60, 1), mode(2560, 1440, 165, 1)},
                                                      true,
                                                      mode(2560, 1440, 165, 1)},
                                           ClosestRow{"nearest_pixels_wins_over_rate",
                                                      mode(1920, 1080, 60, 1),
                                                      {mode(3840, 2160, 60, 1), mode(1600, 900, 30, 1)},
                                                      false,
                                                      mode(1600, 900, 30, 1)},
                                           ClosestRow{"aspect_filter_rejects_all",
                                                      mode(3840, 2160, 60, 1),
                                                      {mode(1920, 1200, 60, 1), mode(1280, 1024, 60, 1)},
                                                      true,
                                                      std::nullopt},
                                           ClosestRow{"aspect_filter_skips_closer_other_aspect",
                                                      mode(1920, 1080, 60, 1),
                                                      {mode(1920, 1200, 60, 1), mode(1280, 720, 60, 1)},
                                                      true,
                                                      mode(1280, 720, 60, 1)},
                                           ClosestRow{"full_tie_keeps_earlier",
                                                      mode(1920, 1080, 60, 1),
                                                      {mode(1280, 720, 50, 1), mode(1280, 720, 70, 1)},
                                                      true,
                                                      mode(1280, 720, 50, 1)},
                                           ClosestRow{"huge_sizes_do_not_overflow",
                                                      mode(4000000000u, 4000000000u, 60, 1),
                                                      {mode(1, 1, 60, 1), mode(4000000000u, 3999999999u, 60, 1)},
                                                      false,
                                                      mode(4000000000u, 3999999999u, 60, 1)}),
                         [](const auto& info) { return std::string{info.param.name}; });

// 59940/1000 is 59.94 and 60000/1001 is slightly more, about 59.94006, so the two stay distinct.
// 60/1 and 120/2 are equal in value, and the expected order reverses their input order, so the tie
// is settled by the fraction and not by position.
TEST(RefreshRateOrder, SortsByValueThenFraction) {
  std::vector<Rational> rates{{120, 2}, {60, 1}, {59940, 1000}, {144, 1}, {60000, 1001}};
  sortRefreshRates(rates);
  const std::vector<Rational> expected{{59940, 1000}, {60000, 1001}, {60, 1}, {120, 2}, {144, 1}};
  EXPECT_EQ(rates, expected);
}

// With a zero denominator on either side no quotient is formed: 30/0 sorts before 60/1 because 30
// is less than 60. The last check keeps the order strict, as sorting needs: a rate is never less
// than itself.
TEST(RefreshRateOrder, ZeroDenominatorComparesNumerators) {
  EXPECT_TRUE(refreshRateLess({30, 0}, {60, 1}));
  EXPECT_FALSE(refreshRateLess({60, 1}, {30, 0}));
  EXPECT_FALSE(refreshRateLess({60, 1}, {60, 1}));
}

}  // namespace
}  // namespace velkor::win_utils
