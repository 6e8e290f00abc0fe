/*
 * Pins the JSON text that toJson writes and the way fromJson accepts or refuses a text, using
 * tables of rows run through parameterised tests. Value rows are compared with exact compact and
 * indent-2 text, and failure rows check the result, the message and the untouched target together.
 * Two further tables push values of many types through shared templates, one writing and reading
 * back, the other appending a NUL byte to a valid text. The rows hold plain function pointers, so
 * one table can mix value types. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "display_settings/types/json.h"

namespace velkor {
namespace {

// The value's type differs from row to row, so it is hidden behind a function that takes only the
// indent and picks its own toJson overload. A plain pointer accepts only lambdas without captures,
// so a row must build its value inside the lambda.
struct TextCase {
  const char* name;
  std::string compact;
  std::string indented;
  std::string (*write)(const JsonIndent&);
};

class ToJsonTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ToJsonTextTest, CompactAndIndentTwo) {
  const auto& row = GetParam();
  EXPECT_EQ(row.write(compactJsonIndent), row.compact);
  EXPECT_EQ(row.write(JsonIndent{2}), row.indented);
  // The first expectation already ties the output to the row, so this also catches a row whose
  // expected compact text was itself written with a line break.
  EXPECT_EQ(row.compact.find('\n'), std::string::npos);
}

// Expected object keys stand in alphabetical order because nlohmann::json keeps its objects
// sorted: denominator comes before numerator and height before width, whatever order the record
// writes them in. The last argument turns the row name into the test name, so names must be unique
// within the table and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, ToJsonTextTest,
    ::testing::Values(
        TextCase{"EmptyTopology", "[]", "[]", [](const JsonIndent& i) { return toJson(ActiveTopology{}, i); }},
        TextCase{"EmptySet", "[]", "[]", [](const JsonIndent& i) { return toJson(std::set<std::string>{}, i); }},
        TextCase{"EmptyHdrMap", "{}", "{}", [](const JsonIndent& i) { return toJson(HdrStateMap{}, i); }},
        TextCase{"True", "true", "true", [](const JsonIndent& i) { return toJson(true, i); }},
        TextCase{"DeviceId", R"("{ab-cd}")", R"("{ab-cd}")",
                 [](const JsonIndent& i) { return toJson(std::string{"{ab-cd}"}, i); }},
        TextCase{"Topology", R"([["A","B"],["C"]])", "[\n  [\n    \"A\",\n    \"B\"\n  ],\n  [\n    \"C\"\n  ]\n]",
                 [](const JsonIndent& i) {
                   return toJson(ActiveTopology{{"A", "B"}, {"C"}}, i);
                 }},
        TextCase{"SetSortedAndMerged", R"(["a","b"])", "[\n  \"a\",\n  \"b\"\n]",
                 [](const JsonIndent& i) {
                   // The set drops the second "b" and sorts before any JSON is made, hence two
                   // elements in the text.
                   return toJson(std::set<std::string>{"b", "a", "b"}, i);
                 }},
        TextCase{"HdrMapWithAbsent", R"({"A":null,"B":"Enabled"})", "{\n  \"A\": null,\n  \"B\": \"Enabled\"\n}",
                 [](const JsonIndent& i) {
                   // A device without a known state keeps its key and gets null; dropping the key
                   // would lose the device when the text is read back.
                   return toJson(HdrStateMap{{"B", HdrState::Enabled}, {"A", std::nullopt}}, i);
                 }},
        TextCase{"ModeMap",
                 R"({"A":{"refresh_rate":{"denominator":1,"numerator":60},"resolution":{"height":2,"width":1}}})",
                 "{\n  \"A\": {\n    \"refresh_rate\": {\n      \"denominator\": 1,\n      \"numerator\": 60\n    },\n"
                 "    \"resolution\": {\n      \"height\": 2,\n      \"width\": 1\n    }\n  }\n}",
                 [](const JsonIndent& i) {
                   return toJson(DeviceDisplayModeMap{{"A", {{1, 2}, {60, 1}}}}, i);
                 }},
        TextCase{"EmptyDeviceList", "[]", "[]", [](const JsonIndent& i) { return toJson(EnumeratedDeviceList{}, i); }},
        TextCase{"NonAsciiKeptAsUtf8", "\"Caf\xC3\xA9\"", "\"Caf\xC3\xA9\"",
                 [](const JsonIndent& i) { return toJson(std::string{"Caf\xC3\xA9"}, i); }}),
    [](const auto& info) { return std::string{info.param.name}; });

// The byte 0xFF occurs in no valid UTF-8 text. The strict error handler makes dump throw, and
// toJson returns the exception's message alone, with nothing of the valid "ok" entry before it.
TEST(ToJsonFailureTest, InvalidUtf8GivesMessageAndClearsFlag) {
  const ActiveTopology topology{{"ok", "bad\xFF"}};
  // Starts as the opposite of the expected result, so a flag that toJson never touched would fail
  // the test.
  bool success = true;
  const std::string text = toJson(topology, compactJsonIndent, &success);
  EXPECT_FALSE(success);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
  // means the message begins with that tag, npos that it does not.
  EXPECT_EQ(text.rfind("[json.exception.type_error.316]", 0), 0U) << text;
  // Without a flag the message still stands in for the text.
  EXPECT_EQ(toJson(topology, JsonIndent{2}), text);
}

TEST(ToJsonFailureTest, SuccessSetsFlag) {
  bool success = false;
  EXPECT_EQ(toJson(EdidData{"ABC", "0001", 2}, compactJsonIndent, &success),
            R"({"manufacturer_id":"ABC","product_code":"0001","serial_number":2})");
  EXPECT_TRUE(success);
}

// Only a part of the message is compared, since the library's messages also carry positions and
// details that a row need not fix.
struct ParseFailureCase {
  const char* name;
  std::string text;
  const char* message_part;
};

class FromJsonParseFailureTest : public ::testing::TestWithParam<ParseFailureCase> {};

TEST_P(FromJsonParseFailureTest, FalseWithMessageAndTargetKept) {
  // Starts non-empty so that clearing or partly filling the target would show. ElementWrongKind
  // depends on this: "a" converts before the 2 fails, yet must not reach the target.
  std::set<std::string> target{"kept"};
  std::string error;
  EXPECT_FALSE(fromJson(GetParam().text, target, &error));
  EXPECT_NE(error.find(GetParam().message_part), std::string::npos) << error;
  EXPECT_EQ(target, std::set<std::string>{"kept"});
  // Without an error text the result alone reports it.
  EXPECT_FALSE(fromJson(GetParam().text, target));
}

// The rows fail at different stages. Empty is refused by fromJson itself, the NUL rows before the
// parser runs, comments, trailing text and bad UTF-8 by the parser, and the last two only when the
// parsed value is converted to a set. The NUL is appended as a char because a literal converted to
// std::string ends at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Rows, FromJsonParseFailureTest,
    ::testing::Values(
        ParseFailureCase{"Empty", "",
                         "attempting to parse an empty input; check that your input string or stream contains the "
                         "expected JSON"},
        ParseFailureCase{"TrailingComment", R"(["a"] // note)", "[json.exception.parse_error.101]"},
        ParseFailureCase{"LeadingComment", "/* c */ [\"a\"]", "[json.exception.parse_error.101]"},
        ParseFailureCase{"TrailingText", R"(["a"] ["b"])", "[json.exception.parse_error.101]"},
        ParseFailureCase{"TextAfterANulByte", std::string(R"(["a"])") + '\0' + R"(["b"])", "a NUL byte"},
        ParseFailureCase{"NulByteAtTheEnd", std::string(R"(["a"])") + '\0', "a NUL byte"},
        ParseFailureCase{"InvalidUtf8InString", "[\"a\xFF\"]", "[json.exception.parse_error.101]"},
        ParseFailureCase{"WrongKind", R"({"a":1})", "type must be array, but is object"},
        ParseFailureCase{"ElementWrongKind", R"(["a",2])", "type must be string, but is number"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(FromJsonTest, ByteOrderMarkAndTrailingWhiteSpaceAreAccepted) {
  std::set<std::string> target;
  std::string error;
  // The first three bytes are the UTF-8 byte order mark, which the library's lexer skips at the
  // start of a text.
  ASSERT_TRUE(fromJson("\xEF\xBB\xBF[\"a\"] \n\t", target, &error)) << error;
  EXPECT_EQ(target, std::set<std::string>{"a"});
}

TEST(FromJsonTest, SuccessReplacesWholeTargetAndClearsError) {
  std::set<std::string> target{"old", "a"};
  std::string error = "previous message";
  ASSERT_TRUE(fromJson(R"(["b","a","b"])", target, &error));
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // inside the braces.
  EXPECT_EQ(target, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(error.empty());

  // Maps are replaced as well, not merged: "old" must be gone afterwards.
  HdrStateMap states{{"old", HdrState::Enabled}};
  ASSERT_TRUE(fromJson(R"({"A":null,"B":"Disabled"})", states, &error)) << error;
  EXPECT_EQ(states, (HdrStateMap{{"A", std::nullopt}, {"B", HdrState::Disabled}}));
}

// The text is valid JSON, so the failure comes from converting "On", which names no state. The
// whole message is compared, so it must arrive without any prefix.
TEST(FromJsonTest, RecordHookErrorBecomesFalseAndMessage) {
  HdrStateMap states{{"kept", HdrState::Enabled}};
  std::string error;
  EXPECT_FALSE(fromJson(R"({"A":"On"})", states, &error));
  EXPECT_EQ(error, "HdrState is missing enum mapping!");
  EXPECT_EQ(states, (HdrStateMap{{"kept", HdrState::Enabled}}));
}

// Hides the value type behind a yes-or-no function, which lets two suites share the struct: one
// fills it with round trips, the other with refusal checks.
struct RoundTripCase {
  const char* name;
  bool (*round_trip)();
};

class TextRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Needs a T that can be default-built and compared. No success flag is needed: if writing failed,
// the returned message starts with "[json.exception", which is not JSON, so reading it fails too.
template <typename T>
bool roundTrips(const T& value) {
  for (const JsonIndent& indent : {compactJsonIndent, JsonIndent{2}}) {
    T read_back{};
    std::string error;
    if (!fromJson(toJson(value, indent), read_back, &error) || !(read_back == value)) {
      return false;
    }
  }
  return true;
}

TEST_P(TextRoundTripTest, WrittenTextReadsBackEqual) { EXPECT_TRUE(GetParam().round_trip()); }

INSTANTIATE_TEST_SUITE_P(
    Rows, TextRoundTripTest,
    ::testing::Values(
        RoundTripCase{"Workarounds", [] { return roundTrips(WorkaroundSettings{std::chrono::milliseconds{250}}); }},
        RoundTripCase{"ModeMap",
                      [] {
                        return roundTrips(DeviceDisplayModeMap{{"A", {{1920, 1080}, {59940, 1000}}}});
                      }},
        RoundTripCase{"Topology",
                      [] {
                        return roundTrips(ActiveTopology{{"B", "A"}, {"C"}});
                      }},
        RoundTripCase{"Edid",
                      [] {
                        // The largest unsigned 32-bit number; a reader that went through a signed
                        // 32-bit value could not give it back.
                        return roundTrips(EdidData{"ABC", "FFFF", 4294967295U});
                      }},
        RoundTripCase{
            "DeviceList",
            [] {
              EnumeratedDevice device;
              device.device_id = "{a}";
              // Puts a fraction, a floating-point number and a negative coordinate into one
              // record; the default-built device after it covers fields that were never set.
              device.info = EnumeratedDeviceInfo{{1, 2}, Rational{1, 1}, 59.94, false, {3, -4}, HdrState::Enabled};
              return roundTrips(EnumeratedDeviceList{device, EnumeratedDevice{}});
            }},
        RoundTripCase{"Request",
                      [] {
                        SingleDisplayConfiguration config;
                        config.refresh_rate = 119.88;
                        config.hdr_state = HdrState::Disabled;
                        return roundTrips(config);
                      }},
        RoundTripCase{"String", [] { return roundTrips(std::string{"quote\" and \\ and \n"}); }},
        RoundTripCase{"False", [] { return roundTrips(false); }}),
    [](const auto& info) { return std::string{info.param.name}; });

// The JSON library stops at a NUL byte as at the end of its input; each reader must still see the
// whole text, so a value followed by a NUL and more text is not one JSON value.
template <typename T>
bool refusesTextAfterANul(const T& value) {
  const auto text = toJson(value, compactJsonIndent);
  // For the value true the texts are true plus NUL, true plus NUL and junk, and true plus NUL and
  // true again. The length 5 is needed because without it the string would end at the leading NUL
  // and the tail would be empty.
  for (const std::string& tail : {std::string(1, '\0'), std::string("\0junk", 5), std::string(1, '\0') + text}) {
    T target{};
    std::string error;
    // fromJson must come first, as it fills the error examined next. Asking for the NUL message
    // keeps a refusal for some other reason from passing.
    if (fromJson(text + tail, target, &error) || error.find("a NUL byte") == std::string::npos || !(target == T{})) {
      return false;
    }
  }
  // The counterpart: the same text without a tail must read, which shows that the tail caused the
  // refusals.
  T read_back{};
  return fromJson(text, read_back) && read_back == value;
}

class TextAfterANulTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(TextAfterANulTest, IsRefusedAndTheTargetKept) { EXPECT_TRUE(GetParam().round_trip()); }

// One row for each type that has a fromJson overload. The table is kept by hand, so a new overload
// needs its own row here.
INSTANTIATE_TEST_SUITE_P(
    EveryReader, TextAfterANulTest,
    ::testing::Values(
        RoundTripCase{"PersistedState",
                      [] {
                        PersistedDisplayState state;
                        state.initial.topology = {{"A"}};
                        return refusesTextAfterANul(state);
                      }},
        RoundTripCase{"Workarounds",
                      [] { return refusesTextAfterANul(WorkaroundSettings{std::chrono::milliseconds{250}}); }},
        RoundTripCase{"ModeMap",
                      [] {
                        return refusesTextAfterANul(DeviceDisplayModeMap{{"A", {{1920, 1080}, {60, 1}}}});
                      }},
        RoundTripCase{"HdrStates",
                      [] {
                        return refusesTextAfterANul(HdrStateMap{{"A", HdrState::Enabled}});
                      }},
        RoundTripCase{"Topology",
                      [] {
                        return refusesTextAfterANul(ActiveTopology{{"A", "B"}});
                      }},
        RoundTripCase{"Edid",
                      [] {
                        return refusesTextAfterANul(EdidData{"ABC", "0001", 7});
                      }},
        RoundTripCase{"Device",
                      [] {
                        EnumeratedDevice device;
                        device.device_id = "{a}";
                        return refusesTextAfterANul(device);
                      }},
        RoundTripCase{"DeviceList", [] { return refusesTextAfterANul(EnumeratedDeviceList{EnumeratedDevice{}}); }},
        RoundTripCase{"Request",
                      [] {
                        SingleDisplayConfiguration config;
                        config.device_id = "{a}";
                        return refusesTextAfterANul(config);
                      }},
        RoundTripCase{"IdSet", [] { return refusesTextAfterANul(std::set<std::string>{"A"}); }},
        RoundTripCase{"String", [] { return refusesTextAfterANul(std::string{"A"}); }},
        RoundTripCase{"Bool", [] { return refusesTextAfterANul(true); }}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor
