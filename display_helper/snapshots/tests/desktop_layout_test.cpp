/*
 * Checks which display origins origins_form_a_desktop accepts as one connected desktop. A table
 * row gives groups, places and a primary; snapshot_of turns it into a DisplaySnapshot, and the
 * parameterised test compares the verdict with the row. Two further tests cover a snapshot without
 * origins and the way through snapshot_text and parse_snapshot_text, where a refused set of
 * origins disappears but the rest is kept.
 */
#include "display_helper/snapshots/desktop_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

// One display: where its desktop stands and, when it has one, its mode's size.
struct Place {
  std::string id;
  std::int32_t x;
  std::int32_t y;
  // A place that leaves the size out gets 1920x1080; std::nullopt makes snapshot_of write no mode
  // at all for the display.
  std::optional<velkor::Resolution> size = velkor::Resolution{1920, 1080};
};

struct LayoutRow {
  const char* name;
  velkor::ActiveTopology topology;
  std::vector<Place> places;
  std::string primary;
  bool possible;
};

DisplaySnapshot snapshot_of(const LayoutRow& row) {
  DisplaySnapshot snapshot;
  snapshot.topology = row.topology;
  snapshot.primary_device = row.primary;
  // Set even before a place is added: without origins the check has nothing to judge and would
  // accept the row.
  snapshot.origins.emplace();
  for (const auto& place : row.places) {
    snapshot.origins->emplace(place.id, velkor::Point{place.x, place.y});
    if (place.size) {
      snapshot.modes.emplace(place.id, testing::mode(place.size->width, place.size->height, 60, 1));
    }
  }
  return snapshot;
}

class DesktopLayout : public ::testing::TestWithParam<LayoutRow> {};

TEST_P(DesktopLayout, IsPossibleOnlyUnderGdisRules) {
  EXPECT_EQ(origins_form_a_desktop(snapshot_of(GetParam())), GetParam().possible);
}

const velkor::ActiveTopology kTwo{{"{a}"}, {"{b}"}};
const velkor::ActiveTopology kThree{{"{a}"}, {"{b}"}, {"{c}"}};
// Ids in one inner list are clones, which have to share origin and size; separate inner lists
// extend the desktop.
const velkor::ActiveTopology kClonesAndOne{{"{a}", "{b}"}, {"{c}"}};
constexpr velkor::Resolution k4k{3840, 2160};
constexpr velkor::Resolution k1440{2560, 1440};

