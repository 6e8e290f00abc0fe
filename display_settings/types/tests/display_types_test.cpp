/*
 * Pins down when display records count as equal. Enumerated device info accepts doubles that lie
 * within a small relative tolerance, while a display request compares them exactly, and fractions
 * are compared exactly in both. The tables take two forms: rows with values and an expected
 * verdict, and rows with a function that changes a freshly built object, which must then differ
 * from an unchanged one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "display_settings/types/display_types.h"

namespace velkor {
namespace {

// NaN is unequal even to itself, so both rules have to report false when it stands on both sides.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct DoubleCase {
  // Becomes part of the generated test name, so it has to be unique within its table and free of
  // spaces and punctuation.
  const char* name;
  double lhs;
  double rhs;
  // The verdicts can differ in either direction: 1.0 and 1.0 + 1e-13 are equal only under the
  // tolerant rule, two infinities only under the exact one.
  bool tolerant_equal;
  bool exact_equal;
};

class DoubleRuleTest : public ::testing::TestWithParam<DoubleCase> {};

// The other fields keep their defaults, so two such infos can differ only in the refresh rate.
// Callers may pass a plain double or a Rational, which converts to the variant on the way in.
EnumeratedDeviceInfo infoWithRefresh(DoubleOrRational refresh) {
  EnumeratedDeviceInfo info{};
  info.refresh_rate = refresh;
  return info;
}

// The request counterpart of infoWithRefresh, so the same pair of numbers can be put through both
// rules.
SingleDisplayConfiguration configWithRefresh(DoubleOrRational refresh) {
  SingleDisplayConfiguration config{};
  config.refresh_rate = refresh;
  return config;
}

// The device info compares doubles with the tolerant rule, the request with plain ==.
TEST_P(DoubleRuleTest, DeviceInfoIsTolerantAndRequestIsExact) {
  const auto& row = GetParam();
  // The bare function is checked before the records that hold the same numbers, so a failure in
  // the records alone points at their operators and not at fuzzyEqual.
  EXPECT_EQ(fuzzyEqual(row.lhs, row.rhs), row.tolerant_equal);
  EXPECT_EQ(infoWithRefresh(row.lhs) == infoWithRefresh(row.rhs), row.tolerant_equal);
  EXPECT_EQ(configWithRefresh(row.lhs) == configWithRefresh(row.rhs), row.exact_equal);

  // The scale follows the same rule as the refresh rate.
  EnumeratedDeviceInfo lhs{};
  // Both refresh rates stay at the same default, which leaves the scale to decide the result.
  EnumeratedDeviceInfo rhs{};
  lhs.resolution_scale = row.lhs;
  rhs.resolution_scale = row.rhs;
  EXPECT_EQ(lhs == rhs, row.tolerant_equal);
  // Checked separately because != must be the exact negation of ==, also for NaN, where == is
  // false and != therefore true.
  EXPECT_EQ(lhs != rhs, !row.tolerant_equal);
}

// The tolerance grows with the numbers: a gap of 1e-11 is too wide at 1.0 but accepted at 60.0,
// where it is only about 1.7e-13 of the value. Near zero it shrinks to nothing, so 0.0 and 1e-300
// differ. Infinity minus infinity is NaN, so a rule built on the difference cannot call two
// infinities equal, though plain == does.
INSTANTIATE_TEST_SUITE_P(Rows, DoubleRuleTest,
                         ::testing::Values(DoubleCase{"ZeroZero", 0.0, 0.0, true, true},
                                           DoubleCase{"ZeroNegativeZero", 0.0, -0.0, true, true},
                                           DoubleCase{"ZeroTiny", 0.0, 1e-300, false, false},
                                           DoubleCase{"OneWithin", 1.0, 1.0 + 1e-13, true, false},
                                           DoubleCase{"OneBeyond", 1.0, 1.0 + 1e-11, false, false},
                                           DoubleCase{"SixtyWithin", 60.0, 60.0 + 1e-11, true, false},
                                           DoubleCase{"NegativeWithin", -60.0, -60.0 - 1e-11, true, false},
                                           DoubleCase{"OppositeSigns", 1.0, -1.0, false, false},
                                           DoubleCase{"NaNNaN", kNaN, kNaN, false, false},
                                           DoubleCase{"NaNNumber", kNaN, 1.0, false, false},
                                           DoubleCase{"InfinityInfinity", INFINITY, INFINITY, false, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(VariantEqualityTest, AlternativeIsPartOfTheValue) {
  const DoubleOrRational as_double{60.0};
  const DoubleOrRational as_rational{Rational{60, 1}};
  // 60.0 and 60/1 describe the same rate but sit in different alternatives of the variant, and
  // neither record converts one into the other before comparing.
  EXPECT_FALSE(infoWithRefresh(as_double) == infoWithRefresh(as_rational));
  EXPECT_FALSE(configWithRefresh(as_double) == configWithRefresh(as_rational));
  EXPECT_TRUE(infoWithRefresh(as_rational) == infoWithRefresh(Rational{60, 1}));
  // 120/2 reduces to 60/1, yet numerators and denominators are compared as they stand. The
  // tolerance of the device info covers doubles only.
  EXPECT_FALSE(infoWithRefresh(as_rational) == infoWithRefresh(Rational{120, 2}));
  EXPECT_FALSE(configWithRefresh(as_rational) == configWithRefresh(Rational{120, 2}));
}

struct ModeCase {
  const char* name;
  DisplayMode rhs;
  bool equal;
};

class DisplayModeEqualityTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(DisplayModeEqualityTest, ExactFieldByField) {
  const DisplayMode lhs{{1920, 1080}, {60, 1}};
  EXPECT_EQ(lhs == GetParam().rhs, GetParam().equal);
  EXPECT_EQ(lhs != GetParam().rhs, !GetParam().equal);
}

// Swapped keeps the pixel count and exchanges width and height, so a comparison by area would miss
// it. The zero denominator is an ordinary unequal number here, as comparing modes involves no
// division.
INSTANTIATE_TEST_SUITE_P(Rows, DisplayModeEqualityTest,
                         ::testing::Values(ModeCase{"Same", {{1920, 1080}, {60, 1}}, true},
                                           ModeCase{"UnreducedFraction", {{1920, 1080}, {120, 2}}, false},
                                           ModeCase{"Numerator", {{1920, 1080}, {61, 1}}, false},
                                           ModeCase{"Denominator", {{1920, 1080}, {60, 0}}, false},
                                           ModeCase{"Width", {{1921, 1080}, {60, 1}}, false},
                                           ModeCase{"Height", {{1920, 1081}, {60, 1}}, false},
                                           ModeCase{"Swapped", {{1080, 1920}, {60, 1}}, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(RecordEqualityTest, PointAndEdidCompareEveryField) {
  EXPECT_EQ((Point{-1, 2}), (Point{-1, 2}));
  // The same two numbers exchanged, which catches a comparison that mixes up the coordinates.
  EXPECT_NE((Point{-1, 2}), (Point{2, -1}));
  const EdidData edid{"ABC", "1234", 7};
  EXPECT_EQ(edid, (EdidData{"ABC", "1234", 7}));
  // From here each line changes one field of the record, so a field left out of the comparison
  // fails on its own line.
  EXPECT_NE(edid, (EdidData{"ABD", "1234", 7}));
  EXPECT_NE(edid, (EdidData{"ABC", "1235", 7}));
  EXPECT_NE(edid, (EdidData{"ABC", "1234", 8}));
}

// The EDID and the info are filled so that rows can reset them or write through info->, which
// needs a value to be present. Two rates are listed so that both their order and their number can
// be changed.
EnumeratedDevice sampleDevice() {
  EnumeratedDevice device;
  device.device_id = "{id}";
  device.monitor_device_path = "path";
  device.display_name = "\\\\.\\DISPLAY1";
  device.friendly_name = "Monitor";
  device.edid = EdidData{"ABC", "1234", 7};
  device.info = infoWithRefresh(Rational{60, 1});
  device.supported_refresh_rates = {{60, 1}, {144, 1}};
  return device;
}

struct DeviceMutation {
  const char* name;
  // A plain function pointer is enough because the lambdas in the rows capture nothing.
  void (*mutate)(EnumeratedDevice&);
};

class EnumeratedDeviceEqualityTest : public ::testing::TestWithParam<DeviceMutation> {};

TEST_P(EnumeratedDeviceEqualityTest, AnyDifferenceMakesDevicesUnequal) {
  EnumeratedDevice changed = sampleDevice();
  GetParam().mutate(changed);
  // sampleDevice builds a new device for each comparison, so the row's mutation is the only
  // possible difference.
  EXPECT_FALSE(sampleDevice() == changed);
  EXPECT_TRUE(sampleDevice() != changed);
}

// FriendlyName changes only the case of one letter, so names compare case-sensitively.
// RatesReordered keeps the same two rates, so the order of the list is part of the value.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnumeratedDeviceEqualityTest,
    ::testing::Values(
        DeviceMutation{"DeviceId", [](EnumeratedDevice& d) { d.device_id = "{other}"; }},
        DeviceMutation{"Path", [](EnumeratedDevice& d) { d.monitor_device_path += "x"; }},
        DeviceMutation{"DisplayName", [](EnumeratedDevice& d) { d.display_name.clear(); }},
        DeviceMutation{"FriendlyName", [](EnumeratedDevice& d) { d.friendly_name = "monitor"; }},
        DeviceMutation{"EdidAbsent", [](EnumeratedDevice& d) { d.edid.reset(); }},
        DeviceMutation{"InfoAbsent", [](EnumeratedDevice& d) { d.info.reset(); }},
        DeviceMutation{"InfoPrimary", [](EnumeratedDevice& d) { d.info->primary = true; }},
        DeviceMutation{"InfoOrigin", [](EnumeratedDevice& d) { d.info->origin_point.y = 1; }},
        DeviceMutation{"InfoHdrPresent", [](EnumeratedDevice& d) { d.info->hdr_state = HdrState::Disabled; }},
        DeviceMutation{"RatesReordered",
                       [](EnumeratedDevice& d) {
                         d.supported_refresh_rates = {{144, 1}, {60, 1}};
                       }},
        DeviceMutation{"RatesShorter", [](EnumeratedDevice& d) { d.supported_refresh_rates.pop_back(); }}),
    [](const auto& info) { return std::string{info.param.name}; });

// Guards against an operator that reports every pair as different, which the mutation rows alone
// would accept.
TEST(EnumeratedDeviceEqualityTest, CopyIsEqual) {
  const EnumeratedDevice device = sampleDevice();
  const EnumeratedDevice copy = device;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(device, copy);
}

struct ConfigMutation {
  const char* name;
  void (*mutate)(SingleDisplayConfiguration&);
};

class ConfigurationEqualityTest : public ::testing::TestWithParam<ConfigMutation> {};

// Starting from a default request, which must equal another default one.
TEST_P(ConfigurationEqualityTest, DefaultEqualsDefaultAndAnyChangeDiffers) {
  EXPECT_EQ(SingleDisplayConfiguration{}, SingleDisplayConfiguration{});
  SingleDisplayConfiguration changed{};
  GetParam().mutate(changed);
  EXPECT_NE(SingleDisplayConfiguration{}, changed);
}

// ZeroResolution, ZeroRefresh and HdrDisabled store values that could be mistaken for nothing
// requested. Each must still differ from a request that leaves the field unset.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConfigurationEqualityTest,
    ::testing::Values(
        ConfigMutation{"DeviceId", [](SingleDisplayConfiguration& c) { c.device_id = "{id}"; }},
        ConfigMutation{"Prep",
                       [](SingleDisplayConfiguration& c) {
                         c.device_prep = SingleDisplayConfiguration::DevicePreparation::EnsureActive;
                       }},
        ConfigMutation{"ZeroResolution", [](SingleDisplayConfiguration& c) { c.resolution = Resolution{}; }},
        ConfigMutation{"ZeroRefresh", [](SingleDisplayConfiguration& c) { c.refresh_rate = 0.0; }},
        ConfigMutation{"HdrDisabled", [](SingleDisplayConfiguration& c) { c.hdr_state = HdrState::Disabled; }}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(WorkaroundSettingsEqualityTest, DelayPresenceAndCount) {
  using std::chrono::milliseconds;
  EXPECT_EQ(WorkaroundSettings{}, WorkaroundSettings{});
  // A delay of zero is a delay that was set, so it differs from having none.
  EXPECT_NE(WorkaroundSettings{}, WorkaroundSettings{milliseconds{0}});
  EXPECT_EQ(WorkaroundSettings{milliseconds{250}}, WorkaroundSettings{milliseconds{250}});
  EXPECT_NE(WorkaroundSettings{milliseconds{250}}, WorkaroundSettings{milliseconds{251}});
}

}  // namespace
}  // namespace velkor
