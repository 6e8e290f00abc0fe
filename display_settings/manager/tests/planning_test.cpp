/*
 * Checks the functions that work out what an apply should do before anything is changed. An
 * initial state is captured or kept, reduced to the devices still listed, and then combined with
 * the request to give the new topology, the device to configure and its clone partners; from those
 * come the modes and HDR states to set. Nearly all of this is computed from plain values, so the
 * cases are mostly tables of input and expected result. Finding the primary of a topology is
 * tested against a strict mock device, because the number and order of its queries matter.
 */
#include "display_settings/manager/settings_planning.h"

#include "display_settings/testing/log_capture.h"
#include "display_settings/testing/mock_win_display_device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkor {
namespace {

using Prep = SingleDisplayConfiguration::DevicePreparation;
using ::testing::Return;
using ::testing::StrictMock;
using velkor::testing::LogCapture;

// A listed display; inactive ones have no info, active ones report whether they are primary.
EnumeratedDevice listed(const std::string& id, bool active = true, bool primary = false) {
  EnumeratedDevice device;
  device.device_id = id;
  if (active) {
    EnumeratedDeviceInfo info;
    info.primary = primary;
    device.info = info;
  }
  return device;
}

// Every id becomes an active display. With primary left empty, or naming an id that is not in the
// list, no display reports itself as primary.
EnumeratedDeviceList listOf(std::initializer_list<const char*> ids, const std::string& primary = "") {
  EnumeratedDeviceList devices;
  for (const auto* id : ids) {
    devices.push_back(listed(id, true, primary == id));
  }
  return devices;
}

TEST(velkor_manager_planning, CaptureKeepsAPreviousStateEvenWhenItsDevicesAreGone) {
  // A previous state wins unchanged over the current topology, so a second apply does not take the
  // result of the first as its starting point. Dropping devices that are gone is left to
  // adaptInitialState.
  const InitialState previous{{{"GONE"}}, {"GONE"}};
  const auto result{win_utils::captureInitialState(previous, {{"A"}}, listOf({"A"}, "A"))};
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, previous);
}

TEST(velkor_manager_planning, CaptureTakesCurrentTopologyAndEveryReportedPrimary) {
  // C is inactive and so has no info: the search for primaries has to skip it and must not read
  // through the empty optional.
  EnumeratedDeviceList devices{listed("A", true, true), listed("B", true, false), listed("C", false)};
  const auto result{win_utils::captureInitialState(std::nullopt, {{"A"}, {"B"}}, devices)};
  ASSERT_TRUE(result);
  EXPECT_EQ(result->topology, (ActiveTopology{{"A"}, {"B"}}));
  EXPECT_EQ(result->primary_devices, (DeviceIdSet{"A"}));
}

TEST(velkor_manager_planning, CaptureWithoutAnyPrimaryGivesNothingAndSaysWhy) {
  // Two ways to have no primary: nothing listed at all, and two active displays that both report
  // false.
  for (const auto& devices : {EnumeratedDeviceList{}, listOf({"A", "B"})}) {
    LogCapture log;
    EXPECT_FALSE(win_utils::captureInitialState(std::nullopt, {{"A"}, {"B"}}, devices));
    EXPECT_TRUE(log.contains(Logger::LogLevel::Error, "Enumerated device list does not contain primary devices!"));
  }
}

struct AdaptCase {
  const char* name;
  InitialState initial;
  EnumeratedDeviceList devices;
  // nullopt means that no usable base is left.
  std::optional<InitialState> expected;
  const char* expected_log;  // exact text at warning or error; empty: nothing at warning or above
};

class AdaptInitialState : public ::testing::TestWithParam<AdaptCase> {};

// The log is checked along with the result: reducing the state must be reported with the old and
// new values, while an unchanged state must stay silent at warning level and above.
TEST_P(AdaptInitialState, ReducesToAvailableDevices) {
  const auto& row{GetParam()};
  LogCapture log;
  EXPECT_EQ(win_utils::adaptInitialState(row.initial, row.devices), row.expected);
  if (std::string{row.expected_log}.empty()) {
    EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Warning), 0U);
  } else {
    EXPECT_TRUE(log.containsText(row.expected_log)) << row.expected_log;
  }
}

// A and B form a clone pair with A as primary, and C stands alone. The table removes members of
// this layout in turn.
const InitialState kTwoGroups{{{"A", "B"}, {"C"}}, {"A"}};

