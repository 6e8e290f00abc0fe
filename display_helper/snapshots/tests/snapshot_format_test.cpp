/*
 * Pins the exact text snapshot_text produces, checks that parse_snapshot_text reads that text back
 * to an equal record, and fixes what equality and emptiness of a DisplaySnapshot mean. The
 * two-display record from the support header is the common base: one helper adds origins to it,
 * another alters a copy for each unequal row. Equality ignores origins unless both records carry
 * them, so the reading tests compare that member separately.
 */
#include "display_helper/snapshots/snapshot.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using testing::mode;
using testing::two_displays;

// Spelled out by hand so that a change in the writer cannot also change the expectation. Rates
// stay as stored: 60000/1000 is not reduced to 60/1. There is no newline after the last brace, and
// the origins test relies on the text ending in exactly a newline and a brace.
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
  // An empty list closes on the same line, while an empty object puts its brace on the next one.
  // No origins section appears, because the default record has none recorded.
  EXPECT_EQ(snapshot_text({}),
            "{\n  \"topology\": [],\n  \"modes\": {\n  },\n  \"hdr\": {\n  },\n  \"primary\": \"\"\n}");
}

TEST(SnapshotText, ClonedGroupEmptyGroupUnknownHdrAndExtremeNumbers) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{x}", "{y}"}, {}};
  // Only {x} gets a mode although {y} is in the topology too: the sections are written
  // independently. Zero denominators and the largest 32-bit value pass through unchanged.
  snapshot.modes = {{"{x}", mode(0, 4294967295u, 0, 0)}};
  // A missing value is written as null, while a present value of 7 comes out as "off", so reading
  // this text back would not restore the 7.
  snapshot.hdr_states = {{"{x}", std::nullopt}, {"{y}", static_cast<velkor::HdrState>(7)}};
  EXPECT_EQ(snapshot_text(snapshot),
            "{\n  \"topology\": [[\"{x}\",\"{y}\"],[]],\n  \"modes\": {\n"
            "    \"{x}\": { \"w\": 0, \"h\": 4294967295, \"num\": 0, \"den\": 0 }\n  },\n"
            "  \"hdr\": {\n    \"{x}\": null,\n    \"{y}\": \"off\"\n  },\n  \"primary\": \"\"\n}");
}

DisplaySnapshot two_displays_placed() {
  auto snapshot = two_displays();
  // With the sizes in kTwoDisplaysText, {b} spans x from -3840 to 0 and starts at y 1080, so it
  // touches {a} only at the corner (0, 1080). The negative x also exercises the sign.
  snapshot.origins = DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {-3840, 1080}}};
  return snapshot;
}

TEST(SnapshotText, OriginsFollowThePrimaryAndOnlyWhenRecorded) {
  std::string expected = kTwoDisplaysText;
  // Swaps the closing newline and brace for a comma and the new section, so everything before them
  // must stay byte for byte the same.
  expected.replace(expected.size() - 2, 2,
                   ",\n"
                   "  \"origins\": {\n"
                   "    \"{a}\": { \"x\": 0, \"y\": 0 },\n"
                   "    \"{b}\": { \"x\": -3840, \"y\": 1080 }\n"
                   "  }\n"
                   "}");
  EXPECT_EQ(snapshot_text(two_displays_placed()), expected);
  auto none = two_displays_placed();
  // An empty map still counts as recorded and gets its own section; only an absent optional leaves
  // the key out.
  none.origins = DisplayOrigins{};
  EXPECT_TRUE(snapshot_text(none).ends_with("\"primary\": \"{a}\",\n  \"origins\": {\n  }\n}"));
}

// What a reader that knows only topology, modes, hdr and primary makes of a file with origins:
// those four keys read exactly as from the file without them.
TEST(SnapshotText, TheFourOlderKeysReadTheSameFromAFileWithOrigins) {
  const auto all = parse_snapshot_text(snapshot_text(two_displays_placed()));
  // Holds although the left side has origins and the right has none, which is why the next line
  // checks the origins on their own.
  EXPECT_EQ(all, two_displays());
  EXPECT_EQ(all.origins, two_displays_placed().origins);
  EXPECT_FALSE(parse_snapshot_text(kTwoDisplaysText).origins.has_value());
}

// The name becomes part of the test's name, so it must be unique in the suite and made of letters,
// digits or underscores.
struct RoundTripRow {
  const char* name;
  DisplaySnapshot snapshot;
};

class SnapshotRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

TEST_P(SnapshotRoundTrip, ReadsBackWhatWasWritten) {
  const auto& written = GetParam().snapshot;
  const auto read = parse_snapshot_text(snapshot_text(written));
  EXPECT_EQ(read, written);
  // The comparison above would pass if the reader lost the origins altogether; comparing the
  // optionals directly catches that.
  EXPECT_EQ(read.origins, written.origins);
}

