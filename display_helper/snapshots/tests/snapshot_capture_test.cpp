#include "display_helper/snapshots/snapshot_capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"

namespace display_helper {
namespace {

using ::testing::_;
using testing::device;
using testing::mode;
using testing::read_file;
using testing::write_file;
using Lines = std::vector<std::string>;

class CaptureDisplaySnapshot : public testing::SnapshotFixture {};

TEST_F(CaptureDisplaySnapshot, ReadsTopologyModesHdrAndPrimary) {
  two_extended_displays();
  EXPECT_EQ(capture_display_snapshot(*state),
            (DisplaySnapshot{scene.topology, scene.modes, scene.hdr, "{a}", std::nullopt}));
}

TEST_F(CaptureDisplaySnapshot, RecordsTheOriginOfEveryDisplayOfTheTopology) {
  two_extended_displays();
  scene.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {-3840, 0}), device("{c}", false)};
  const auto captured = capture_display_snapshot(*state);
  EXPECT_EQ(captured.origins, (DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {-3840, 0}}}));
}

// Origins that cannot all be read are not recorded; comparisons then leave them out.
TEST_F(CaptureDisplaySnapshot, NoOriginsWhenOneDisplayOfTheTopologyReportsNone) {
  two_extended_displays();
  scene.devices = {testing::placed("{a}", {0, 0}), device("{b}", true)};
  EXPECT_FALSE(capture_display_snapshot(*state).origins.has_value());
  scene.devices = {testing::placed("{a}", {0, 0})};
  EXPECT_FALSE(capture_display_snapshot(*state).origins.has_value());
}

TEST_F(CaptureDisplaySnapshot, StackThatFailedGivesEmptyResultsEverywhere) {
  // The scene is still filled afterwards, so the empty results below come from the failed stack
  // and not from a lack of displays.
  make_state(false);
  two_extended_displays();
  EXPECT_EQ(capture_display_snapshot(*state), DisplaySnapshot{});
  EXPECT_TRUE(enumerate_devices(*state).empty());
  EXPECT_TRUE(enumerate_present_devices(*state).empty());
}

TEST_F(CaptureDisplaySnapshot, EmptyTopologyAsksForEveryEnumeratedDevice) {
  two_extended_displays();
  scene.devices.push_back(device("{c}", false));  // inactive: it has no mode, so both maps come back empty
  scene.topology.clear();
  // With no topology to name displays, the capture falls back to the enumerated ids, inactive {c}
  // included. The expectations match the argument exactly, so a query for a narrower set fails
  // here.
  const velkor::DeviceIdSet all{"{a}", "{b}", "{c}"};
  EXPECT_CALL(*display, getCurrentDisplayModes(all));
  EXPECT_CALL(*display, getCurrentHdrStates(all));
  const auto captured = capture_display_snapshot(*state);
  EXPECT_TRUE(captured.topology.empty());
  EXPECT_TRUE(captured.modes.empty());
  EXPECT_TRUE(captured.hdr_states.empty());
  // The primary does not depend on the topology: {a} is still found although no group names it.
  EXPECT_EQ(captured.primary_device, "{a}");
}

TEST_F(CaptureDisplaySnapshot, ClonedPairAtTheOriginNamesTheIdThatSortsFirst) {
  // Both the enumeration and the clone group list {b} first, so a result of {a} can come from
  // sorting alone and not from either order.
  scene.devices = {device("{b}", true), device("{a}", true)};
  scene.topology = {{"{b}", "{a}"}};
  scene.modes = {{"{a}", mode(800, 600, 60, 1)}, {"{b}", mode(800, 600, 60, 1)}};
  scene.primaries = {"{a}", "{b}"};
  EXPECT_EQ(capture_display_snapshot(*state).primary_device, "{a}");
}

TEST_F(CaptureDisplaySnapshot, ALibraryExceptionKeepsWhatWasReadSoFar) {
  two_extended_displays();
  // Topology and modes are read before HDR, so they survive the throw. The scene does have a
  // primary, and its absence from the result shows that nothing after the failing call is filled
  // in.
  EXPECT_CALL(*display, getCurrentHdrStates(_)).WillOnce(::testing::Throw(std::runtime_error("gone")));
  const auto captured = capture_display_snapshot(*state);
  EXPECT_EQ(captured.topology, scene.topology);
  EXPECT_EQ(captured.modes, scene.modes);
  EXPECT_TRUE(captured.hdr_states.empty());
  EXPECT_EQ(captured.primary_device, "");
}

TEST_F(CaptureDisplaySnapshot, EnumerationExceptionGivesNoDevices) {
  EXPECT_CALL(*display, enumAvailableDevices(velkor::DeviceInfoDetail::Basic))
      .WillOnce(::testing::Throw(std::runtime_error("gone")));
  EXPECT_TRUE(enumerate_devices(*state).empty());
}

