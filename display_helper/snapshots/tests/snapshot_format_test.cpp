/*
 * Pins the text form of a snapshot from both sides: the writer must give exact bytes, and the
 * readers must take those bytes back and cope with uneven text in a fixed way. Reading is a scan
 * for quoted keys, colons and brackets and not a full JSON parse, so many rows record what the
 * scan does with text that is cut short or out of place. parse_snapshot_text builds a whole
 * record, while the HDR and modes readers replace one map of a record passed in. The last tests
 * cover comparison and emptiness of records in memory.
 */
#include "display_helper/snapshots/snapshot.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using testing::mode;

// The common starting record for the text, round-trip and equality tests. Changing a value here
// means changing kTwoDisplaysText to match.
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

// The last entry of a section has no comma after it, and the text ends at the brace without a line
// break.
TEST(SnapshotText, TwoDisplaysByteForByte) { EXPECT_EQ(snapshot_text(two_displays()), kTwoDisplaysText); }

TEST(SnapshotText, EmptyRecordWritesEmptySections) {
  // Empty maps still put their closing brace on a line of its own, while an empty topology closes
  // on the same line.
  EXPECT_EQ(snapshot_text({}),
            "{\n  \"topology\": [],\n  \"modes\": {\n  },\n  \"hdr\": {\n  },\n  \"primary\": \"\"\n}");
}

TEST(SnapshotText, ClonedGroupEmptyGroupUnknownHdrAndExtremeNumbers) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{x}", "{y}"}, {}};
  // 4294967295 is the largest 32-bit value and must be printed unsigned, not as -1. {y} has no
  // mode, so the modes section simply leaves it out.
  snapshot.modes = {{"{x}", mode(0, 4294967295u, 0, 0)}};
  // No state is written as null, and a state that is set but is not Enabled is written as "off",
  // which is what the value 7 shows.
  snapshot.hdr_states = {{"{x}", std::nullopt}, {"{y}", static_cast<velkor::HdrState>(7)}};
  EXPECT_EQ(snapshot_text(snapshot),
            "{\n  \"topology\": [[\"{x}\",\"{y}\"],[]],\n  \"modes\": {\n"
            "    \"{x}\": { \"w\": 0, \"h\": 4294967295, \"num\": 0, \"den\": 0 }\n  },\n"
            "  \"hdr\": {\n    \"{x}\": null,\n    \"{y}\": \"off\"\n  },\n  \"primary\": \"\"\n}");
}

struct RoundTripRow {
  const char* name;
  DisplaySnapshot snapshot;
};

class SnapshotRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(SnapshotRoundTrip, ReadsBackWhatWasWritten) {
  const auto& written = GetParam().snapshot;
  // This holds for ids without a double quote; the test of such an id further down shows where it
  // stops holding.
  EXPECT_EQ(parse_snapshot_text(snapshot_text(written)), written);
}

DisplaySnapshot with_ids(const std::string& first, const std::string& second) {
  DisplaySnapshot snapshot;
  // The order inside a group must survive, even when the second id would sort before the first.
  snapshot.topology = {{first, second}};
  // The eight numbers all differ, so two swapped fields or two swapped entries would show up in
  // the comparison.
  snapshot.modes = {{first, mode(1, 2, 3, 4)}, {second, mode(5, 6, 7, 8)}};
  snapshot.hdr_states = {{first, std::nullopt}, {second, velkor::HdrState::Enabled}};
  // Taking the second id as primary tells a primary that was read from one that was merely taken
  // from the front of the topology.
  snapshot.primary_device = second;
  return snapshot;
}

