// The snapshot reader over texts laid out otherwise than the helper writes them (as a user who
// edits a file by hand may), and over texts that are no snapshot file at all.

#include "display_helper/snapshots/snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using testing::mode;
using testing::two_displays;

// The expected record where the primary is null: it reads as an empty id, not as an error.
DisplaySnapshot without_primary() {
  auto snapshot = two_displays();
  snapshot.primary_device.clear();
  return snapshot;
}

// Rows that describe the usual two displays give only a name and a text; the third field is for a
// text that should read differently.
struct LayoutRow {
  const char* name;
  std::string text;
  DisplaySnapshot expected = two_displays();
};

class OtherLayouts : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(OtherLayouts, ReadAsTheJsonTheyAre) {
  const auto read = parse_snapshot_text(GetParam().text);
  EXPECT_EQ(read, GetParam().expected);
  // Equality passes when only one side has origins, so their absence needs its own check.
  EXPECT_FALSE(read.origins.has_value());
}

// These fragments are single members without the outer braces, to be joined by object() in
// whatever order a row wants. Together with a primary of "{a}" they carry the same values as
// two_displays().
constexpr const char* kModes =
    R"("modes": {"{a}": {"w": 1920, "h": 1080, "num": 60000, "den": 1000}, "{b}": {"w": 3840, "h": 2160, "num": 120, "den": 1}})";
constexpr const char* kHdr = R"("hdr": {"{a}": "off", "{b}": "on"})";
constexpr const char* kTopology = R"("topology": [["{a}"], ["{b}"]])";

// Joins the members in the given order and copies them verbatim, so a row can pass unusual or
// repeated members and they reach the reader untouched.
std::string object(std::initializer_list<std::string> members) {
  std::string text = "{";
  for (const auto& member : members) {
    // A size above 1 means something already follows the opening brace, so the comma goes before
    // every member but the first: "a" and "b" give "{a, b}", and an empty list gives "{}".
    text += (text.size() > 1 ? ", " : "") + member;
  }
  return text + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, OtherLayouts,
    ::testing::Values(
        LayoutRow{"AsTheHelperWritesIt", snapshot_text(two_displays())},
        LayoutRow{"TabBeforeTheHdrValue",
                  object({kTopology, kModes, "\"hdr\": {\"{a}\":\t\"off\", \"{b}\":\t\"on\"}", R"("primary": "{a}")"})},
        LayoutRow{"NewLineBeforeTheHdrValue",
                  object({kTopology, kModes, "\"hdr\": {\"{a}\":\n  \"off\",\n \"{b}\" :\r\n\"on\"}",
                          R"("primary": "{a}")"})},
        LayoutRow{"PrimaryFirst", object({R"("primary": "{a}")", kHdr, kTopology, kModes})},
        // No primary, before members whose values are quoted texts.
        LayoutRow{"NullPrimaryFirst", object({R"("primary": null)", kTopology, kModes, kHdr}), without_primary()},
        LayoutRow{"NullPrimaryBeforeAnotherOne", object({R"("comment": {"primary": null, "note": "{b}"})", kTopology,
                                                         kModes, kHdr, R"("primary": "{a}")"})},
        // A member of the user's own inside a mode entry, whose value is an object, before the
        // entry's own fields and before the next display's entry.
        LayoutRow{
            "ModeEntryWithAnObjectMember",
            object(
                {kTopology,
                 R"("modes": {"{a}": {"w": 1920, "timing": {"h": 1, "den": 2}, "h": 1080, "num": 60000, "den": 1000},)"
                 R"( "{b}": {"tag": ["}", {"w": 5}], "w": 3840, "h": 2160, "num": 120, "den": 1}})",
                 kHdr, R"("primary": "{a}")"})},
        LayoutRow{"KeysInsideTexts", object({R"("note": "\"topology\": [[\"{x}\"]], \"primary\": \"{x}\"")", kTopology,
                                             kModes, kHdr, R"("primary": "{a}")"})},
        LayoutRow{"EscapedIds", object({R"("topology": [["\u007ba}"], ["{\u0062}"]])", kModes, kHdr,
                                        R"("primary": "\u007b\u0061}")"})},
        LayoutRow{"MembersOfOtherNamesPassedOver",
                  object({R"("version": 2)", kTopology, R"("Topology": [["{x}"]])", kModes, kHdr, R"("primary": "{a}")",
                          R"("hdr ": {"{a}": "on"})"})},
        LayoutRow{
            "NoBlanksAtAll",
            R"({"topology":[["{a}"],["{b}"]],"modes":{"{b}":{"den":1,"num":120,"h":2160,"w":3840},)"
            R"("{a}":{"den":1000,"num":60000,"h":1080,"w":1920}},"hdr":{"{b}":"on","{a}":"off"},"primary":"{a}"})"},
        LayoutRow{"BlanksAroundTheObject", " \n\t" + snapshot_text(two_displays()) + "\r\n \t"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotReader, MissingOrNullMembersReadAsEmpty) {
  // No member is mandatory: an object without any is still a sound text and gives the default
  // record.
  EXPECT_EQ(parse_snapshot_text("{}"), DisplaySnapshot{});
  const auto nulls =
      parse_snapshot_text(R"({"topology": null, "modes": null, "hdr": null, "primary": null, "origins": null})");
  EXPECT_EQ(nulls, DisplaySnapshot{});
  // A null here means not recorded, which differs from an empty map, and the equality above cannot
  // tell the two apart.
  EXPECT_FALSE(nulls.origins.has_value());
  // A mode entry's missing fields are 0, as they always were; an empty group is kept.
  EXPECT_EQ(parse_snapshot_text(R"({"topology": [[], ["{a}"]], "modes": {"{a}": {"h": 1080}, "{b}": {}}})"),
            (DisplaySnapshot{{{}, {"{a}"}}, {{"{a}", mode(0, 1080, 0, 0)}, {"{b}", mode(0, 0, 0, 0)}}, {}, "", {}}));
  // Null means something else one level down: a null section gives no entries, while a null entry
  // is kept as a display whose HDR state is unknown.
  EXPECT_EQ(parse_snapshot_text(R"({"hdr": {"{a}": null}, "primary": ""})").hdr_states,
            (velkor::HdrStateMap{{"{a}", std::nullopt}}));
}