TEST_F(CaptureDisplaySnapshot, PresentDevicesAreIdsOrDisplayNames) {
  velkor::EnumeratedDevice by_name;
  by_name.display_name = "\\\\.\\DISPLAY2";
  // Four devices go in and three names come out: a device without an id is known by its display
  // name, and one with neither adds nothing. Being inactive does not make {b} absent.
  scene.devices = {device("{b}", false), by_name, velkor::EnumeratedDevice{}, device("{a}", true)};
  EXPECT_EQ(enumerate_present_devices(*state), (std::set<std::string>{"\\\\.\\DISPLAY2", "{a}", "{b}"}));
}

// One reason to refuse a save, given as a change to the two-display scene plus the exclusions in
// force.
struct SaveRefusalRow {
  const char* name;
  std::function<void(testing::Scene&)> change;
  std::vector<std::string> exclusions;
  Lines lines_before_path;  // each line's text up to the path; the last one ends in "path="
};

class SaveRefusal : public testing::SnapshotFixture, public ::testing::WithParamInterface<SaveRefusalRow> {};

TEST_P(SaveRefusal, WarnsAndLeavesTheOldFileAlone) {
  two_extended_displays();
  // The change must run after the scene is filled: a row that erases the mode of {b} needs it to
  // be there first.
  GetParam().change(scene);
  set_snapshot_exclusions(*state, GetParam().exclusions);
  const auto path = file("display_golden_restore.json");
  // Old content makes a refused save visible: truncating or replacing the file would change what
  // is read back.
  write_file(path, "old golden");
  EXPECT_FALSE(save_display_snapshot(*state, path));
  EXPECT_EQ(read_file(path), "old golden");
  // A copy is needed because the parameter is const. The path is known at run time, and in the row
  // with two lines just the last one ends in it.
  auto expected = GetParam().lines_before_path;
  expected.back() += path_to_utf8(path);
  EXPECT_EQ(log.lines(), expected);
}

// Exclusions ignore case and surrounding blanks: " {A}" and "{B}\t" match {a} and {b}, and the log
// shows the normalised spelling before the refusal line.
INSTANTIATE_TEST_SUITE_P(
    Reasons, SaveRefusal,
    ::testing::Values(
        SaveRefusalRow{"EmptyTopology",
                       [](auto& s) { s.topology.clear(); },
                       {},
                       {"3|Skipping display snapshot save; topology is invalid or empty for path="}},
        SaveRefusalRow{"GroupOfThree",
                       [](auto& s) {
                         // A group of three is refused as invalid, while a cloned pair is
                         // accepted, as the SaveFilter row with a clone shows.
                         s.topology = {{"{a}", "{b}", "{c}"}};
                       },
                       {},
                       {"3|Skipping display snapshot save; topology is invalid or empty for path="}},
        SaveRefusalRow{"DisplayWithoutMode",
                       [](auto& s) { s.modes.erase("{b}"); },
                       {},
                       {"3|Skipping display snapshot save; mode set is empty for path="}},
        SaveRefusalRow{"EveryDisplayExcluded",
                       [](auto&) {},
                       {" {A}", "{B}\t"},
                       {"2|Display snapshot: excluding devices from snapshot: [{a}, {b}]",
                        "3|Skipping display snapshot save; all devices are excluded for path="}},
        SaveRefusalRow{"ExclusionsAndNoActiveDisplay",
                       [](auto& s) {
                         // {z} names no display here, yet a non-empty exclusion list is enough to
                         // select the "all devices are excluded" message when nothing is active.
                         s.devices = {device("{a}", false), device("{b}", false)};
                       },
                       {"{z}"},
                       {"3|Skipping display snapshot save; all devices are excluded for path="}},
        SaveRefusalRow{"NoActiveDisplay",
                       [](auto& s) {
                         // The same inactive displays as in the row above, but with no exclusions,
                         // which switches the message.
                         s.devices = {device("{a}", false), device("{b}", false)};
                       },
                       {},
                       {"3|Skipping display snapshot save; no devices with valid display_name for path="}},
        SaveRefusalRow{"TopologyOfOtherIds",
                       [](auto& s) {
                         // Topology ids are matched to enumerated ids with case, so {a} does not
                         // find {A}. Exclusions, by contrast, ignore case.
                         s.devices = {device("{A}", true), device("{B}", true)};
                       },
                       {},
                       {"3|Skipping display snapshot save; no devices with valid display_name for path="}}),
    [](const auto& info) { return std::string(info.param.name); });

class SaveDisplaySnapshot : public testing::SnapshotFixture {};

TEST_F(SaveDisplaySnapshot, StackThatFailedRefusesAsAnInvalidTopology) {
  make_state(false);
  const auto path = file("display_golden_restore.json");
  EXPECT_FALSE(save_display_snapshot(*state, path));
  // No file existed beforehand, so this shows that a refusal does not create one.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log.count("3|Skipping display snapshot save; topology is invalid or empty for path=" + path_to_utf8(path)),
            1u);
}