// Colons, commas, brackets and braces inside a quoted id must not end a group or an entry, and
// blanks in an id are kept. An empty group comes back as a group, so [["{a}"],[]] still has two.
INSTANTIATE_TEST_SUITE_P(
    Records, SnapshotRoundTrip,
    ::testing::Values(
        RoundTripRow{"TwoDisplays", two_displays()}, RoundTripRow{"Empty", {}},
        RoundTripRow{"PunctuationInIds", with_ids("{a:[1],2}", "\\\\.\\DISPLAY{3}")},
        RoundTripRow{"BlanksAndCaseInIds", with_ids(" {A b} ", "x,y")},
        RoundTripRow{"EmptyGroupKept", DisplaySnapshot{{{"{a}"}, {}}, {}, {}, ""}},
        RoundTripRow{"LargestNumbers",
                     DisplaySnapshot{
                         {{"{a}"}}, {{"{a}", mode(4294967295u, 4294967295u, 4294967295u, 4294967295u)}}, {}, "{a}"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotReader, DoubleQuoteInsideAnIdIsNotReadBack) {
  DisplaySnapshot snapshot;
  // The id is written as "{a"b}" with its inner quote unescaped, so reading stops at that quote
  // and yields {a. The quotes after it pair up differently, which is why just the first id is
  // checked.
  snapshot.topology = {{"{a\"b}"}};
  const auto topology = parse_snapshot_text(snapshot_text(snapshot)).topology;
  ASSERT_EQ(topology.size(), 1u);
  ASSERT_FALSE(topology[0].empty());
  EXPECT_EQ(topology[0][0], "{a");
}

TEST(SnapshotReader, NullPrimaryAndMissingKeysReadAsEmpty) {
  // No quoted text follows the null, so the primary stays empty.
  EXPECT_EQ(parse_snapshot_text(R"({"topology": [["{a}"]], "primary": null
})")
                .primary_device,
            "");
  // The scanner takes the first quoted text after the colon, whatever key it belongs to.
  EXPECT_EQ(parse_snapshot_text(R"({"primary": null, "topology": []})").primary_device, "topology");
  EXPECT_EQ(parse_snapshot_text("no keys at all"), DisplaySnapshot{});
  // Without a colon after the key, or without a closing quote after the value, the primary is left
  // empty instead of taking part of the text.
  EXPECT_EQ(parse_snapshot_text(R"({"primary" "{a}"})").primary_device, "");
  EXPECT_EQ(parse_snapshot_text(R"({"primary": "{a})").primary_device, "");
}

struct TopologyRow {
  const char* name;
  // A fragment is enough, since the reader searches for the quoted key and needs no enclosing
  // braces.
  const char* text;
  velkor::ActiveTopology expected;
};

class TopologyReader : public ::testing::TestWithParam<TopologyRow> {};

TEST_P(TopologyReader, ScansGroupsAndIds) {
  EXPECT_EQ(parse_snapshot_text(GetParam().text).topology, GetParam().expected);
}

// An id needs both quotes: "{b]] is dropped, but a later quote closes it, so "{b], [" becomes one
// id and the {c} after it is unquoted and skipped. When the text ends early, groups already opened
// are kept, even empty ones. A first "topology" key with the value 1 sends the scan on to the next
// bracket, which belongs to "other" and gives {x}. In the last row the closing brackets that
// precede the first opening one are passed over.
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
  // The second entry checks that an odd value for {a} does not throw the scan off course.
  const std::string text = std::string("\"hdr\": {\"{a}\":") + GetParam().value + ", \"{b}\": \"on\"}";
  DisplaySnapshot snapshot;
  read_snapshot_hdr(text, snapshot);
  // An unreadable value still makes an entry, one without a state, which differs from having no
  // entry. The check also guards the at() call below.
  ASSERT_EQ(snapshot.hdr_states.count("{a}"), 1u);
  EXPECT_EQ(snapshot.hdr_states.at("{a}"), GetParam().expected);
  // The entry after it is still found.
  EXPECT_EQ(snapshot.hdr_states.at("{b}"), velkor::HdrState::Enabled);
}

// The leading letters decide, with case: "onward" counts as on and "offset" as off, while "ON" and
// "of" give no state. Spaces before a value are skipped but a line break is not, so "on" on the
// next line is not recognised.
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
  // An entry from before the call shows that the map is replaced and not added to.
  snapshot.hdr_states = {{"{old}", velkor::HdrState::Enabled}};
  // {a} stays "off" because its second entry is ignored, and the null of {c} is stored as an entry
  // without a state.
  read_snapshot_hdr(R"("hdr": {"{a}": "off", "{a}": "on", "{c}": null})", snapshot);
  EXPECT_EQ(snapshot.hdr_states, (velkor::HdrStateMap{{"{a}", velkor::HdrState::Disabled}, {"{c}", std::nullopt}}));
}

TEST(HdrReaderEntries, KeyWithoutColonEndsTheReadKeepingEarlierEntries) {
  DisplaySnapshot snapshot;
  // The text ends after the key {b} with no colon, so {b} gets no entry while {a}, already read,
  // is kept.
  read_snapshot_hdr(R"("hdr": {"{a}": "on", "{b}")", snapshot);
  EXPECT_EQ(snapshot.hdr_states, (velkor::HdrStateMap{{"{a}", velkor::HdrState::Enabled}}));
}

TEST(ModesReader, FirstEntryOfAnIdWinsAndMissingFieldsAreZero) {
  DisplaySnapshot snapshot;
  snapshot.modes = {{"{old}", mode(1, 1, 1, 1)}};
  // The second entry for {a} is not merged into the first: its width of 5 is ignored and the width
  // stays 0, the value for a missing field. An empty entry such as {b} gives four zeros.
  read_snapshot_modes(R"("modes": {"{a}": {"h": 1080, "num": 60, "den": 1}, "{a}": {"w": 5}, "{b}": {}})", snapshot);
  EXPECT_EQ(snapshot.modes, (velkor::DeviceDisplayModeMap{{"{a}", mode(0, 1080, 60, 1)}, {"{b}", mode(0, 0, 0, 0)}}));
}

TEST(ModesReader, EntryWithoutClosingBraceEndsTheRead) {
  DisplaySnapshot snapshot;
  // {b} has no closing brace and is left out whole, although its width could be read. {a} was
  // complete and stays, with 0 for the two fields it lacks.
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
  // The field name is passed with its quotes, unlike the key given to find_json_key, which is
  // bare.
  EXPECT_EQ(parse_unsigned(GetParam().entry, "\"w\""), GetParam().expected);
}

// A missing name or colon gives 0 without an error. White space, line breaks included, and a sign
// may come before the digits, and reading stops at the first other byte, so 12ab is 12. A minus
// sign wraps within 32 bits: -1 becomes 4294967296 - 1 = 4294967295.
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
  // Once the name and colon are found, a value without digits is an error and not 0.
  EXPECT_THROW(parse_unsigned(R"("w": abc)", "\"w\""), std::invalid_argument);
  EXPECT_THROW(parse_unsigned(R"("w": )", "\"w\""), std::invalid_argument);
  EXPECT_THROW(parse_unsigned(R"("w": -)", "\"w\""), std::invalid_argument);
  EXPECT_THROW(parse_unsigned(R"("w": 4294967296)", "\"w\""), std::out_of_range);
  // The size is checked before the sign is applied: 4294967296 does not fit in 32 bits, so this
  // throws instead of wrapping round to 0.
  EXPECT_THROW(parse_unsigned(R"("w": -4294967296)", "\"w\""), std::out_of_range);
  EXPECT_THROW(parse_unsigned(R"("w": 99999999999999999999999)", "\"w\""), std::out_of_range);
  // The error passes through the full reader, so one bad number costs the caller the whole record,
  // its topology included.
  EXPECT_THROW(parse_snapshot_text(R"("topology": [["{a}"]], "modes": {"{a}": {"w": wide}})"), std::invalid_argument);
}