// Matching only a part of the message leaves the rest of the wording free to change, but the parts
// listed in the rows are fixed by them.
struct RefusedRow {
  const char* name;
  std::string text;
  std::string reason;  // a part of what() that says why
};

class RefusedTexts : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedTexts, AreNoSnapshotAndSayWhy) {
  // Only SnapshotTextError is caught. Any other exception type escapes the body and fails the
  // test, so the parser has to turn its inner errors into this one.
  try {
    (void)parse_snapshot_text(GetParam().text);
    // Reached only when nothing was thrown, so a text that is wrongly accepted fails here instead
    // of passing silently.
    ADD_FAILURE() << "read as a snapshot";
  } catch (const SnapshotTextError& error) {
    EXPECT_NE(std::string(error.what()).find(GetParam().reason), std::string::npos) << error.what();
  }
}

// A complete text from the writer, which rows damage in one place: dropping its last character
// removes the closing brace, and its size is the offset of whatever is appended.
const std::string kSound = snapshot_text(two_displays());

// Unlike unknown members, a known member of the wrong type refuses the whole text, and so does a
// name standing twice in one object, at the top level or inside an entry. Numbers must be written
// as plain integers: 1e3 is refused although it equals 1000, and 4294967296 is one past the limit.
// HDR words must match whole and in lower case, so "onward" fails despite starting with "on". NUL
// bytes are added through std::string(1, '\0') because a literal converted to a string would end
// there; offsets count from 0, which puts the one in the id at 15.
INSTANTIATE_TEST_SUITE_P(
    Texts, RefusedTexts,
    ::testing::Values(
        RefusedRow{"Empty", "", "not JSON"}, RefusedRow{"Blanks", " \n ", "not JSON"},
        RefusedRow{"TrailingComma", R"({"topology": [["{a}"]],})", "not JSON"},
        RefusedRow{"Comment", "{/* mine */ \"topology\": []}", "not JSON"},
        RefusedRow{"UnquotedValue", R"({"topology": [["{a}"]], "modes": {"{a}": {"w": x}}})", "not JSON"},
        RefusedRow{"CutShort", kSound.substr(0, kSound.size() - 1), "not JSON"},
        RefusedRow{"TextAfterTheObject", kSound + "\n{}", "not JSON"},
        // The JSON parser stops at a NUL byte; what follows it must not go unread.
        RefusedRow{"TextAfterANulByte", kSound + std::string(1, '\0') + "junk",
                   "a NUL byte at offset " + std::to_string(kSound.size())},
        RefusedRow{"NulByteAtTheEnd", kSound + std::string(1, '\0'), "a NUL byte"},
        RefusedRow{"NulByteInAnId", R"({"primary": "{a)" + std::string(1, '\0') + R"(}"})", "a NUL byte at offset 15"},
        RefusedRow{"NotUtf8", "{\"primary\": \"{\xff}\"}", "not JSON"},
        RefusedRow{"NotAnObject", R"([["{a}"]])", "not a JSON object"},
        RefusedRow{"TwoModeEntriesOfOneId", R"({"modes": {"{a}": {"w": 1}, "{a}": {"w": 2}}})",
                   "the name \"{a}\" stands twice"},
        RefusedRow{"TwoHdrEntriesOfOneId", R"({"hdr": {"{a}": "on", "{a}": "off"}})", "\"{a}\" stands twice"},
        RefusedRow{"TwoTopologies", R"({"topology": [["{a}"]], "topology": [["{b}"]]})", "\"topology\" stands twice"},
        RefusedRow{"FieldTwiceInAnEntry", R"({"modes": {"{a}": {"w": 1, "w": 2}}})", "\"w\" stands twice"},
        RefusedRow{"TopologyNotAnArray", R"({"topology": {"{a}": 1}})", "\"topology\" is not an array"},
        RefusedRow{"GroupNotAnArray", R"({"topology": ["{a}"]})", "a group of \"topology\""},
        RefusedRow{"IdNotAText", R"({"topology": [[1]]})", "an id in \"topology\""},
        RefusedRow{"ModesNotAnObject", R"({"modes": [1]})", "\"modes\" is not an object"},
        RefusedRow{"ModeEntryNotAnObject", R"({"modes": {"{a}": 1920}})", "the \"modes\" entry of \"{a}\""},
        RefusedRow{"WidthAsText", R"({"modes": {"{a}": {"w": "1920"}}})", "\"w\" of the \"modes\" entry of \"{a}\""},
        RefusedRow{"WidthNull", R"({"modes": {"{a}": {"w": null}}})", "\"w\" of the \"modes\""},
        RefusedRow{"HeightNegative", R"({"modes": {"{a}": {"h": -1}}})", "\"h\" of the \"modes\""},
        RefusedRow{"RateAFraction", R"({"modes": {"{a}": {"num": 59.94}}})", "\"num\" of the \"modes\""},
        RefusedRow{"RateWrittenWithAnExponent", R"({"modes": {"{a}": {"den": 1e3}}})", "\"den\" of the \"modes\""},
        RefusedRow{"WidthAbove32Bits", R"({"modes": {"{a}": {"w": 4294967296}}})", "from 0 to 4294967295"},
        RefusedRow{"HdrNotAnObject", R"({"hdr": "on"})", "\"hdr\" is not an object"},
        RefusedRow{"HdrUpperCase", R"({"hdr": {"{a}": "ON"}})", "the \"hdr\" entry of \"{a}\""},
        RefusedRow{"HdrOtherWord", R"({"hdr": {"{a}": "onward"}})", "the \"hdr\" entry of \"{a}\""},
        RefusedRow{"HdrTrue", R"({"hdr": {"{a}": true}})", "the \"hdr\" entry of \"{a}\""},
        RefusedRow{"PrimaryNotAText", R"({"primary": ["{a}"]})", "\"primary\" is not an id"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotReader, DeepNestingIsReadWithoutRecursion) {
  // 200,000 levels are enough to threaten the stack of a reader that calls itself once for each
  // level.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  // The nesting sits in an unknown member, so it has to be skipped in full before the primary
  // behind it can be found.
  EXPECT_EQ(parse_snapshot_text(R"({"mine": )" + deep + R"(, "primary": "{a}"})").primary_device, "{a}");
  // Brackets that are never closed must end in the ordinary refusal, not in a crash.
  EXPECT_THROW((void)parse_snapshot_text(std::string(200'000, '[')), SnapshotTextError);
}

// An expected value of std::nullopt means the reader left the origins out, whether the text had
// none or had damaged ones.
struct OriginsRow {
  const char* name;
  std::string text;
  std::optional<DisplayOrigins> expected;
};

class OriginsReader : public ::testing::TestWithParam<OriginsRow> {};

TEST_P(OriginsReader, ReadsSoundOriginsOrLeavesThemOutAlone) {
  // No exception is expected for any row. This is where origins part from the other members, whose
  // wrong types refuse the whole text.
  const auto read = parse_snapshot_text(GetParam().text);
  EXPECT_EQ(read.origins, GetParam().expected);
  // Damaged origins cost the origins alone, never the rest of the snapshot.
  EXPECT_EQ(read.topology, (velkor::ActiveTopology{{"{a}"}, {"{b}"}}));
  // Only the count is checked, because one row brings its own mode sizes while every row has
  // entries for the same two displays.
  EXPECT_EQ(read.modes.size(), 2u);
}

// {a} and {b} side by side with the origins member given.
std::string placed(const std::string& origins, const std::string& modes = kModes) {
  // The hdr member is left out, as a missing one reads as empty. Rows that need other surface
  // sizes pass their own modes member.
  return object({kTopology, modes, R"("primary": "{a}")", origins});
}

// One bad entry drops the whole map: in the damaged rows that still place {a} at 0,0, that entry
// is not kept either. TooLarge and TooSmall lie one past each end of the 32-bit range. In
// Extremes, {b} starts at y -2147483648 with height 2147483648 and so ends at y 0, meeting {a} at
// the corner (2147483647, 0). The minimum is written as -2147483647 - 1 because 2147483648 does
// not fit a 32-bit int, so negating it would give a wider type.
INSTANTIATE_TEST_SUITE_P(
    Texts, OriginsReader,
    ::testing::Values(
        OriginsRow{"NoKey", object({kTopology, kModes}), std::nullopt},
        OriginsRow{"Null", placed(R"("origins": null)"), std::nullopt},
        OriginsRow{"NotAnObject", placed(R"("origins": [[0, 0]])"), std::nullopt},
        OriginsRow{"SignsBlanksAndOrder",
                   placed("\"origins\": {\"{b}\": {\"y\":\n 0, \"x\": -3840}, \"{a}\": {\"x\": -0, \"y\": 0}}"),
                   DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {-3840, 0}}}},
        OriginsRow{
            "MembersOfOtherNamesPassedOver",
            placed(R"("origins": {"{a}": {"x": 0, "note": {"x": 5}, "y": 0}, "{b}": {"y": 0, "x": 1920, "z": 1}})"),
            DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {1920, 0}}}},
        // The ends of the 32-bit range, on surfaces wide and tall enough to meet at a corner.
        OriginsRow{"Extremes",
                   placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": 2147483647, "y": -2147483648}})",
                          R"("modes": {"{a}": {"w": 2147483647, "h": 1}, "{b}": {"w": 1, "h": 2147483648}})"),
                   DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {2147483647, -2147483647 - 1}}}},
        OriginsRow{"TooLarge", placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": 2147483648, "y": 0}})"),
                   std::nullopt},
        OriginsRow{"TooSmall", placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": -2147483649, "y": 0}})"),
                   std::nullopt},
        OriginsRow{"AFraction", placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": 1920.5, "y": 0}})"),
                   std::nullopt},
        OriginsRow{"AText", placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": "1920", "y": 0}})"),
                   std::nullopt},
        OriginsRow{"MissingY", placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": 1920}})"), std::nullopt},
        OriginsRow{"EntryNotAnObject", placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": [1920, 0]})"),
                   std::nullopt},
        // Origins that do not name exactly the topology's displays could never match a capture.
        OriginsRow{"ADisplayMissing", placed(R"("origins": {"{a}": {"x": 0, "y": 0}})"), std::nullopt},
        OriginsRow{
            "AnotherDisplayNamed",
            placed(R"("origins": {"{a}": {"x": 0, "y": 0}, "{b}": {"x": 1920, "y": 0}, "{c}": {"x": 5760, "y": 0}})"),
            std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
