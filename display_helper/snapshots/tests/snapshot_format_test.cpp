#include "display_helper/snapshots/snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using testing::mode;

DisplaySnapshot two_displays() {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{a}"}, {"{b}"}};
  snapshot.modes = {{"{a}", mode(1920, 1080, 60000, 1000)}, {"{b}", mode(3840, 2160, 120, 1)}};
  snapshot.hdr_states = {{"{a}", velkor::HdrState::Disabled}, {"{b}", velkor::HdrState::Enabled}};
  snapshot.primary_device = "{a}";
  return snapshot;
}

constexpr const char* kTwoDisplaysText =
    "{\n"
    "  \"topology\": [[\"{a}\"],[\"{b}\"]],\n"
    "  \"modes\": {\n"
    "    \"{a}\": { \"w\": 1920, \"h\": 1080, \"num\": 60000, \"den\": 1000 },\n"
    "    \"{b}\": { \"w\": 3840, \"h\": 2160, \"num\": 120, \"den\": 1 }\n"
    "  },\n"
    "  \"hdr\": {\n"
    "    \"{a}\": \"off\",\n"
    "    \"{b}\": \"on\"\n"
    "  },\n"
    "  \"primary\": \"{a}\"\n"
    "}";

TEST(SnapshotText, TwoDisplaysByteForByte) { EXPECT_EQ(snapshot_text(two_displays()), kTwoDisplaysText); }

TEST(SnapshotText, EmptyRecordWritesEmptySections) {
  EXPECT_EQ(snapshot_text({}),
            "{\n  \"topology\": [],\n  \"modes\": {\n  },\n  \"hdr\": {\n  },\n  \"primary\": \"\"\n}");
}

TEST(SnapshotText, ClonedGroupEmptyGroupUnknownHdrAndExtremeNumbers) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{x}", "{y}"}, {}};
  snapshot.modes = {{"{x}", mode(0, 4294967295u, 0, 0)}};
  snapshot.hdr_states = {{"{x}", std::nullopt}, {"{y}", static_cast<velkor::HdrState>(7)}};
  EXPECT_EQ(snapshot_text(snapshot),
            "{\n  \"topology\": [[\"{x}\",\"{y}\"],[]],\n  \"modes\": {\n"
            "    \"{x}\": { \"w\": 0, \"h\": 4294967295, \"num\": 0, \"den\": 0 }\n  },\n"
            "  \"hdr\": {\n    \"{x}\": null,\n    \"{y}\": \"off\"\n  },\n  \"primary\": \"\"\n}");
}

DisplaySnapshot two_displays_placed() {
  auto snapshot = two_displays();
  snapshot.origins = DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {-3840, 1080}}};
  return snapshot;
}

TEST(SnapshotText, OriginsFollowThePrimaryAndOnlyWhenRecorded) {
  std::string expected = kTwoDisplaysText;
  expected.replace(expected.size() - 2, 2,
                   ",\n"
                   "  \"origins\": {\n"
                   "    \"{a}\": { \"x\": 0, \"y\": 0 },\n"
                   "    \"{b}\": { \"x\": -3840, \"y\": 1080 }\n"
                   "  }\n"
                   "}");
  EXPECT_EQ(snapshot_text(two_displays_placed()), expected);
  auto none = two_displays_placed();
  none.origins = DisplayOrigins{};
  EXPECT_TRUE(snapshot_text(none).ends_with("\"primary\": \"{a}\",\n  \"origins\": {\n  }\n}"));
}

// What a reader that knows only topology, modes, hdr and primary makes of a file with origins:
// those four keys read exactly as from the file without them.
TEST(SnapshotText, TheFourOlderKeysReadTheSameFromAFileWithOrigins) {
  const auto text = snapshot_text(two_displays_placed());
  const auto plain = two_displays();
  DisplaySnapshot read;
  read_snapshot_modes(text, read);
  read_snapshot_hdr(text, read);
  EXPECT_EQ(read.modes, plain.modes);
  EXPECT_EQ(read.hdr_states, plain.hdr_states);
  const auto all = parse_snapshot_text(text);
  EXPECT_EQ(all.topology, plain.topology);
  EXPECT_EQ(all.primary_device, plain.primary_device);
  EXPECT_EQ(all.origins, two_displays_placed().origins);
  EXPECT_FALSE(parse_snapshot_text(kTwoDisplaysText).origins.has_value());
}

struct OriginsRow {
  const char* name;
  const char* text;
  std::optional<DisplayOrigins> expected;
};

