/*
 * Pins down how excluded display ids are read, normalised, stored and asked for. parse_device_list
 * takes ids from several JSON shapes with their spelling untouched; load_snapshot_exclusions finds
 * such a list in the state file; set_snapshot_exclusions normalises ids into ServiceState, from
 * which copy_snapshot_exclusions hands them out; is_device_allowed applies them to a display. The
 * tables hold one row per input shape, and the row's name becomes part of the test's name.
 */
#include "display_helper/snapshots/device_exclusions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "display_helper/snapshots/tests/snapshot_test_support.h"
#include "display_helper/state/service_state.h"

namespace display_helper {
namespace {

using Ids = std::vector<std::string>;

struct DeviceListRow {
  const char* name;
  const char* json;
  Ids expected;
};

class ParseDeviceList : public ::testing::TestWithParam<DeviceListRow> {};

TEST_P(ParseDeviceList, GivesTheIdsOfEveryAcceptedShape) {
  const auto& row = GetParam();
  EXPECT_EQ(parse_device_list(nlohmann::json::parse(row.json)), row.expected);
}

// In MixedArray a device_id that is no text (7) makes the parser fall back to id and yield {f};
// with no id beside it, as with null, the element gives nothing, as do numbers, null and nested
// arrays. Blanks and capitals in " {AB-C} " survive because normalising is a later step. An
// exclude_devices member that is present but no array still hides devices, so the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ParseDeviceList,
    ::testing::Values(
        DeviceListRow{"MixedArray",
                      R"([" {AB-C} ", {"device_id": "{d}"}, {"id": "{e}"}, {"device_id": 7, "id": "{f}"}, 5,
                         {"device_id": null}, null, ["{g}"]])",
                      {" {AB-C} ", "{d}", "{e}", "{f}"}},
        DeviceListRow{"DeviceIdWinsOverId", R"([{"device_id": "{x}", "id": "{y}"}])", {"{x}"}},
        DeviceListRow{"KeepsDuplicatesAndEmptyTexts", R"(["{a}", "", "{a}"])", {"{a}", "", "{a}"}},
        DeviceListRow{"ExcludeDevicesMember", R"({"exclude_devices": ["{a}"], "devices": ["{b}"]})", {"{a}"}},
        DeviceListRow{"ExcludeDevicesNotArrayHidesDevices", R"({"exclude_devices": "{a}", "devices": ["{b}"]})", {}},
        DeviceListRow{"DevicesMember", R"({"devices": [{"id": "{b}"}]})", {"{b}"}},
        DeviceListRow{"DevicesNotArray", R"({"devices": {"id": "{b}"}})", {}},
        DeviceListRow{"MemberNamesAreCaseSensitive", R"({"Devices": ["{b}"]})", {}},
        DeviceListRow{"OtherObject", R"({"ids": ["{b}"]})", {}}, DeviceListRow{"String", R"("{a}")", {}},
        DeviceListRow{"Number", "12", {}}, DeviceListRow{"Boolean", "true", {}}, DeviceListRow{"Null", "null", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StateFileRow {
  const char* name;
  std::optional<std::string> content;  // none: no file at all
  // The expected return value: whether the file names a list at all, which may be an empty one.
  bool named;
  Ids expected;
};

class LoadSnapshotExclusions : public ::testing::TestWithParam<StateFileRow> {
 protected:
  testing::TempFolder folder;
};

TEST_P(LoadSnapshotExclusions, ReadsOnlyTheRootMemberAndEmptiesTheListOtherwise) {
  const auto& row = GetParam();
  const auto path = folder.path() / "ostrilo_state.json";
  if (row.content) {
    testing::write_file(path, *row.content);
  }
  // Starts non-empty so that a failed load which left the caller's list alone would be noticed.
  Ids ids{"left over"};
  EXPECT_EQ(load_snapshot_exclusions(path, ids), row.named);
  EXPECT_EQ(ids, row.expected);
}

// A list beside an element nested 30,000 levels deep: the whole file is refused.
const std::string kDeepStateFile =
    R"({"root": {"snapshot_exclude_devices": ["{a}", )" + std::string(30'000, '[') + std::string(30'000, ']') + "]}}";

// An empty array gives true and no ids, while an object whose devices list is empty gives false: a
// caller can tell "exclude nothing" from "nothing said" by the return value alone. The text after
// a NUL, the trailing comment and the deep nesting each spoil a file whose list would be readable
// by itself, so no partial result is accepted.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadSnapshotExclusions,
    ::testing::Values(
        StateFileRow{"EmptyArrayIsAnExplicitList", R"({"root": {"snapshot_exclude_devices": []}})", true, {}},
        StateFileRow{"ArrayOfIds",
                     R"({"other": 1, "root": {"x": 2, "snapshot_exclude_devices": ["{A}", "{b} "]}})",
                     true,
                     {"{A}", "{b} "}},
        StateFileRow{"DevicesObject", R"({"root": {"snapshot_exclude_devices": {"devices": ["{c}"]}}})", true, {"{c}"}},
        StateFileRow{"ObjectWithoutList", R"({"root": {"snapshot_exclude_devices": {"other": ["{c}"]}}})", false, {}},
        StateFileRow{"ObjectWithEmptyDevices", R"({"root": {"snapshot_exclude_devices": {"devices": []}}})", false, {}},
        StateFileRow{"StringValue", R"({"root": {"snapshot_exclude_devices": "{a}"}})", false, {}},
        StateFileRow{"NoMember", R"({"root": {}})", false, {}},
        StateFileRow{"RootNotObject", R"({"root": ["{a}"]})", false, {}},
        StateFileRow{"TopLevelArray", R"([{"root": {"snapshot_exclude_devices": ["{a}"]}}])", false, {}},
        StateFileRow{"Comment", "{\"root\": {\"snapshot_exclude_devices\": [\"{a}\"]}} // note", false, {}},
        StateFileRow{"NotJson", "{\"root\": ", false, {}}, StateFileRow{"EmptyFile", "", false, {}},
        StateFileRow{"TextAfterANul",
                     std::string(R"({"root": {"snapshot_exclude_devices": ["{a}"]}})") + '\0' + R"({"root": 1})",
                     false,
                     {}},
        StateFileRow{"MissingFile", std::nullopt, false, {}}, StateFileRow{"NestedTooDeep", kDeepStateFile, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadSnapshotExclusionsPath, EmptyPathAndFolderGiveFalse) {
  testing::TempFolder folder;
  Ids ids{"left over"};
  EXPECT_FALSE(load_snapshot_exclusions({}, ids));
  EXPECT_TRUE(ids.empty());
  ids = {"left over"};
  EXPECT_FALSE(load_snapshot_exclusions(folder.path(), ids));
  EXPECT_TRUE(ids.empty());
}

TEST(LoadSnapshotExclusionsPath, ReadsAFileLargerThanOneBlock) {
  testing::TempFolder folder;
  const auto path = folder.path() / "ostrilo_state.json";
  // More than 10,000 bytes stand before the list, so a reader that took only the start of the file
  // would miss {late}.
  testing::write_file(path, "{\"padding\": \"" + std::string(10000, 'x') +
                                "\", \"root\": {\"snapshot_exclude_devices\": [\"{late}\"]}}");
  Ids ids;
  EXPECT_TRUE(load_snapshot_exclusions(path, ids));
  EXPECT_EQ(ids, Ids{"{late}"});
}

struct NormalizeRow {
  const char* name;
  std::string input;
  std::string expected;
};

class NormalizeDeviceId : public ::testing::TestWithParam<NormalizeRow> {};

TEST_P(NormalizeDeviceId, TrimsCSpaceAndLowersAsciiOnly) {
  EXPECT_EQ(normalize_device_id(GetParam().input), GetParam().expected);
}

// C whitespace goes at both ends only, so " A B " keeps its inner blank. Lowering touches A to Z
// alone: in \xC3\x84Z the two bytes of the UTF-8 letter stay and Z turns to z. The NulInside
// strings give their length 3, as a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Ids, NormalizeDeviceId,
                         ::testing::Values(NormalizeRow{"AlreadyNormal", "{ab-12}", "{ab-12}"},
                                           NormalizeRow{"UpperCase", "{AB-CDEF}", "{ab-cdef}"},
                                           NormalizeRow{"EverySpaceKind", " \t\n\v\f\r{A}\r\f\v\n\t ", "{a}"},
                                           NormalizeRow{"InnerBlanksStay", " A B ", "a b"},
                                           NormalizeRow{"OtherBytesAreNotSpace", "\xA0{A}\x1F", "\xA0{a}\x1F"},
                                           NormalizeRow{"NonAsciiLettersStay", "\xC3\x84Z", "\xC3\x84z"},
                                           NormalizeRow{"OnlyBlanks", " \t ", ""}, NormalizeRow{"Empty", "", ""},
                                           NormalizeRow{"NulInside", std::string("A\0B", 3), std::string("a\0b", 3)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IsDeviceAllowed, PresenceFirstThenExclusion) {
  const std::set<std::string> present{"{a}", "{b}"};
  EXPECT_TRUE(is_device_allowed(" {A} ", present, {}));
  EXPECT_FALSE(is_device_allowed("{c}", present, {}));
  // {c} is not excluded here and still refused, because it is not present; the next line shows the
  // reverse, a present display refused for its exclusion.
  EXPECT_FALSE(is_device_allowed("{c}", present, {"{a}"}));
  EXPECT_FALSE(is_device_allowed("{A}", present, {"{a}"}));
  EXPECT_TRUE(is_device_allowed("{b}", present, {"{a}"}));
  EXPECT_FALSE(is_device_allowed("{a}", {}, {}));
}

TEST(JoinDeviceIds, CommaAndBlankBetweenIdsInSetOrder) {
  EXPECT_EQ(join_device_ids({}), "");
  EXPECT_EQ(join_device_ids({"{a}"}), "{a}");
  EXPECT_EQ(join_device_ids({"{b}", "{a}"}), "{a}, {b}");
  // An empty id is not skipped; its separator remains, so the text starts with a comma.
  EXPECT_EQ(join_device_ids({"", "{a}"}), ", {a}");
}

TEST(SetSnapshotExclusions, StoresNormalisedSortedUniqueNonEmptyIds) {
  ServiceState state;
  // " {B}" and "{b} " both normalise to {b} and are stored once; the two blank entries vanish, and
  // {a}, given last, sorts to the front.
  set_snapshot_exclusions(state, {" {B}", "{b} ", "{c}", "   ", "", "\t{A}\n"});
  EXPECT_EQ(state.snapshot_exclusions, (Ids{"{a}", "{b}", "{c}"}));
  EXPECT_EQ(copy_snapshot_exclusions(state), (Ids{"{a}", "{b}", "{c}"}));
  // Replaces the stored list instead of adding to it: an empty argument clears the exclusions.
  set_snapshot_exclusions(state, {});
  EXPECT_TRUE(state.snapshot_exclusions.empty());
}

}  // namespace
}  // namespace display_helper