// Topology and primaries are reduced separately. With C and D listed, the groups shrink from
// [[A,B],[C]] to [[C]]; primary A is gone, so the reported primary D takes its place although it
// is not in the reduced topology. If groups survive but no primary is left or reported, the result
// is nullopt. If no initial device is listed, the topology is empty and the primaries are the
// reported ones, or all listed devices when none reports itself.
INSTANTIATE_TEST_SUITE_P(
    velkor_manager_planning, AdaptInitialState,
    ::testing::Values(
        AdaptCase{"AllPresentUnchanged", kTwoGroups, listOf({"A", "B", "C", "D"}, "A"), kTwoGroups, ""},
        AdaptCase{"ClonePartnerGone", kTwoGroups, listOf({"A", "C"}, "A"), InitialState{{{"A"}, {"C"}}, {"A"}},
                  "Trying to apply configuration without reverting back to initial topology first, however not all "
                  "devices from that topology are available.\nWill try adapting the initial topology that is used as a "
                  "base:\n  - topology: [[\"A\",\"B\"],[\"C\"]] -> [[\"A\"],[\"C\"]]\n  - primary devices: [\"A\"] -> "
                  "[\"A\"]"},
        AdaptCase{"PrimaryGoneTakesReportedOne", kTwoGroups,
                  EnumeratedDeviceList{listed("C", true, false), listed("D", true, true)}, InitialState{{{"C"}}, {"D"}},
                  "Trying to apply configuration without reverting back to initial topology first, however not all "
                  "devices from that topology are available.\nWill try adapting the initial topology that is used as a "
                  "base:\n  - topology: [[\"A\",\"B\"],[\"C\"]] -> [[\"C\"]]\n  - primary devices: [\"A\"] -> "
                  "[\"D\"]"},
        AdaptCase{"PrimaryGoneAndNoneReported", kTwoGroups, listOf({"C", "D"}), std::nullopt,
                  "Enumerated device list does not contain primary devices!"},
        AdaptCase{"NoInitialDeviceTakesReportedPrimaries", kTwoGroups, listOf({"X", "Y"}, "Y"), InitialState{{}, {"Y"}},
                  "Enumerated device list does not contain any devices from the initial state! Returning empty "
                  "topology for manual configuration."},
        AdaptCase{"NoInitialDeviceNoPrimaryTakesAll", kTwoGroups, listOf({"X", "Y"}), InitialState{{}, {"X", "Y"}},
                  "Enumerated device list does not contain any devices from the initial state! Returning empty "
                  "topology for manual configuration."},
        AdaptCase{"NothingListed", kTwoGroups, {}, std::nullopt, "No devices available at all!"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(velkor_manager_planning, AdaptLogsTheReducedPrimaryToo) {
  LogCapture log;
  // Group order and member order survive; groups are never merged.
  const InitialState initial{{{"B", "A"}, {"C"}}, {"A", "C"}};
  // With C gone its group disappears and the primaries shrink from {A, C} to {A}. One surviving
  // primary is enough, so no reported one has to be taken instead.
  const auto adapted{win_utils::adaptInitialState(initial, listOf({"A", "B"}, "A"))};
  ASSERT_TRUE(adapted);
  EXPECT_EQ(*adapted, (InitialState{{{"B", "A"}}, {"A"}}));
  // A single message covers both reductions.
  EXPECT_EQ(log.countAtOrAbove(Logger::LogLevel::Warning), 1U);
}

struct TargetsCase {
  const char* name;
  Prep prep;
  // Left empty when the request names no device, and the choice then falls to the initial state.
  std::string device_id;
  InitialState initial;
  win_utils::TopologyTargets expected;
};

class DeriveTopologyAndTargets : public ::testing::TestWithParam<TargetsCase> {};

TEST_P(DeriveTopologyAndTargets, GivesTopologyDeviceAndPartners) {
  const auto& row{GetParam()};
  const auto targets{win_utils::deriveTopologyAndTargets(row.prep, row.device_id, row.initial)};
  EXPECT_EQ(targets.new_topology, row.expected.new_topology);
  EXPECT_EQ(targets.device_to_configure, row.expected.device_to_configure);
  EXPECT_EQ(targets.additional_devices, row.expected.additional_devices);
}

// X is the primary and is cloned with Y. EnsureOnlyDisplay with X named gives [[X]] and no
// partners; with X merely chosen as the primary it gives [[X,Y]] and partner Y.
const InitialState kClones{{{"X", "Y"}, {"A"}}, {"X"}};

// Without a named device, the first primary in topology order wins: [[B],[A]] with primaries {A,
// B} gives B. If the primaries lie outside the topology, the smallest id is taken and the
// preparation decides: EnsureActive adds Z as a group of its own at the end, while VerifyOnly may
// not change the topology and falls back to A, its smallest id. With no primaries at all, the
// first device of the first group is used, here B.
INSTANTIATE_TEST_SUITE_P(
    velkor_manager_planning, DeriveTopologyAndTargets,
    ::testing::Values(
        TargetsCase{"UnspecifiedTakesFirstPrimaryInTopologyOrder",
                    Prep::VerifyOnly,
                    "",
                    {{{"B"}, {"A"}}, {"A", "B"}},
                    {{{"B"}, {"A"}}, "B", {}}},
        TargetsCase{
            "UnspecifiedTakesListedPrimary", Prep::VerifyOnly, "", {{{"B"}, {"A"}}, {"A"}}, {{{"B"}, {"A"}}, "A", {}}},
        TargetsCase{"UnspecifiedPrimaryOutsideTopologyIsRetargeted",
                    Prep::VerifyOnly,
                    "",
                    {{{"B"}, {"A"}}, {"Z"}},
                    {{{"B"}, {"A"}}, "A", {}}},
        TargetsCase{"UnspecifiedPrimaryOutsideTopologyIsAdded",
                    Prep::EnsureActive,
                    "",
                    {{{"B"}, {"A"}}, {"Z"}},
                    {{{"B"}, {"A"}, {"Z"}}, "Z", {}}},
        TargetsCase{"UnspecifiedTakesTheSmallestOfSeveralPrimariesOutsideTheTopology",
                    Prep::EnsureActive,
                    "",
                    {{{"B"}, {"C"}}, {"Z", "Y"}},
                    {{{"B"}, {"C"}, {"Y"}}, "Y", {}}},
        TargetsCase{"UnspecifiedWithoutPrimaryTakesFirstId",
                    Prep::VerifyOnly,
                    "",
                    {{{"B"}, {"A"}}, {}},
                    {{{"B"}, {"A"}}, "B", {}}},
        TargetsCase{"NothingAtAll", Prep::EnsureOnlyDisplay, "", {{}, {}}, {{{""}}, "", {}}},
        TargetsCase{"OnlyDisplayNamedDropsPartners", Prep::EnsureOnlyDisplay, "X", kClones, {{{"X"}}, "X", {}}},
        TargetsCase{"OnlyDisplayChosenKeepsPartners", Prep::EnsureOnlyDisplay, "", kClones, {{{"X", "Y"}}, "X", {"Y"}}},
        TargetsCase{"PrimaryNamedKeepsTopology", Prep::EnsurePrimary, "X", kClones, {kClones.topology, "X", {"Y"}}},
        TargetsCase{"ActiveAddsInactiveDeviceLast",
                    Prep::EnsureActive,
                    "Q",
                    {{{"A"}, {"B"}}, {"A"}},
                    {{{"A"}, {"B"}, {"Q"}}, "Q", {}}},
        TargetsCase{"ActiveKeepsActiveDevice", Prep::EnsureActive, "Y", kClones, {kClones.topology, "Y", {"X"}}},
        // A named device the topology lacks stays named, so the apply reports it as not active
        // instead of configuring whichever display sorts first.
        TargetsCase{"VerifyOnlyNamedInactiveStaysNamed",
                    Prep::VerifyOnly,
                    "Q",
                    {{{"B"}, {"A"}}, {"A"}},
                    {{{"B"}, {"A"}}, "Q", {}}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(velkor_manager_planning, SecondOverloadReadsTheRequestsDevice) {
  SingleDisplayConfiguration config;
  config.device_id = "Q";
  // The preparation is passed separately and the request supplies the device id. Q is not in
  // [[A]], so it is appended as its own group and becomes the target.
  const auto targets{win_utils::deriveTopologyAndTargets(Prep::EnsureActive, config, InitialState{{{"A"}}, {"A"}})};
  EXPECT_EQ(targets.new_topology, (ActiveTopology{{"A"}, {"Q"}}));
  EXPECT_EQ(targets.device_to_configure, "Q");
}

TEST(velkor_manager_planning, GroupMatesLookAtEveryGroup) {
  // A sits in two groups, so its mates come from both, B and D, without A itself. An id that is
  // alone and one that is missing both give an empty set, so callers cannot tell these apart by
  // the result.
  const ActiveTopology odd{{"A", "B"}, {"C"}, {"A", "D"}};
  EXPECT_EQ(win_utils::gatherGroupMates(odd, "A"), (DeviceIdSet{"B", "D"}));
  EXPECT_EQ(win_utils::gatherGroupMates(odd, "C"), DeviceIdSet{});
  EXPECT_EQ(win_utils::gatherGroupMates(odd, "Z"), DeviceIdSet{});
  // The main device comes first, whatever its id, followed by the additional ones in the sorted
  // order of the set.
  EXPECT_EQ(win_utils::listDevicesToConfigure("", {"B", "A"}), (std::vector<std::string>{"", "A", "B"}));
}

TEST(velkor_manager_planning, PrimaryOfTopologyAsksInIdOrderAndStopsAtFirst) {
  StrictMock<testing::MockWinDisplayDevice> device;
  ::testing::InSequence order;
  // The ids of [[C],[B,A]] are asked as A, B, C regardless of grouping. B answers true, so C is
  // never queried; the strict mock would fail the test if it were.
  EXPECT_CALL(device, isPrimary("A")).WillOnce(Return(false));
  EXPECT_CALL(device, isPrimary("B")).WillOnce(Return(true));
  EXPECT_EQ(win_utils::findPrimaryDeviceOfTopology(device, {{"C"}, {"B", "A"}}), "B");

  // When every device answers false, the result is an empty id.
  EXPECT_CALL(device, isPrimary("A")).WillOnce(Return(false));
  EXPECT_EQ(win_utils::findPrimaryDeviceOfTopology(device, {{"A"}}), "");
}

struct RefreshCase {
  const char* name;
  DoubleOrRational input;
  // nullopt marks a rate that cannot be expressed as a fraction of 32-bit numbers.
  std::optional<Rational> expected;
};

class RefreshRateFraction : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(RefreshRateFraction, ConvertsOrRejects) {
  EXPECT_EQ(win_utils::toRefreshRateFraction(GetParam().input), GetParam().expected);
}

// Doubles are multiplied by 10000 and rounded: 59.94 gives 599400/10000, and 59.99996 gives
// 599999.6, so 600000/10000. 429496.7295 gives 4294967295, the largest 32-bit unsigned value; one
// step more no longer fits and is rejected, as are negative, NaN and infinite rates. A rate given
// as a fraction passes through without being reduced, so 120/2 does not become 60/1.
INSTANTIATE_TEST_SUITE_P(velkor_manager_planning, RefreshRateFraction,
                         ::testing::Values(RefreshCase{"FractionKeptAsGiven", Rational{120, 2}, Rational{120, 2}},
                                           RefreshCase{"DoubleScaled", 59.94, Rational{599400, 10000}},
                                           RefreshCase{"RoundsToNearest", 59.99996, Rational{600000, 10000}},
                                           RefreshCase{"Zero", 0.0, Rational{0, 10000}},
                                           RefreshCase{"LargestThatFits", 429496.7295, Rational{4294967295U, 10000}},
                                           RefreshCase{"JustTooLarge", 429496.7296, std::nullopt},
                                           RefreshCase{"Negative", -60.0, std::nullopt},
                                           RefreshCase{"NaN", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                                           RefreshCase{"Infinite", std::numeric_limits<double>::infinity(),
                                                       std::nullopt}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Takes numerator and denominator separately, because the expected rates are compared as scaled
// fractions such as 599400/10000.
DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t num, std::uint32_t den) {
  DisplayMode result;
  result.resolution = Resolution{width, height};
  result.refresh_rate = Rational{num, den};
  return result;
}

struct ModesCase {
  const char* name;
  std::optional<Resolution> resolution;
  std::optional<DoubleOrRational> refresh_rate;
  // True when the request named no device; the refresh rate then goes to the clone partners as
  // well.
  bool unspecified;
  DeviceDisplayModeMap expected;
};

class DeriveDisplayModes : public ::testing::TestWithParam<ModesCase> {};

TEST_P(DeriveDisplayModes, SetsRequestedFieldsOnTheRightDevices) {
  const auto& row{GetParam()};
  // X is the device to configure, Y its partner, and Z takes no part. Z must come out with its
  // original mode in every row.
  const DeviceDisplayModeMap originals{
      {"X", mode(800, 600, 60, 1)}, {"Y", mode(1024, 768, 75, 1)}, {"Z", mode(640, 480, 50, 1)}};
  EXPECT_EQ(
      win_utils::deriveDisplayModesToApply(row.resolution, row.refresh_rate, row.unspecified, "X", {"Y"}, originals),
      row.expected);
}

// Partners take the resolution in both cases, since displays in a clone group show the same
// picture. The rate reaches Y only when no device was named; otherwise Y keeps its 75/1. A rate of
// -1.0 cannot be converted and is left out, so X stays at 60/1 and the rest of the request still
// counts.
INSTANTIATE_TEST_SUITE_P(
    velkor_manager_planning, DeriveDisplayModes,
    ::testing::Values(
        ModesCase{
            "NamedResolutionToPartnersRateToDeviceOnly",
            Resolution{1920, 1080},
            DoubleOrRational{59.94},
            false,
            {{"X", mode(1920, 1080, 599400, 10000)}, {"Y", mode(1920, 1080, 75, 1)}, {"Z", mode(640, 480, 50, 1)}}},
        ModesCase{"UnspecifiedRateToPartnersToo",
                  Resolution{1920, 1080},
                  DoubleOrRational{59.94},
                  true,
                  {{"X", mode(1920, 1080, 599400, 10000)},
                   {"Y", mode(1920, 1080, 599400, 10000)},
                   {"Z", mode(640, 480, 50, 1)}}},
        ModesCase{"FractionNotRescaled",
                  std::nullopt,
                  DoubleOrRational{Rational{120, 1}},
                  false,
                  {{"X", mode(800, 600, 120, 1)}, {"Y", mode(1024, 768, 75, 1)}, {"Z", mode(640, 480, 50, 1)}}},
        ModesCase{"UnusableRateLeftOut",
                  std::nullopt,
                  DoubleOrRational{-1.0},
                  true,
                  {{"X", mode(800, 600, 60, 1)}, {"Y", mode(1024, 768, 75, 1)}, {"Z", mode(640, 480, 50, 1)}}}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST(velkor_manager_planning, HdrStatesOnlyForRequestedDevices) {
  const HdrStateMap originals{{"X", HdrState::Disabled}, {"Y", std::nullopt}};
  // Without a requested state the originals come back untouched, and no entries are made up for X
  // or Y when the map is empty.
  EXPECT_EQ(win_utils::deriveHdrStatesToApply(std::nullopt, true, "X", {"Y"}, originals), originals);
  EXPECT_EQ(win_utils::deriveHdrStatesToApply(std::nullopt, true, "X", {"Y"}, {}), HdrStateMap{});
  // With X named, its partner Y keeps nullopt.
  EXPECT_EQ(win_utils::deriveHdrStatesToApply(HdrState::Enabled, false, "X", {"Y"}, originals),
            (HdrStateMap{{"X", HdrState::Enabled}, {"Y", std::nullopt}}));
  // With no device named, the requested state goes to the partner too and replaces its nullopt.
  EXPECT_EQ(win_utils::deriveHdrStatesToApply(HdrState::Enabled, true, "X", {"Y"}, originals),
            (HdrStateMap{{"X", HdrState::Enabled}, {"Y", HdrState::Enabled}}));
  // A device missing from the originals is added to the map, and the entries of the others are
  // carried over.
  EXPECT_EQ(win_utils::deriveHdrStatesToApply(HdrState::Enabled, false, "N", {}, originals),
            (HdrStateMap{{"N", HdrState::Enabled}, {"X", HdrState::Disabled}, {"Y", std::nullopt}}));
}

TEST(velkor_manager_planning, TopologyToApplyByPreparation) {
  const ActiveTopology initial{{"A"}, {"B"}};
  // VerifyOnly returns the initial topology even though Q is not in it.
  EXPECT_EQ(win_utils::deriveTopologyToApply(Prep::VerifyOnly, false, "Q", {}, initial), initial);
  // A device that is to be primary has to be active first, so the missing Q is added as a group of
  // its own.
  EXPECT_EQ(win_utils::deriveTopologyToApply(Prep::EnsurePrimary, false, "Q", {}, initial),
            (ActiveTopology{{"A"}, {"B"}, {"Q"}}));
  // B is already there, so nothing is added and the group order stays as it was.
  EXPECT_EQ(win_utils::deriveTopologyToApply(Prep::EnsurePrimary, false, "B", {}, initial), initial);
  // With no device named, the chosen one leads its group and the partners follow in set order: B
  // with {C, A} becomes [[B,A,C]].
  EXPECT_EQ(win_utils::deriveTopologyToApply(Prep::EnsureOnlyDisplay, true, "B", {"C", "A"}, initial),
            (ActiveTopology{{"B", "A", "C"}}));
  // Once the device is named, the partners are dropped even though they are passed in.
  EXPECT_EQ(win_utils::deriveTopologyToApply(Prep::EnsureOnlyDisplay, false, "B", {"C", "A"}, initial),
            (ActiveTopology{{"B"}}));
}

}  // namespace
}  // namespace velkor
