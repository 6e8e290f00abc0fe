/*
 * Pins how display records turn into JSON and back, with exact text on the way out and mostly
 * exact error messages on the way in. Much of it is table driven: a row struct, a parameterised
 * fixture, and an instantiation whose lambda turns the row's name into the test name, so names
 * must be unique within a table and use letters, digits or underscores. Bad requests start from
 * one complete record, have keys removed or replaced, and go through fromJson as text. Other tests
 * convert json values directly, which lets through the exceptions that fromJson turns into false
 * and a message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "display_settings/types/json.h"
#include "display_settings/types/json_records.h"

namespace velkor {
namespace {

using nlohmann::json;

// dump() without an indent puts everything on one line with no spaces between tokens, so the
// expected strings must not contain any either.
std::string compact(const json& value) { return value.dump(); }

// Sets every optional, and picks EnsurePrimary because a default record holds VerifyOnly: a reader
// that skipped device_prep would then be noticed. The refresh rate uses the Rational alternative,
// so it is written with type "rational".
SingleDisplayConfiguration fullRequest() {
  SingleDisplayConfiguration config;
  config.device_id = "{dev}";
  config.device_prep = SingleDisplayConfiguration::DevicePreparation::EnsurePrimary;
  config.resolution = Resolution{800, 600};
  config.refresh_rate = Rational{60, 1};
  config.hdr_state = HdrState::Enabled;
  return config;
}

// The record is already converted to json while the row is being built, so the test body only has
// to dump it and compare the text.
struct WrittenCase {
  const char* name;
  json written;
  const char* expected;
};

class WrittenFormTest : public ::testing::TestWithParam<WrittenCase> {};

// Keys come out sorted whatever order the writer set them in, and absent optionals as null.
TEST_P(WrittenFormTest, ExactCompactText) { EXPECT_EQ(compact(GetParam().written), GetParam().expected); }

// Leaves edid and the inner hdr_state empty so that the written form shows null at both levels.
// Tests that need them filled set them on their own copy.
EnumeratedDevice deviceWithInfo() {
  EnumeratedDevice device;
  device.device_id = "{d}";
  device.monitor_device_path = "p";
  device.display_name = "n";
  device.friendly_name = "f";
  // Initialised by position: resolution, scale, refresh rate, primary, origin, HDR state. The
  // scale holds a double and the rate a Rational, so one record covers both variant forms; the
  // negative x checks that the origin keeps its sign.
  device.info = EnumeratedDeviceInfo{{1920, 1080}, 1.25, Rational{60, 1}, true, {-1920, 0}, std::nullopt};
  device.supported_refresh_rates = {{60, 1}};
  return device;
}

// The serial number 4294967295 is the largest unsigned 32-bit value and would come out as -1 if it
// passed through a signed 32-bit type. A variant is wrapped in an object with type and value,
// because the bare number would not tell the reader which alternative to build. A delay is written
// as its plain millisecond count, so -3 ms becomes -3. Adjacent raw strings join into one literal,
// hence the pieces that break off in the middle of an object.
INSTANTIATE_TEST_SUITE_P(
    Rows, WrittenFormTest,
    ::testing::Values(
        WrittenCase{"Resolution", json(Resolution{800, 600}), R"({"height":600,"width":800})"},
        WrittenCase{"Point", json(Point{-5, 7}), R"({"x":-5,"y":7})"},
        WrittenCase{"DisplayMode", json(DisplayMode{{1, 2}, {3, 4}}),
                    R"({"refresh_rate":{"denominator":4,"numerator":3},"resolution":{"height":2,"width":1}})"},
        WrittenCase{"Edid", json(EdidData{"ABC", "00FF", 4294967295U}),
                    R"({"manufacturer_id":"ABC","product_code":"00FF","serial_number":4294967295})"},
        WrittenCase{"VariantDouble", json(DoubleOrRational{59.94}), R"({"type":"double","value":59.94})"},
        WrittenCase{"VariantRational", json(DoubleOrRational{Rational{60, 1}}),
                    R"({"type":"rational","value":{"denominator":1,"numerator":60}})"},
        WrittenCase{
            "DefaultRequest", json(SingleDisplayConfiguration{}),
            R"({"device_id":"","device_prep":"VerifyOnly","hdr_state":null,"refresh_rate":null,"resolution":null})"},
        WrittenCase{"FullRequest", json(fullRequest()),
                    R"({"device_id":"{dev}","device_prep":"EnsurePrimary","hdr_state":"Enabled",)"
                    R"("refresh_rate":{"type":"rational","value":{"denominator":1,"numerator":60}},)"
                    R"("resolution":{"height":600,"width":800}})"},
        WrittenCase{"DeviceWithoutEdid", json(deviceWithInfo()),
                    R"({"device_id":"{d}","display_name":"n","edid":null,"friendly_name":"f","info":{"hdr_state":null,)"
                    R"("origin_point":{"x":-1920,"y":0},"primary":true,"refresh_rate":{"type":"rational","value":)"
                    R"({"denominator":1,"numerator":60}},"resolution":{"height":1080,"width":1920},)"
                    R"("resolution_scale":{"type":"double","value":1.25}},"monitor_device_path":"p",)"
                    R"("supported_refresh_rates":[{"denominator":1,"numerator":60}]})"},
        WrittenCase{"NoDelay", json(WorkaroundSettings{}), R"({"hdr_blank_delay":null})"},
        WrittenCase{"Delay", json(WorkaroundSettings{std::chrono::milliseconds{-3}}), R"({"hdr_blank_delay":-3})"}),
    [](const auto& info) { return std::string{info.param.name}; });

// A complete, valid request; rows below remove or replace one key.
json validRequest() { return json(fullRequest()); }

// The message is compared in full, including the exception name and number that the JSON library
// puts in front of its own errors. Messages without that prefix come from the record conversions.
struct RequestErrorCase {
  const char* name;
  json request;
  const char* message;
};

class RequestReadErrorTest : public ::testing::TestWithParam<RequestErrorCase> {};

// Both outputs start with values that cannot come from the request: the error must be overwritten
// and the target must stay as it was. The request goes through dump() first, so it takes the same
// text path as real input.
TEST_P(RequestReadErrorTest, FailsWithExactMessageAndKeepsTarget) {
  SingleDisplayConfiguration target = fullRequest();
  // The rows built from validRequest() carry "{dev}" unless they replace it, so a reader that
  // filled the target field by field and then failed on a later key would leave that value here
  // instead of "{kept}".
  target.device_id = "{kept}";
  std::string error = "stale";
  EXPECT_FALSE(fromJson(GetParam().request.dump(), target, &error));
  EXPECT_EQ(error, GetParam().message);
  EXPECT_EQ(target.device_id, "{kept}");
}

// Works on its own copy, since value is passed by value. Erasing a key that is absent changes
// nothing, so a misspelt key would leave the request valid and the row would fail at EXPECT_FALSE.
json without(json value, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    value.erase(key);
  }
  return value;
}

// Indexing with [] replaces the key's value or inserts the key when it is absent, so this can also
// add keys.
json with(json value, const char* key, json replacement) {
  value[key] = std::move(replacement);
  return value;
}

// The same text is expected when reading an unknown name and when writing a value without a name,
// so it is shared with EnumWriteTest below.
const char* const kPrepError = "SingleDisplayConfiguration::DevicePreparation is missing enum mapping!";

// In these braces a list of pairs that each start with a string becomes a JSON object, which is
// how the nested resolution and refresh rate values are formed. FirstMissingInFieldOrder removes
// two keys and expects only device_prep to be reported, because reading stops at the first
// failure. PrepNumber gets the mapping message and not a type error: an enum is looked up by
// comparing values, so a number is simply one more value without a match. Names are matched with
// their case, both for enums and for the variant's type.
INSTANTIATE_TEST_SUITE_P(
    Rows, RequestReadErrorTest,
    ::testing::Values(
        RequestErrorCase{"MissingHdr", without(validRequest(), {"hdr_state"}),
                         "[json.exception.out_of_range.403] key 'hdr_state' not found"},
        RequestErrorCase{"FirstMissingInFieldOrder", without(validRequest(), {"resolution", "device_prep"}),
                         "[json.exception.out_of_range.403] key 'device_prep' not found"},
        RequestErrorCase{"PrepLowerCase", with(validRequest(), "device_prep", "ensureactive"), kPrepError},
        RequestErrorCase{"PrepNumber", with(validRequest(), "device_prep", 1), kPrepError},
        RequestErrorCase{"HdrUnknown", with(validRequest(), "hdr_state", "On"), "HdrState is missing enum mapping!"},
        RequestErrorCase{"DeviceIdNumber", with(validRequest(), "device_id", 3),
                         "[json.exception.type_error.302] type must be string, but is number"},
        RequestErrorCase{"ResolutionArray", with(validRequest(), "resolution", json::array({800, 600})),
                         "[json.exception.type_error.304] cannot use at() with array"},
        RequestErrorCase{"WidthString", with(validRequest(), "resolution", {{"width", "800"}, {"height", 600}}),
                         "[json.exception.type_error.302] type must be number, but is string"},
        RequestErrorCase{"VariantCapitalType",
                         with(validRequest(), "refresh_rate", {{"type", "Double"}, {"value", 60}}),
                         "Could not parse variant from type Double!"},
        RequestErrorCase{"VariantTypeNumber", with(validRequest(), "refresh_rate", {{"type", 5}, {"value", 60}}),
                         "[json.exception.type_error.302] type must be string, but is number"},
        RequestErrorCase{"VariantDoubleBoolean",
                         with(validRequest(), "refresh_rate", {{"type", "double"}, {"value", true}}),
                         "[json.exception.type_error.302] type must be number, but is boolean"},
        RequestErrorCase{"RationalWithoutDenominator",
                         with(validRequest(), "refresh_rate", {{"type", "rational"}, {"value", {{"numerator", 60}}}}),
                         "[json.exception.out_of_range.403] key 'denominator' not found"},
        RequestErrorCase{"NotAnObject", json::array(), "[json.exception.type_error.304] cannot use at() with array"}),
    [](const auto& info) { return std::string{info.param.name}; });

// Null clears an optional, while a missing key is an error as the MissingHdr row shows. Keys the
// record does not know are ignored.
TEST(RequestReadTest, NullOptionalsAndIntegerDoubleAndExtraKeys) {
  json request = validRequest();
  request["hdr_state"] = nullptr;
  request["resolution"] = nullptr;
  // The value is a JSON integer, yet the type key decides the alternative, so it has to arrive as
  // the double 60.0.
  request["refresh_rate"] = {{"type", "double"}, {"value", 60}};
  request["tolvane_extension"] = "ignored";

  SingleDisplayConfiguration config;
  std::string error;
  ASSERT_TRUE(fromJson(request.dump(), config, &error)) << error;
  EXPECT_FALSE(config.hdr_state.has_value());
  EXPECT_FALSE(config.resolution.has_value());
  ASSERT_TRUE(config.refresh_rate.has_value());
  // Index 0 is the double alternative; checking it first keeps std::get from throwing when the
  // wrong one was chosen.
  ASSERT_EQ(config.refresh_rate->index(), 0U);
  EXPECT_EQ(std::get<double>(*config.refresh_rate), 60.0);
  EXPECT_EQ(config.device_prep, SingleDisplayConfiguration::DevicePreparation::EnsurePrimary);
}

// Numbers that do not fit their field are refused instead of wrapping or being cast with
// undefined behaviour; in-range numbers of any kind and the 0/1 booleans still read.
struct NumberCase {
  const char* name;
  // Kept as JSON text because the kind of number matters: the parser stores 4294967296 as an
  // integer and 4294967296.0 as a floating-point value, and the range check has to handle both.
  const char* resolution;
  bool accepted;
  // Compared only in accepted rows; refused rows hold 0 as filler.
  std::uint32_t width;
  const char* message;
};

class ResolutionNumberTest : public ::testing::TestWithParam<NumberCase> {};

// The resolution is parsed, put into a full request, dumped and parsed again by fromJson. Numbers
// in the messages therefore appear in the library's own spelling, such as 1e+300 for an input of
// 1e300.
TEST_P(ResolutionNumberTest, RangeCheckedWidth) {
  const auto& row = GetParam();
  json request = validRequest();
  request["resolution"] = json::parse(row.resolution);
  SingleDisplayConfiguration config;
  std::string error;
  ASSERT_EQ(fromJson(request.dump(), config, &error), row.accepted) << error;
  if (row.accepted) {
    ASSERT_TRUE(config.resolution.has_value());
    EXPECT_EQ(config.resolution->width, row.width);
  } else {
    EXPECT_EQ(error, row.message);
  }
}

// The check looks at the value before truncation. 1920.9 is in range and loses its fraction, but
// -0.5 is refused although truncating it would give 0; -0.0 equals zero and passes. The upper
// limit is 4294967295, and one more is refused as an integer and as a float. HeightChecked shows
// that the message names the key that failed, not always width.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResolutionNumberTest,
    ::testing::Values(NumberCase{"Plain", R"({"width":1920,"height":1})", true, 1920, ""},
                      NumberCase{"Largest", R"({"width":4294967295,"height":1})", true, 4294967295U, ""},
                      NumberCase{"FloatTruncated", R"({"width":1920.9,"height":1})", true, 1920, ""},
                      NumberCase{"BooleanTrue", R"({"width":true,"height":1})", true, 1, ""},
                      NumberCase{"NegativeZero", R"({"width":-0.0,"height":1})", true, 0, ""},
                      NumberCase{"MinusOne", R"({"width":-1,"height":1})", false, 0,
                                 "Value -1 of key 'width' is out of range for an unsigned 32-bit number!"},
                      NumberCase{"TooLarge", R"({"width":4294967296,"height":1})", false, 0,
                                 "Value 4294967296 of key 'width' is out of range for an unsigned 32-bit number!"},
                      NumberCase{"NegativeFraction", R"({"width":-0.5,"height":1})", false, 0,
                                 "Value -0.5 of key 'width' is out of range for an unsigned 32-bit number!"},
                      NumberCase{"HugeFloat", R"({"width":1e300,"height":1})", false, 0,
                                 "Value 1e+300 of key 'width' is out of range for an unsigned 32-bit number!"},
                      NumberCase{"FloatJustAbove", R"({"width":4294967296.0,"height":1})", false, 0,
                                 "Value 4294967296.0 of key 'width' is out of range for an unsigned 32-bit number!"},
                      NumberCase{"HeightChecked", R"({"width":1,"height":-7})", false, 0,
                                 "Value -7 of key 'height' is out of range for an unsigned 32-bit number!"}),
    [](const auto& info) { return std::string{info.param.name}; });

struct PointCase {
  const char* name;
  const char* text;
  bool accepted;
  Point point;
};

class PointNumberTest : public ::testing::TestWithParam<PointCase> {};

// Converts with get() instead of fromJson, so the exception itself is visible. Only
// std::out_of_range counts as a refusal; the library's json::out_of_range does not derive from it,
// so a missing key would end the test with an uncaught exception.
TEST_P(PointNumberTest, RangeCheckedCoordinates) {
  const auto& row = GetParam();
  Point point{};
  bool accepted = true;
  try {
    point = json::parse(row.text).get<Point>();
  } catch (const std::out_of_range& error) {
    accepted = false;
    EXPECT_NE(std::string{error.what()}.find("signed 32-bit"), std::string::npos) << error.what();
  }
  ASSERT_EQ(accepted, row.accepted);
  if (accepted) {
    EXPECT_EQ(point, row.point);
  }
}

// For floats it is the truncated value that has to fit at the lower end: -2147483648.9 lies below
// the minimum but truncates toward zero to -2147483648, so it is accepted. 2147483648.0 is already
// one above the maximum and is refused, just like the integer.
INSTANTIATE_TEST_SUITE_P(
    Rows, PointNumberTest,
    ::testing::Values(PointCase{"Extremes", R"({"x":-2147483648,"y":2147483647})", true, {-2147483648, 2147483647}},
                      PointCase{"FloatsTruncate", R"({"x":-2147483648.9,"y":2.5})", true, {-2147483648, 2}},
                      PointCase{"Booleans", R"({"x":false,"y":true})", true, {0, 1}},
                      PointCase{"XTooSmall", R"({"x":-2147483649,"y":0})", false, {}},
                      PointCase{"YTooLarge", R"({"x":0,"y":2147483648})", false, {}},
                      PointCase{"YFloatTooLarge", R"({"x":0,"y":2147483648.0})", false, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

// The scale is not optional, so null is refused where hdr_state would accept it. Primary takes a
// real boolean only, although number fields such as width do accept booleans. The inner try blocks
// look at the exception and throw it again so that EXPECT_THROW still sees its type.
TEST(DeviceInfoReadTest, NullScaleAndNumericPrimaryAreRefused) {
  json info = json(*deviceWithInfo().info);
  json null_scale = info;
  null_scale["resolution_scale"] = nullptr;
  EXPECT_THROW(
      {
        try {
          (void)null_scale.get<EnumeratedDeviceInfo>();
        } catch (const json::type_error& error) {
          // 304 is the library's error for calling at() on something that is not an object; here
          // the reader looks for the variant's keys in a null.
          EXPECT_EQ(error.id, 304);
          throw;
        }
      },
      json::type_error);

  json numeric_primary = info;
  numeric_primary["primary"] = 1;
  EXPECT_THROW(
      {
        try {
          (void)numeric_primary.get<EnumeratedDeviceInfo>();
        } catch (const json::type_error& error) {
          EXPECT_EQ(std::string{error.what()}, "[json.exception.type_error.302] type must be boolean, but is number");
          throw;
        }
      },
      json::type_error);
}

// An empty milliseconds means null was read in an accepted row. In refused rows it is not looked
// at.
struct DelayCase {
  const char* name;
  const char* text;
  bool accepted;
  std::optional<std::int64_t> milliseconds;
};

class DelayReadTest : public ::testing::TestWithParam<DelayCase> {};

// Starting from 999, which no row supplies, separates the outcomes: an accepted row must replace
// it, with null clearing it, and a refused row must leave it in place.
TEST_P(DelayReadTest, NumberOrNull) {
  const auto& row = GetParam();
  WorkaroundSettings settings{std::chrono::milliseconds{999}};
  std::string error;
  ASSERT_EQ(fromJson(row.text, settings, &error), row.accepted) << error;
  if (row.accepted) {
    ASSERT_EQ(settings.hdr_blank_delay.has_value(), row.milliseconds.has_value());
    if (row.milliseconds) {
      EXPECT_EQ(settings.hdr_blank_delay->count(), *row.milliseconds);
    }
  } else {
    EXPECT_EQ(settings.hdr_blank_delay->count(), 999);
    EXPECT_FALSE(error.empty());
  }
}

// Reading a delay is stricter about kinds than reading a width, since true is refused here.
// Fractions are cut off, so 250.9 gives 250. 1e30 and 18446744073709551615 both exceed the largest
// signed 64-bit count, 9223372036854775807, and have to be refused before any cast. A missing key
// fails even though null is fine.
INSTANTIATE_TEST_SUITE_P(
    Rows, DelayReadTest,
    ::testing::Values(DelayCase{"Integer", R"({"hdr_blank_delay":250})", true, 250},
                      DelayCase{"FloatTruncated", R"({"hdr_blank_delay":250.9})", true, 250},
                      DelayCase{"Negative", R"({"hdr_blank_delay":-5})", true, -5},
                      DelayCase{"Null", R"({"hdr_blank_delay":null})", true, std::nullopt},
                      DelayCase{"Boolean", R"({"hdr_blank_delay":true})", false, {}},
                      DelayCase{"String", R"({"hdr_blank_delay":"250"})", false, {}},
                      DelayCase{"Missing", R"({})", false, {}},
                      DelayCase{"HugeFloat", R"({"hdr_blank_delay":1e30})", false, {}},
                      DelayCase{"BeyondSigned", R"({"hdr_blank_delay":18446744073709551615})", false, {}}),
    [](const auto& info) { return std::string{info.param.name}; });

// Goes through json values without making text; json_text_test.cpp covers the trip through text.
// The second request switches the refresh rate to the double alternative, and the device gets the
// two fields that deviceWithInfo() leaves empty.
TEST(RecordRoundTripTest, WrittenRecordsReadBackEqual) {
  const SingleDisplayConfiguration config = fullRequest();
  EXPECT_EQ(json(config).get<SingleDisplayConfiguration>(), config);

  SingleDisplayConfiguration double_rate = config;
  double_rate.refresh_rate = 59.94;
  EXPECT_EQ(json(double_rate).get<SingleDisplayConfiguration>(), double_rate);

  EnumeratedDevice device = deviceWithInfo();
  device.edid = EdidData{"XYZ", "0A0B", 12};
  device.info->hdr_state = HdrState::Enabled;
  EXPECT_EQ(json(device).get<EnumeratedDevice>(), device);

  const WorkaroundSettings delay{std::chrono::milliseconds{1500}};
  EXPECT_EQ(json(delay).get<WorkaroundSettings>(), delay);
}

// JSON has no infinity, and the library writes a non-finite double as null without an error.
// Writing therefore succeeds, and the loss shows up only when the text is read back and the
// variant's value is not a number.
TEST(RecordRoundTripTest, NonFiniteDoubleIsWrittenAsNullAndRefusedOnRead) {
  SingleDisplayConfiguration config = fullRequest();
  config.refresh_rate = std::numeric_limits<double>::infinity();
  const std::string text = toJson(config, compactJsonIndent);
  EXPECT_NE(text.find(R"("refresh_rate":{"type":"double","value":null})"), std::string::npos) << text;
  SingleDisplayConfiguration read_back;
  std::string error;
  EXPECT_FALSE(fromJson(text, read_back, &error));
  EXPECT_EQ(error, "[json.exception.type_error.302] type must be number, but is null");
}

// The casts make enum values that have no JSON name. Converting directly throws, while toJson
// catches the exception, returns its message in place of the text and clears the flag.
TEST(EnumWriteTest, ValueWithoutMappingIsAnError) {
  EXPECT_THROW((void)json(static_cast<HdrState>(2)), std::runtime_error);
  SingleDisplayConfiguration config;
  config.device_prep = static_cast<SingleDisplayConfiguration::DevicePreparation>(4);
  bool success = true;
  EXPECT_EQ(toJson(config, compactJsonIndent, &success), kPrepError);
  EXPECT_FALSE(success);
}

}  // namespace
}  // namespace velkor