// Displays are 1920x1080 unless a size is given, so {a} ends at x 1920 and y 1080. {b} at
// 1920,1080 touches it in a corner, which is enough; at y 1081 a row of pixels lies between, and
// at x 1000 the two overlap. In TwoPairsApart {b} ends at 3840 and {c} starts at 5000: having a
// neighbour each is not enough, the whole must hang together. A clone may lack a mode if another
// member of its group has one, but a display alone in its group may not.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DesktopLayout,
    ::testing::Values(
        LayoutRow{"OneDisplay", {{"{a}"}}, {{"{a}", 0, 0}}, "{a}", true},
        LayoutRow{"SideBySide", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 0}}, "{a}", true},
        LayoutRow{"LeftOfThePrimary", kTwo, {{"{a}", 0, 0}, {"{b}", -1920, 0}}, "{a}", true},
        LayoutRow{"Stacked", kTwo, {{"{a}", 0, 0}, {"{b}", 0, -1080}}, "{a}", true},
        LayoutRow{"SharingPartOfAnEdge", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 700}}, "{a}", true},
        LayoutRow{"MeetingAtACorner", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 1080}}, "{a}", true},
        LayoutRow{"OfDifferentSizes", kTwo, {{"{a}", 0, 0, k1440}, {"{b}", 2560, 360}}, "{a}", true},
        LayoutRow{"PrimaryInTheMiddle", kThree, {{"{a}", 0, 0}, {"{b}", 1920, 0}, {"{c}", -1920, 0}}, "{a}", true},
        LayoutRow{"JoinedThroughTheThird", kThree, {{"{a}", 0, 0}, {"{b}", 3840, 0}, {"{c}", 1920, 0}}, "{a}", true},
        LayoutRow{"NoPrimaryNamed", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 0}}, "", true},
        LayoutRow{"PrimaryNotInTheTopology", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 0}}, "{z}", true},
        LayoutRow{"ClonesOnOneOrigin", kClonesAndOne, {{"{a}", 0, 0}, {"{b}", 0, 0}, {"{c}", 1920, 0}}, "{a}", true},
        LayoutRow{"CloneWithoutAModeOfItsOwn",
                  kClonesAndOne,
                  {{"{a}", 0, 0}, {"{b}", 0, 0, std::nullopt}, {"{c}", 1920, 0}},
                  "{b}",
                  true},
        LayoutRow{"Overlapping", kTwo, {{"{a}", 0, 0}, {"{b}", 1000, 0}}, "{a}", false},
        LayoutRow{"OnTheSameOrigin", kTwo, {{"{a}", 0, 0}, {"{b}", 0, 0}}, "{a}", false},
        LayoutRow{"OneInsideTheOther", kTwo, {{"{a}", 0, 0, k4k}, {"{b}", 100, 100}}, "{a}", false},
        LayoutRow{"GapBeside", kTwo, {{"{a}", 0, 0}, {"{b}", 2000, 0}}, "{a}", false},
        LayoutRow{"GapBelow", kTwo, {{"{a}", 0, 0}, {"{b}", 0, 1081}}, "{a}", false},
        LayoutRow{"TwoPairsApart",
                  {{"{a}"}, {"{b}"}, {"{c}"}, {"{d}"}},
                  {{"{a}", 0, 0}, {"{b}", 1920, 0}, {"{c}", 5000, 0}, {"{d}", 6920, 0}},
                  "{a}",
                  false},
        // Without 64-bit edges the far display's right edge would wrap round to the left.
        LayoutRow{"AtTheEndOfTheRange", kTwo, {{"{a}", 0, 0}, {"{b}", 2147483647, 0}}, "{a}", false},
        LayoutRow{"PrimaryAwayFromTheOrigin", kTwo, {{"{a}", 1920, 0}, {"{b}", 0, 0}}, "{a}", false},
        LayoutRow{"NobodyAtTheOrigin", kTwo, {{"{a}", 100, 0}, {"{b}", 2020, 0}}, "", false},
        LayoutRow{"ClonesApart", kClonesAndOne, {{"{a}", 0, 0}, {"{b}", 1920, 0}, {"{c}", 3840, 0}}, "{a}", false},
        LayoutRow{"ClonesOfDifferentSizes",
                  kClonesAndOne,
                  {{"{a}", 0, 0}, {"{b}", 0, 0, k1440}, {"{c}", 1920, 0}},
                  "{a}",
                  false},
        LayoutRow{"ADisplayWithoutAMode", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 0, std::nullopt}}, "{a}", false},
        LayoutRow{
            "ADisplayOfNoWidth", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 0, velkor::Resolution{0, 1080}}}, "{a}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopLayoutWithoutOrigins, IsNothingToJudge) {
  DisplaySnapshot snapshot;
  snapshot.topology = kTwo;
  EXPECT_TRUE(origins_form_a_desktop(snapshot));
}

// What the reader does with them: impossible origins go, the rest of the file serves.
TEST(DesktopLayoutWhenRead, ImpossibleOriginsAreDroppedAndTheRestServes) {
  const auto overlapping = snapshot_of({"Overlapping", kTwo, {{"{a}", 0, 0}, {"{b}", 1000, 0}}, "{a}", false});
  const auto read = parse_snapshot_text(snapshot_text(overlapping));
  EXPECT_FALSE(read.origins.has_value());
  // read has lost its origins while overlapping still has them, so this equality shows that
  // comparing snapshots leaves origins out; that is why the last check compares the origins
  // members themselves.
  EXPECT_EQ(read, overlapping);
  const auto side_by_side = snapshot_of({"SideBySide", kTwo, {{"{a}", 0, 0}, {"{b}", 1920, 0}}, "{a}", true});
  EXPECT_EQ(parse_snapshot_text(snapshot_text(side_by_side)).origins, side_by_side.origins);
}

}  // namespace
}  // namespace display_helper
