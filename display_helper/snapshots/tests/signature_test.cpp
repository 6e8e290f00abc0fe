/*
 * Checks the one-line text that snapshot_signature makes of a DisplaySnapshot: topology, modes,
 * HDR states, primary display and, when recorded, origins. Ids are sorted within a group, but
 * groups keep their order, so the line treats two orders of the same clones alike while operator==
 * does not.
 */
#include "display_helper/snapshots/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using testing::mode;

struct SignatureRow {
  const char* name;
  DisplaySnapshot snapshot;
  const char* expected;
};

class SnapshotSignature : public ::testing::TestWithParam<SignatureRow> {};

TEST_P(SnapshotSignature, IsTheCanonicalLine) {
  // A copy taken first: sorting ids in place would still give the right line but change the
  // caller's snapshot.
  const auto before = GetParam().snapshot;
  EXPECT_EQ(snapshot_signature(GetParam().snapshot), GetParam().expected);
  EXPECT_EQ(GetParam().snapshot, before) << "taking the signature must not reorder the snapshot";
}

// In Example the group b, a comes out as [a,b] while [c] stays second. Each mode, HDR and origin
// entry ends in its own semicolon and the M and H sections add one more, hence the double one
// after 60/1. An HDR state without a value prints as unknown. O: appears for origins that are set
// but empty, and not at all for std::nullopt.
INSTANTIATE_TEST_SUITE_P(
    Snapshots, SnapshotSignature,
    ::testing::Values(
        SignatureRow{"Example",
                     DisplaySnapshot{{{"b", "a"}, {"c"}},
                                     {{"a", mode(1920, 1080, 60, 1)}},
                                     {{"a", velkor::HdrState::Enabled}, {"c", std::nullopt}},
                                     "a",
                                     std::nullopt},
                     "T:[a,b][c];M:a=1920x1080@60/1;;H:a=on;c=unknown;;P:a"},
        SignatureRow{"Empty", {}, "T:;M:;H:;P:"},
        SignatureRow{"GroupOrderKept", DisplaySnapshot{{{"b"}, {"a"}}, {}, {}, "", std::nullopt}, "T:[b][a];M:;H:;P:"},
        SignatureRow{"EmptyGroupAndDuplicateIds", DisplaySnapshot{{{}, {"x", "x"}}, {}, {}, "", std::nullopt},
                     "T:[][x,x];M:;H:;P:"},
        SignatureRow{"OffZeroDenominatorAndLargestNumbers",
                     DisplaySnapshot{{},
                                     {{"{b}", mode(4294967295u, 0, 0, 0)}, {"{a}", mode(3840, 2160, 120000, 1001)}},
                                     {{"{a}", velkor::HdrState::Disabled}},
                                     "",
                                     std::nullopt},
                     "T:;M:{a}=3840x2160@120000/1001;{b}=4294967295x0@0/0;;H:{a}=off;;P:"},
        SignatureRow{"OriginsWhenRecorded",
                     DisplaySnapshot{{{"b"}, {"a"}}, {}, {}, "b", DisplayOrigins{{"b", {0, 0}}, {"a", {-1920, 1080}}}},
                     "T:[b][a];M:;H:;P:b;O:a=-1920,1080;b=0,0;"},
        SignatureRow{"NoOriginsRecorded", DisplaySnapshot{{{"a"}}, {}, {}, "a", DisplayOrigins{}},
                     "T:[a];M:;H:;P:a;O:"},
        SignatureRow{"ByteOrderSort", DisplaySnapshot{{{"b", "B", "a"}}, {}, {}, " p q", std::nullopt},
                     "T:[B,a,b];M:;H:;P: p q"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotSignatureOrder, IdsSwappedInAGroupShareTheSignatureButAreNotEqual) {
  const DisplaySnapshot first{{{"{a}", "{b}"}}, {}, {}, "{a}", std::nullopt};
  const DisplaySnapshot second{{{"{b}", "{a}"}}, {}, {}, "{a}", std::nullopt};
  EXPECT_EQ(snapshot_signature(first), snapshot_signature(second));
  EXPECT_FALSE(first == second);
}

TEST(SnapshotSignatureLength, GrowsPastTheReservedSize) {
  DisplaySnapshot snapshot;
  const std::string long_id(2000, 'z');
  snapshot.primary_device = long_id;
  // Eleven characters of headings and the 2,000 of the id make 2,011 in all, none cut off.
  EXPECT_EQ(snapshot_signature(snapshot), "T:;M:;H:;P:" + long_id);
}

}  // namespace
}  // namespace display_helper