class OriginsReader : public ::testing::TestWithParam<OriginsRow> {};

TEST_P(OriginsReader, ReadsSignedOriginsOrNoneAtAll) {
  DisplaySnapshot snapshot;
  snapshot.origins = DisplayOrigins{{"{old}", {1, 1}}};
  read_snapshot_origins(GetParam().text, snapshot);
  EXPECT_EQ(snapshot.origins, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OriginsReader,
    ::testing::Values(OriginsRow{"NoKey", R"({"primary": "{a}"})", std::nullopt},
                      OriginsRow{"NotAnObject", R"("origins": null)", std::nullopt},
                      OriginsRow{"Empty", R"("origins": {})", DisplayOrigins{}},
                      OriginsRow{"SignsAndBlanks",
                                 "\"origins\": {\"{a}\": {\"x\":\n -1920, \"y\": +0}, \"{b}\": {\"y\": 7, \"x\": 3}}",
                                 DisplayOrigins{{"{a}", {-1920, 0}}, {"{b}", {3, 7}}}},
                      OriginsRow{"Extremes", R"("origins": {"{a}": {"x": -2147483648, "y": 2147483647}})",
                                 DisplayOrigins{{"{a}", {-2147483647 - 1, 2147483647}}}},
                      OriginsRow{"FirstEntryWins", R"("origins": {"{a}": {"x": 1, "y": 2}, "{a}": {"x": 3, "y": 4}})",
                                 DisplayOrigins{{"{a}", {1, 2}}}},
                      // A damaged origin is no reason to lose the snapshot: the origins alone are left out.
                      OriginsRow{"TooLarge", R"("origins": {"{a}": {"x": 2147483648, "y": 0}})", std::nullopt},
                      OriginsRow{"TooSmall", R"("origins": {"{a}": {"x": -2147483649, "y": 0}})", std::nullopt},
                      OriginsRow{"NoDigits", R"("origins": {"{a}": {"x": -, "y": 0}})", std::nullopt},
                      OriginsRow{"MissingY", R"("origins": {"{a}": {"x": 0, "y": 1}, "{b}": {"x": 5}})", std::nullopt},
                      OriginsRow{"CutShort", R"("origins": {"{a}": {"x": 0, "y": 1}, "{b}": {"x": 5, "y)",
                                 std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Origins that do not name exactly the topology's displays could never match a capture.
TEST(SnapshotReader, OriginsThatDoNotNameTheTopologyAreDropped) {
  const auto with_origins = [](const std::string& origins) {
    return parse_snapshot_text(R"({"topology": [["{a}", "{b}"], ["{c}"]], "origins": {)" + origins + "}}").origins;
  };
  const std::string a = R"("{a}": {"x": 0, "y": 0})";
  const std::string b = R"("{b}": {"x": 0, "y": 0})";
  const std::string c = R"("{c}": {"x": 1920, "y": 0})";
  EXPECT_TRUE(with_origins(a + "," + b + "," + c).has_value());
  EXPECT_FALSE(with_origins(a + "," + c).has_value());
  EXPECT_FALSE(with_origins(a + "," + b + "," + c + R"(, "{d}": {"x": 0, "y": 0})").has_value());
}

struct RoundTripRow {
  const char* name;
  DisplaySnapshot snapshot;
};

class SnapshotRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(SnapshotRoundTrip, ReadsBackWhatWasWritten) {
  const auto& written = GetParam().snapshot;
  const auto read = parse_snapshot_text(snapshot_text(written));
  EXPECT_EQ(read, written);
  EXPECT_EQ(read.origins, written.origins);
}

DisplaySnapshot with_ids(const std::string& first, const std::string& second) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{first, second}};
  snapshot.modes = {{first, mode(1, 2, 3, 4)}, {second, mode(5, 6, 7, 8)}};
  snapshot.hdr_states = {{first, std::nullopt}, {second, velkor::HdrState::Enabled}};
  snapshot.primary_device = second;
  return snapshot;
}

INSTANTIATE_TEST_SUITE_P(
    Records, SnapshotRoundTrip,
    ::testing::Values(RoundTripRow{"TwoDisplays", two_displays()},
                      RoundTripRow{"TwoDisplaysPlaced", two_displays_placed()}, RoundTripRow{"Empty", {}},
                      RoundTripRow{"PunctuationInIds", with_ids("{a:[1],2}", "\\\\.\\DISPLAY{3}")},
                      RoundTripRow{"BlanksAndCaseInIds", with_ids(" {A b} ", "x,y")},
                      RoundTripRow{"EmptyGroupKept", DisplaySnapshot{{{"{a}"}, {}}, {}, {}, "", std::nullopt}},
                      RoundTripRow{"LargestNumbers",
                                   DisplaySnapshot{{{"{a}"}},
                                                   {{"{a}", mode(4294967295u, 4294967295u, 4294967295u, 4294967295u)}},
                                                   {},
                                                   "{a}",
                                                   std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotReader, DoubleQuoteInsideAnIdIsNotReadBack) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{a\"b}"}};
  const auto topology = parse_snapshot_text(snapshot_text(snapshot)).topology;
  ASSERT_EQ(topology.size(), 1u);
  ASSERT_FALSE(topology[0].empty());
  EXPECT_EQ(topology[0][0], "{a");
}

TEST(SnapshotReader, NullPrimaryAndMissingKeysReadAsEmpty) {
  EXPECT_EQ(parse_snapshot_text(R"({"topology": [["{a}"]], "primary": null
})")
                .primary_device,
            "");
  // The scanner takes the first quoted text after the colon, whatever key it belongs to.
  EXPECT_EQ(parse_snapshot_text(R"({"primary": null, "topology": []})").primary_device, "topology");
  EXPECT_EQ(parse_snapshot_text("no keys at all"), DisplaySnapshot{});
  EXPECT_EQ(parse_snapshot_text(R"({"primary" "{a}"})").primary_device, "");
  EXPECT_EQ(parse_snapshot_text(R"({"primary": "{a})").primary_device, "");
}

struct TopologyRow {
  const char* name;
  const char* text;
  velkor::ActiveTopology expected;
};

class TopologyReader : public ::testing::TestWithParam<TopologyRow> {};

TEST_P(TopologyReader, ScansGroupsAndIds) {
  EXPECT_EQ(parse_snapshot_text(GetParam().text).topology, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TopologyReader,
    ::testing::Values(
        TopologyRow{"Empty", R"("topology": [])", {}}, TopologyRow{"NoBracket", R"("topology": null)", {}},
        TopologyRow{"EmptyGroups", R"("topology": [[],[]])", {{}, {}}},
        TopologyRow{
            "BlanksBetween", "\"topology\" : [ [ \"{a}\" , \"{b}\" ] ,\n [\"{c}\"] ]", {{"{a}", "{b}"}, {"{c}"}}},
        TopologyRow{"UnquotedBytesSkipped", R"("topology": [[{a}, "{b}"]])", {{"{b}"}}},
        TopologyRow{"TextEndsInsideGroup", R"("topology": [["{a}")", {{"{a}"}}},
        TopologyRow{"UnfinishedIdDropped", R"("topology": [["{a}", "{b]])", {{"{a}"}}},
        TopologyRow{"QuoteRunsAcrossBrackets", R"("topology": [["{a}", "{b], ["{c}"]])", {{"{a}", "{b], ["}}},
        TopologyRow{"OpenQuoteToTheEnd", "\"topology\": [[\"{a}\"],[\"{b", {{"{a}"}, {}}},
        TopologyRow{
            "FirstKeyOccurrenceCounts", R"({"topology": 1, "other": [["{x}"]], "topology": [["{a}"]]})", {{"{x}"}}},
        TopologyRow{"ClosingBracketEnds", R"("topology": ]], [["{a}"]])", {{"{a}"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct HdrRow {
  const char* name;
  const char* value;  // what follows "\"{a}\":"
  std::optional<velkor::HdrState> expected;
};

class HdrReader : public ::testing::TestWithParam<HdrRow> {};

TEST_P(HdrReader, ReadsTheFirstLettersAfterBlanksAndQuotes) {
  const std::string text = std::string("\"hdr\": {\"{a}\":") + GetParam().value + ", \"{b}\": \"on\"}";
  DisplaySnapshot snapshot;
  read_snapshot_hdr(text, snapshot);
  ASSERT_EQ(snapshot.hdr_states.count("{a}"), 1u);
  EXPECT_EQ(snapshot.hdr_states.at("{a}"), GetParam().expected);
  // The entry after it is still found.
  EXPECT_EQ(snapshot.hdr_states.at("{b}"), velkor::HdrState::Enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Values, HdrReader,
    ::testing::Values(HdrRow{"QuotedOn", " \"on\"", velkor::HdrState::Enabled},
                      HdrRow{"BareOn", "on", velkor::HdrState::Enabled},
                      HdrRow{"Onward", " \"onward\"", velkor::HdrState::Enabled},
                      HdrRow{"QuotedOff", " \"off\"", velkor::HdrState::Disabled},
                      HdrRow{"Offset", "  offset", velkor::HdrState::Disabled}, HdrRow{"Null", " null", std::nullopt},
                      HdrRow{"UpperCase", " \"ON\"", std::nullopt}, HdrRow{"Enabled", " \"enabled\"", std::nullopt},
                      HdrRow{"NextLine", "\n \"on\"", std::nullopt}, HdrRow{"Of", " \"of\"", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HdrReaderEntries, FirstEntryOfAnIdWinsAndTheMapIsReplaced) {
  DisplaySnapshot snapshot;
  snapshot.hdr_states = {{"{old}", velkor::HdrState::Enabled}};
  read_snapshot_hdr(R"("hdr": {"{a}": "off", "{a}": "on", "{c}": null})", snapshot);
  EXPECT_EQ(snapshot.hdr_states, (velkor::HdrStateMap{{"{a}", velkor::HdrState::Disabled}, {"{c}", std::nullopt}}));
}

TEST(HdrReaderEntries, KeyWithoutColonEndsTheReadKeepingEarlierEntries) {
  DisplaySnapshot snapshot;
  read_snapshot_hdr(R"("hdr": {"{a}": "on", "{b}")", snapshot);
  EXPECT_EQ(snapshot.hdr_states, (velkor::HdrStateMap{{"{a}", velkor::HdrState::Enabled}}));
}

TEST(ModesReader, FirstEntryOfAnIdWinsAndMissingFieldsAreZero) {
  DisplaySnapshot snapshot;
  snapshot.modes = {{"{old}", mode(1, 1, 1, 1)}};
  read_snapshot_modes(R"("modes": {"{a}": {"h": 1080, "num": 60, "den": 1}, "{a}": {"w": 5}, "{b}": {}})", snapshot);
  EXPECT_EQ(snapshot.modes, (velkor::DeviceDisplayModeMap{{"{a}", mode(0, 1080, 60, 1)}, {"{b}", mode(0, 0, 0, 0)}}));
}

TEST(ModesReader, EntryWithoutClosingBraceEndsTheRead) {
  DisplaySnapshot snapshot;
  read_snapshot_modes(R"("modes": {"{a}": {"w": 1, "h": 2}, "{b}": {"w": 3)", snapshot);
  EXPECT_EQ(snapshot.modes, (velkor::DeviceDisplayModeMap{{"{a}", mode(1, 2, 0, 0)}}));
}

struct NumberRow {
  const char* name;
  const char* entry;
  std::uint32_t expected;
};

class ParseUnsigned : public ::testing::TestWithParam<NumberRow> {};

TEST_P(ParseUnsigned, ReadsLikeThe32BitConversion) {
  EXPECT_EQ(parse_unsigned(GetParam().entry, "\"w\""), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseUnsigned,
    ::testing::Values(NumberRow{"Plain", R"({ "w": 1920, "h": 2 })", 1920u}, NumberRow{"Zero", R"("w":0)", 0u},
                      NumberRow{"LeadingZeros", R"("w": 007)", 7u},
                      NumberRow{"LeadingWhiteSpace", "\"w\":\n\t 12", 12u}, NumberRow{"PlusSign", R"("w": +5)", 5u},
                      NumberRow{"MinusSignWraps", R"("w": -1)", 4294967295u},
                      NumberRow{"Largest", R"("w": 4294967295)", 4294967295u},
                      NumberRow{"DigitsUpToOtherByte", R"("w": 12ab)", 12u}, NumberRow{"MissingName", R"("h": 12)", 0u},
                      NumberRow{"MissingColon", R"("w" 12)", 0u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseUnsignedErrors, NoDigitsIsInvalidAndTooLargeIsOutOfRange) {
  EXPECT_THROW(parse_unsigned(R"("w": abc)", "\"w\""), std::invalid_argument);
  EXPECT_THROW(parse_unsigned(R"("w": )", "\"w\""), std::invalid_argument);
  EXPECT_THROW(parse_unsigned(R"("w": -)", "\"w\""), std::invalid_argument);
  EXPECT_THROW(parse_unsigned(R"("w": 4294967296)", "\"w\""), std::out_of_range);
  EXPECT_THROW(parse_unsigned(R"("w": -4294967296)", "\"w\""), std::out_of_range);
  EXPECT_THROW(parse_unsigned(R"("w": 99999999999999999999999)", "\"w\""), std::out_of_range);
  EXPECT_THROW(parse_snapshot_text(R"("topology": [["{a}"]], "modes": {"{a}": {"w": wide}})"), std::invalid_argument);
}

TEST(FindJsonKey, RemainderAfterTheColonOfTheFirstQuotedKey) {
  EXPECT_EQ(find_json_key(R"({"a": 1, "b": 2})", "b"), " 2}");
  EXPECT_EQ(find_json_key(R"({"ab": 1, "b": 2})", "b"), " 2}");
  EXPECT_EQ(find_json_key(R"({"b" "x": 2})", "b"), " 2}");
  EXPECT_EQ(find_json_key(R"({"b"})", "b"), "");
  EXPECT_EQ(find_json_key(R"({b: 2})", "b"), "");
}

struct EqualityRow {
  const char* name;
  DisplaySnapshot other;
  bool equal;
};

class SnapshotEquality : public ::testing::TestWithParam<EqualityRow> {};

TEST_P(SnapshotEquality, ComparesEveryMemberAsStored) {
  EXPECT_EQ(two_displays() == GetParam().other, GetParam().equal);
  EXPECT_EQ(GetParam().other == two_displays(), GetParam().equal);
}

DisplaySnapshot changed(const std::function<void(DisplaySnapshot&)>& change) {
  auto snapshot = two_displays();
  change(snapshot);
  return snapshot;
}

INSTANTIATE_TEST_SUITE_P(
    Members, SnapshotEquality,
    ::testing::Values(EqualityRow{"Same", two_displays(), true},
                      EqualityRow{"GroupsSwapped", changed([](auto& s) {
                                    s.topology = {{"{b}"}, {"{a}"}};
                                  }),
                                  false},
                      EqualityRow{"IdsInGroupSwapped", changed([](auto& s) {
                                    s.topology = {{"{b}", "{a}"}};
                                  }),
                                  false},
                      EqualityRow{"ExtraEmptyGroup", changed([](auto& s) { s.topology.emplace_back(); }), false},
                      EqualityRow{"UnreducedRefresh",
                                  changed([](auto& s) { s.modes["{b}"] = mode(3840, 2160, 240, 2); }), false},
                      EqualityRow{"Height", changed([](auto& s) { s.modes["{b}"].resolution.height = 2161; }), false},
                      EqualityRow{"ModeMissing", changed([](auto& s) { s.modes.erase("{b}"); }), false},
                      EqualityRow{"HdrUnknown", changed([](auto& s) { s.hdr_states["{a}"] = std::nullopt; }), false},
                      EqualityRow{"HdrMissing", changed([](auto& s) { s.hdr_states.erase("{a}"); }), false},
                      EqualityRow{"PrimaryCase", changed([](auto& s) { s.primary_device = "{A}"; }), false},
                      // Origins count only when both sides have them: this side has none.
                      EqualityRow{"OtherSideHasOrigins", changed([](auto& s) {
                                    s.origins = DisplayOrigins{{"{a}", {0, 0}}};
                                  }),
                                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotEquality, OriginsRecordedOnBothSidesMustAgree) {
  const auto placed = two_displays_placed();
  EXPECT_TRUE(placed == two_displays_placed());
  auto moved = placed;
  moved.origins->at("{b}") = {1920, 0};
  EXPECT_FALSE(placed == moved);
  auto one_less = placed;
  one_less.origins->erase("{b}");
  EXPECT_FALSE(placed == one_less);
  auto unrecorded = placed;
  unrecorded.origins.reset();
  EXPECT_TRUE(moved == unrecorded);
}

TEST(SnapshotEmptiness, EmptyOnlyWithoutGroupsAndModes) {
  EXPECT_TRUE(is_empty_capture({}));
  EXPECT_TRUE(is_empty_capture(DisplaySnapshot{{}, {}, {{"{a}", velkor::HdrState::Enabled}}, "{a}", std::nullopt}));
  EXPECT_FALSE(is_empty_capture(DisplaySnapshot{{{}}, {}, {}, "", std::nullopt}));
  EXPECT_FALSE(is_empty_capture(DisplaySnapshot{{}, {{"{a}", mode(1, 1, 1, 1)}}, {}, "", std::nullopt}));
}

}  // namespace
}  // namespace display_helper