TEST(FindJsonKey, RemainderAfterTheColonOfTheFirstQuotedKey) {
  // The result begins right after the colon, so the blank before the value is still there.
  EXPECT_EQ(find_json_key(R"({"a": 1, "b": 2})", "b"), " 2}");
  // The quotes belong to the search, so "ab" is not taken for "b".
  EXPECT_EQ(find_json_key(R"({"ab": 1, "b": 2})", "b"), " 2}");
  // The colon need not follow the key directly: the quoted "x" in between is passed over.
  EXPECT_EQ(find_json_key(R"({"b" "x": 2})", "b"), " 2}");
  // No colon after the key and no quoted key at all both give an empty result, so a caller cannot
  // tell them apart.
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
  // Comparing in both directions catches an equality that checks, for example, just the entries of
  // its left side.
  EXPECT_EQ(GetParam().other == two_displays(), GetParam().equal);
}

// Works on a fresh copy of the two-display record, so one row's change cannot leak into another.
DisplaySnapshot changed(const std::function<void(DisplaySnapshot&)>& change) {
  auto snapshot = two_displays();
  change(snapshot);
  return snapshot;
}

// Members are compared as stored, without interpretation: 240/2 and 120/1 are the same refresh
// rate but unequal modes, {A} is not {a}, and the order of groups and of ids within a group
// counts. An HDR entry without a state differs from "off" and from a missing entry alike.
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
                      EqualityRow{"PrimaryCase", changed([](auto& s) { s.primary_device = "{A}"; }), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotEmptiness, EmptyOnlyWithoutGroupsAndModes) {
  EXPECT_TRUE(is_empty_capture({}));
  // HDR states and a primary do not count as captured content by themselves.
  EXPECT_TRUE(is_empty_capture(DisplaySnapshot{{}, {}, {{"{a}", velkor::HdrState::Enabled}}, "{a}"}));
  // One group without ids is still a group, so this topology is not empty.
  EXPECT_FALSE(is_empty_capture(DisplaySnapshot{{{}}, {}, {}, ""}));
  EXPECT_FALSE(is_empty_capture(DisplaySnapshot{{}, {{"{a}", mode(1, 1, 1, 1)}}, {}, ""}));
}

}  // namespace
}  // namespace display_helper