// The ids must differ, since both serve as map keys. The numbers 1 to 8 are all distinct, so a
// swapped field or entry shows up.
DisplaySnapshot with_ids(const std::string& first, const std::string& second) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{first, second}};
  snapshot.modes = {{first, mode(1, 2, 3, 4)}, {second, mode(5, 6, 7, 8)}};
  snapshot.hdr_states = {{first, std::nullopt}, {second, velkor::HdrState::Enabled}};
  snapshot.primary_device = second;
  return snapshot;
}

// Ids holding JSON punctuation, quotes, control characters or the file's own key names would
// mislead a reader that searched the text instead of parsing it.
INSTANTIATE_TEST_SUITE_P(
    Records, SnapshotRoundTrip,
    ::testing::Values(RoundTripRow{"TwoDisplays", two_displays()},
                      RoundTripRow{"TwoDisplaysPlaced", two_displays_placed()}, RoundTripRow{"Empty", {}},
                      RoundTripRow{"PunctuationInIds", with_ids("{a:[1],2}", "\\\\.\\DISPLAY{3}")},
                      RoundTripRow{"QuotesAndControlsInIds", with_ids("{a\"b}", std::string("\t{c}\x01\n", 6))},
                      RoundTripRow{"KeyNamesAsIds", with_ids("primary", "modes")},
                      RoundTripRow{"BlanksAndCaseInIds", with_ids(" {A b} ", "x,y")},
                      RoundTripRow{"EmptyGroupKept", DisplaySnapshot{{{"{a}"}, {}}, {}, {}, "", std::nullopt}},
                      RoundTripRow{"LargestNumbers",
                                   DisplaySnapshot{{{"{a}"}},
                                                   {{"{a}", mode(4294967295u, 4294967295u, 4294967295u, 4294967295u)}},
                                                   {},
                                                   "{a}",
                                                   std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Ids are JSON strings: only what JSON must escape is escaped, so the ids Windows gives (braced
// UUIDs) stand in the file as they are.
TEST(SnapshotText, EscapesOnlyQuotesBackslashesAndControlsInIds) {
  DisplaySnapshot snapshot;
  snapshot.topology = {{"{a\"b}", "\\\\.\\DISPLAY1"}, {std::string("{c}\x1f\n", 5), "{0c1a7e52-5d3b}"}};
  snapshot.primary_device = "\"";
  EXPECT_EQ(
      snapshot_text(snapshot),
      "{\n  \"topology\": [[\"{a\\\"b}\",\"\\\\\\\\.\\\\DISPLAY1\"],[\"{c}\\u001f\\u000a\",\"{0c1a7e52-5d3b}\"]],\n"
      "  \"modes\": {\n  },\n  \"hdr\": {\n  },\n  \"primary\": \"\\\"\"\n}");
}

struct EqualityRow {
  const char* name;
  DisplaySnapshot other;
  bool equal;
};

class SnapshotEquality : public ::testing::TestWithParam<EqualityRow> {};

TEST_P(SnapshotEquality, ComparesEveryMemberAsStored) {
  // Both directions are compared because the origins rule looks at both operands and must not
  // depend on which one is on the left.
  EXPECT_EQ(two_displays() == GetParam().other, GetParam().equal);
  EXPECT_EQ(GetParam().other == two_displays(), GetParam().equal);
}

DisplaySnapshot changed(const std::function<void(DisplaySnapshot&)>& change) {
  auto snapshot = two_displays();
  change(snapshot);
  return snapshot;
}

// Values are compared as stored, not by meaning: 240/2 is the same rate as 120/1 yet unequal, and
// "{A}" differs from "{a}". An unknown HDR state and a missing entry both differ from "off".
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
  // Equality is therefore not transitive: the unrecorded copy equals the moved record here and
  // would equal the placed one too, though those two differ. Do not use it for grouping or
  // deduplication.
  EXPECT_TRUE(moved == unrecorded);
}

TEST(SnapshotEmptiness, EmptyOnlyWithoutGroupsAndModes) {
  EXPECT_TRUE(is_empty_capture({}));
  EXPECT_TRUE(is_empty_capture(DisplaySnapshot{{}, {}, {{"{a}", velkor::HdrState::Enabled}}, "{a}", std::nullopt}));
  // One group without ids already makes the capture non-empty, whereas HDR states and a primary on
  // their own, as above, do not.
  EXPECT_FALSE(is_empty_capture(DisplaySnapshot{{{}}, {}, {}, "", std::nullopt}));
  EXPECT_FALSE(is_empty_capture(DisplaySnapshot{{}, {{"{a}", mode(1, 1, 1, 1)}}, {}, "", std::nullopt}));
}

}  // namespace
}  // namespace display_helper
