/*
 * Runs two table-driven suites, one against checkTopology and one against sameTopology. A row of
 * the first holds a topology, the expected verdict and the warning that goes with a refusal; a row
 * of the second holds two topologies and whether they count as the same. The name field of a row
 * becomes part of the test's name, so it has to be unique within its table and free of spaces.
 */
#include <gtest/gtest.h>

#include <string>

#include "display_settings/testing/log_capture.h"
#include "display_settings/windows/topology_utils.h"

namespace velkor::win_utils {
namespace {

struct ValidityRow {
  const char* name;
  ActiveTopology topology;
  bool valid;
  const char* warning;  // empty when valid
};

class TopologyValidity : public ::testing::TestWithParam<ValidityRow> {};

TEST_P(TopologyValidity, AcceptsOnlyOneOrTwoDistinctIdsPerGroup) {
  const auto& row = GetParam();
  velkor::testing::LogCapture log;
  EXPECT_EQ(checkTopology(row.topology), row.valid);
  // An accepted topology must raise no warning. A refused one must log its reason and nothing
  // else, so the check has to end at the first fault it reports.
  if (row.valid) {
    EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Warning), 0u);
  } else {
    EXPECT_TRUE(log.contains(Logger::LogLevel::Warning, row.warning));
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// bad_group_after_good has two faults, an empty group and A listed twice, and expects the group
// message: group sizes are judged before duplicates.
INSTANTIATE_TEST_SUITE_P(
    Rows, TopologyValidity,
    ::testing::Values(ValidityRow{"single_and_clone", {{"A"}, {"B", "C"}}, true, ""},
                      ValidityRow{"empty_ids_are_accepted", {{""}}, true, ""},
                      ValidityRow{"three_in_group", {{"A", "B", "C"}}, false, "Topology group is invalid!"},
                      ValidityRow{"same_id_twice", {{"A"}, {"A"}}, false, "Duplicate device ids found in topology!"},
                      ValidityRow{"same_id_in_clone", {{"A", "A"}}, false, "Duplicate device ids found in topology!"},
                      ValidityRow{"empty_group", {{}}, false, "Topology group is invalid!"},
                      ValidityRow{"bad_group_after_good", {{"A"}, {}, {"A"}}, false, "Topology group is invalid!"},
                      ValidityRow{"empty_topology", {}, false, "Topology input is empty!"}),
    [](const auto& info) { return std::string{info.param.name}; });

struct SameRow {
  const char* name;
  ActiveTopology lhs;
  ActiveTopology rhs;
  bool same;
};

class TopologySameness : public ::testing::TestWithParam<SameRow> {};

TEST_P(TopologySameness, IgnoresOrderOfGroupsAndIds) {
  const auto& row = GetParam();
  EXPECT_EQ(sameTopology(row.lhs, row.rhs), row.same);
  // Comparing both ways round catches a one-sided test, such as one that finds {A} within {A}, {A}
  // and stops there.
  EXPECT_EQ(sameTopology(row.rhs, row.lhs), row.same);
}

INSTANTIATE_TEST_SUITE_P(Rows, TopologySameness,
                         ::testing::Values(SameRow{"reordered", {{"B", "A"}, {"C"}}, {{"C"}, {"A", "B"}}, true},
                                           SameRow{"clone_versus_extended", {{"A", "B"}}, {{"A"}, {"B"}}, false},
                                           SameRow{"both_empty", {}, {}, true},
                                           SameRow{"duplicates_kept", {{"A"}, {"A"}}, {{"A"}}, false},
                                           SameRow{"different_ids", {{"A"}, {"B"}}, {{"A"}, {"C"}}, false}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor::win_utils