TEST_F(SaveDisplaySnapshot, WritesTheCapturedStateIntoANewFolder) {
  two_extended_displays();
  const auto path = folder.path() / "new" / "Tolvane" / "display_golden_restore.json";
  ASSERT_TRUE(save_display_snapshot(*state, path));
  EXPECT_EQ(read_file(path),
            snapshot_text(DisplaySnapshot{scene.topology, scene.modes, scene.hdr, "{a}", std::nullopt}));
  EXPECT_TRUE(log.lines().empty());
}

struct SaveFilterRow {
  const char* name;
  std::function<void(testing::Scene&)> change;
  std::vector<std::string> exclusions;
  // The record left after filtering; the file must hold exactly its text.
  DisplaySnapshot expected;
  Lines lines;
};

class SaveFilter : public testing::SnapshotFixture, public ::testing::WithParamInterface<SaveFilterRow> {};

TEST_P(SaveFilter, WritesOnlyAvailableDisplays) {
  two_extended_displays();
  GetParam().change(scene);
  set_snapshot_exclusions(*state, GetParam().exclusions);
  const auto path = file("display_session_current.json");
  ASSERT_TRUE(save_display_snapshot(*state, path));
  EXPECT_EQ(read_file(path), snapshot_text(GetParam().expected));
  EXPECT_EQ(log.lines(), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Displays, SaveFilter,
    ::testing::Values(
        SaveFilterRow{"ExcludedSecond",
                      [](auto&) {},
                      {"{B} "},
                      DisplaySnapshot{{{"{a}"}},
                                      {{"{a}", mode(1920, 1080, 60000, 1000)}},
                                      {{"{a}", velkor::HdrState::Disabled}},
                                      "{a}",
                                      std::nullopt},
                      {"2|Display snapshot: excluding devices from snapshot: [{b}]"}},
        SaveFilterRow{
            "ExcludedPrimary",
            [](auto&) {},
            {"{a}"},
            DisplaySnapshot{
                {{"{b}"}}, {{"{b}", mode(3840, 2160, 120, 1)}}, {{"{b}", velkor::HdrState::Enabled}}, "", std::nullopt},
            {"2|Display snapshot: excluding devices from snapshot: [{a}]"}},
        SaveFilterRow{"ExcludedCloneKeepsItsPartner",
                      [](auto& s) {
                        s.topology = {{"{b}", "{a}"}};
                        s.modes["{b}"] = s.modes["{a}"];
                        s.primaries = {"{a}", "{b}"};
                      },
                      {"{a}"},
                      DisplaySnapshot{{{"{b}"}},
                                      {{"{b}", mode(1920, 1080, 60000, 1000)}},
                                      {{"{b}", velkor::HdrState::Enabled}},
                                      "",
                                      std::nullopt},
                      {"2|Display snapshot: excluding devices from snapshot: [{a}]"}},
        SaveFilterRow{"ExcludedDisplayLeavesTheOrigins",
                      [](auto& s) {
                        s.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {1920, -200})};
                      },
                      {"{a}"},
                      DisplaySnapshot{{{"{b}"}},
                                      {{"{b}", mode(3840, 2160, 120, 1)}},
                                      {{"{b}", velkor::HdrState::Enabled}},
                                      "",
                                      DisplayOrigins{{"{b}", {1920, -200}}}},
                      {"2|Display snapshot: excluding devices from snapshot: [{a}]"}},
        SaveFilterRow{"ExclusionOfAbsentDisplayLogsNothing",
                      [](auto&) {},
                      {"{z}"},
                      DisplaySnapshot{{{"{a}"}, {"{b}"}},
                                      {{"{a}", mode(1920, 1080, 60000, 1000)}, {"{b}", mode(3840, 2160, 120, 1)}},
                                      {{"{a}", velkor::HdrState::Disabled}, {"{b}", velkor::HdrState::Enabled}},
                                      "{a}",
                                      std::nullopt},
                      {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A snapshot that cannot be written leaves the helper without a restore after a crash or at logon:
// that is an Error naming the folder, every time.
TEST_F(SaveDisplaySnapshot, AFileThatCannotBeWrittenGivesFalseAndAnErrorNamingTheFolder) {
  two_extended_displays();
  const auto path = file("taken");
  std::filesystem::create_directories(path / "inner");
  EXPECT_FALSE(save_display_snapshot(*state, path));
  EXPECT_FALSE(save_display_snapshot(*state, path));
  EXPECT_EQ(log.count("4|Display snapshot could not be written: the snapshot folder " + path_to_utf8(folder.path()) +
                      " cannot be written; a restore after a crash or at logon needs it. path=" + path_to_utf8(path)),
            2u)
      << log.text();
}

}  // namespace
}  // namespace display_helper
