#include "display_helper/snapshots/snapshot_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "display_helper/snapshots/tests/snapshot_test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#endif

namespace display_helper {
namespace {

using testing::device;
using testing::mode;
using testing::read_file;
using testing::write_file;
using Lines = std::vector<std::string>;

TEST(MakeSnapshotPaths, JoinsTheFileNamesToTheFolder) {
  const std::filesystem::path folder = std::filesystem::path("base") / "Tolvane";
  const auto paths = make_snapshot_paths(folder);
  EXPECT_EQ(paths.golden, folder / "display_golden_restore.json");
  EXPECT_EQ(paths.current, folder / "display_session_current.json");
  EXPECT_EQ(paths.previous, folder / "display_session_previous.json");
  EXPECT_EQ(paths.state_file, folder / "ostrilo_state.json");
  EXPECT_EQ(paths.restore_record, folder / "display_restore_owed.json");
}

TEST(PathToUtf8, GivesTheUtf8TextOfANonAsciiPath) {
  const auto path = std::filesystem::path(u8"Sn\u00e4pshots") / "x.json";
  // U+00E4 is the two bytes C3 A4 in UTF-8. The escape \xA4 ends at the p, which is no hex digit,
  // so the literal needs no split. The separator is the platform's own because the path operator
  // inserts it.
  EXPECT_EQ(path_to_utf8(path),
            std::string("Sn\xC3\xA4pshots") + static_cast<char>(std::filesystem::path::preferred_separator) + "x.json");
}

#ifdef _WIN32
TEST(PathToUtf8, ALoneSurrogateIsAConversionError) {
  // 0xD800 is the first half of a surrogate pair and has no UTF-8 form on its own. The failure
  // must surface as an exception and not as a replacement character in the text.
  EXPECT_THROW((void)path_to_utf8(std::filesystem::path(std::wstring(L"C:\\snap") + wchar_t{0xD800})),
               std::filesystem::filesystem_error);
}
#endif

class WriteSnapshotFile : public testing::SnapshotFixture {};

TEST_F(WriteSnapshotFile, CreatesMissingFoldersAndReplacesAnOldFileWhole) {
  const auto path = folder.path() / "a" / "b" / "display_session_current.json";
  DisplaySnapshot snapshot{{{"{a}"}}, {{"{a}", mode(800, 600, 60, 1)}}, {{"{a}", std::nullopt}}, "{a}", std::nullopt};
  ASSERT_TRUE(write_snapshot_file(snapshot, path));
  EXPECT_EQ(read_file(path), snapshot_text(snapshot));

  write_file(path, std::string(5000, 'x'));
  ASSERT_TRUE(write_snapshot_file(snapshot, path));
  EXPECT_EQ(read_file(path), snapshot_text(snapshot));
  // Nothing is left beside it.
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path())) {
    entries.push_back(entry.path());
  }
  EXPECT_EQ(entries, std::vector<std::filesystem::path>{path});
}

// A layout of many displays, so that its text is a few kilobytes long.
DisplaySnapshot large_snapshot() {
  // A mode line here takes at least 73 bytes, so 60 of them come to 4380 or more and the text
  // passes 4096 bytes on modes alone. The displays stand in groups of one, which keeps the
  // topology valid.
  DisplaySnapshot snapshot;
  for (int i = 0; i < 60; ++i) {
    const auto id = "{display-" + std::to_string(i) + "}";
    snapshot.topology.push_back({id});
    snapshot.modes[id] = mode(3840, 2160, 119880, 1000);
    snapshot.hdr_states[id] = velkor::HdrState::Enabled;
  }
  snapshot.primary_device = "{display-0}";
  return snapshot;
}

TEST_F(WriteSnapshotFile, AWriteThatCannotBeginLeavesThePreviousFileWhole) {
  const auto path = folder.path() / "display_golden_restore.json";
  const DisplaySnapshot old{{{"{a}"}}, {{"{a}", mode(800, 600, 60, 1)}}, {}, "{a}", std::nullopt};
  ASSERT_TRUE(write_snapshot_file(old, path));
  // Something stands where the new text would go first.
  auto in_the_way = path;
  in_the_way += ".tmp";
  std::filesystem::create_directories(in_the_way / "inner");
  EXPECT_FALSE(write_snapshot_file(large_snapshot(), path));
  EXPECT_EQ(read_file(path), snapshot_text(old));
}

#ifndef _WIN32
// The file system stops the write half-way (a full disk, a quota): the new text is cut short, and
// the old file must still be there whole, not a truncated new one.
TEST_F(WriteSnapshotFile, AWriteThatStopsHalfWayLeavesThePreviousFileWhole) {
  const auto path = folder.path() / "display_golden_restore.json";
  const DisplaySnapshot old{{{"{a}"}}, {{"{a}", mode(800, 600, 60, 1)}}, {}, "{a}", std::nullopt};
  ASSERT_TRUE(write_snapshot_file(old, path));
  const auto large = large_snapshot();
  ASSERT_GT(snapshot_text(large).size(), 4096u);

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written = write_snapshot_file(large, path);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_FALSE(written);
  EXPECT_EQ(read_file(path), snapshot_text(old));
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    entries.push_back(entry.path());
  }
  EXPECT_EQ(entries, std::vector<std::filesystem::path>{path});
}

TEST_F(WriteSnapshotFile, ALinkInTheSnapshotsPlaceIsRefusedAndWhatItPointsAtLeftAlone) {
  const auto target = folder.path() / "elsewhere.txt";
  write_file(target, "not a snapshot");
  const auto path = folder.path() / "display_golden_restore.json";
  // The first argument is what the link points at, the second is the link itself. A writer that
  // followed it would overwrite the text in elsewhere.txt.
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(write_snapshot_file(large_snapshot(), path));
  EXPECT_EQ(read_file(target), "not a snapshot");
  EXPECT_EQ(log.count("3|Refusing to write a snapshot over a link or reparse point: path=" + path_to_utf8(path)), 1u);

  // A link planted in the temporary's name is removed, never written through.
  std::filesystem::remove(path);
  auto temporary = path;
  temporary += ".tmp";
  std::filesystem::create_symlink(target, temporary);
  EXPECT_TRUE(write_snapshot_file(large_snapshot(), path));
  EXPECT_EQ(read_file(target), "not a snapshot");
  EXPECT_EQ(read_file(path), snapshot_text(large_snapshot()));
}
#endif

TEST_F(WriteSnapshotFile, FailsWithoutLogWhenThePathIsAFolder) {
  const auto path = folder.path() / "taken";
  // The inner folder makes this one non-empty, so moving a finished file onto its name fails. It
  // also serves to show below that the folder's contents were left alone.
  std::filesystem::create_directories(path / "inner");
  EXPECT_FALSE(write_snapshot_file({}, path));
  EXPECT_TRUE(std::filesystem::is_directory(path / "inner"));
  EXPECT_TRUE(log.lines().empty());
}

// A file naming {a} (primary, HDR off) and {b} (HDR on) side by side.
constexpr const char* kTwoDisplayFile =
    "{\n  \"topology\": [[\"{a}\"],[\"{b}\"]],\n  \"modes\": {\n"
    "    \"{a}\": { \"w\": 1920, \"h\": 1080, \"num\": 60000, \"den\": 1000 },\n"
    "    \"{b}\": { \"w\": 3840, \"h\": 2160, \"num\": 120, \"den\": 1 }\n  },\n"
    "  \"hdr\": {\n    \"{a}\": \"off\",\n    \"{b}\": \"on\"\n  },\n  \"primary\": \"{a}\"\n}";

// One stored text that loading must refuse, with the devices and exclusions in force and the two
// log lines expected.
struct RefusalRow {
  const char* name;
  const char* content;
  velkor::EnumeratedDeviceList devices;
  std::vector<std::string> exclusions;
  const char* warning;  // the text before the path
  const char* details;
};

class LoadRefusal : public testing::SnapshotFixture, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(LoadRefusal, GivesNothingWithTheWarningAndItsDetails) {
  const auto& row = GetParam();
  scene.devices = row.devices;
  set_snapshot_exclusions(*state, row.exclusions);
  const auto path = file("display_session_current.json");
  write_file(path, row.content);
  EXPECT_FALSE(load_display_snapshot(*state, path).has_value());
  // The whole log is compared, so the warning must come first, the details second, and nothing
  // else may be logged.
  EXPECT_EQ(log.lines(),
            (Lines{std::string("3|") + row.warning + path_to_utf8(path), std::string("1|") + row.details}));
}

// Having no usable device is reported before the file's displays are considered. In the details,
// enumerated devices keep their order, as in [{b}, {a}], while the file's ids are sorted and
// listed once: [["{z}","{y}"],["{z}"]] gives [{y}, {z}]. Excluded devices are left out of
// present_devices, which is why the last row lists {c} alone. A missing topology key and a
// topology of empty groups end the same way.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadRefusal,
    ::testing::Values(
        RefusalRow{"NoDisplay",
                   kTwoDisplayFile,
                   {},
                   {},
                   "Snapshot load rejected: no valid devices available for path=",
                   "Snapshot load rejected details: enumerated_devices=[], exclusions=[]"},
        RefusalRow{"EveryDisplayExcluded",
                   kTwoDisplayFile,
                   {device("{b}", true), device("{a}", false)},
                   {"{A}", " {b}"},
                   "Snapshot load rejected: no valid devices available for path=",
                   "Snapshot load rejected details: enumerated_devices=[{b}, {a}], exclusions=[{a}, {b}]"},
        RefusalRow{"AllAbsent",
                   "{\"topology\": [[\"{z}\",\"{y}\"],[\"{z}\"]]}",
                   {device("{a}", true)},
                   {"{q}"},
                   "Snapshot load rejected: all devices filtered for path=",
                   "Snapshot load rejected details: snapshot_devices=[{y}, {z}], present_devices=[{a}], "
                   "exclusions=[{q}]"},
        RefusalRow{"NoTopologyKey",
                   "{\"modes\": {}}",
                   {device("{a}", true)},
                   {},
                   "Snapshot load rejected: all devices filtered for path=",
                   "Snapshot load rejected details: snapshot_devices=[], present_devices=[{a}], exclusions=[]"},
        RefusalRow{"EmptyTopology",
                   "{\"topology\": [[]], \"primary\": \"{a}\"}",
                   {device("{a}", true)},
                   {},
                   "Snapshot load rejected: all devices filtered for path=",
                   "Snapshot load rejected details: snapshot_devices=[], present_devices=[{a}], exclusions=[]"},
        RefusalRow{"OnlyExcludedNamed",
                   kTwoDisplayFile,
                   {device("{a}", true), device("{b}", true), device("{c}", true)},
                   {"{a}", "{b}"},
                   "Snapshot load rejected: all devices filtered for path=",
                   "Snapshot load rejected details: snapshot_devices=[{a}, {b}], present_devices=[{c}], "
                   "exclusions=[{a}, {b}]"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Reading a file no larger than any snapshot ----

class ReadSnapshotFile : public testing::SnapshotFixture {
 protected:
  std::string oversize_line(const std::filesystem::path& path) const {
    return "3|Snapshot file larger than any snapshot (over 1048576 bytes); kept and not read: path=" +
           path_to_utf8(path);
  }
};

TEST_F(ReadSnapshotFile, ReadsAFileUpToTheBoundWhole) {
  const auto path = file("display_session_current.json");
  const std::string at_the_bound =
      kTwoDisplayFile + std::string(kSnapshotFileLimit - std::strlen(kTwoDisplayFile), ' ');
  write_file(path, at_the_bound);
  std::string text = "left over";
  EXPECT_EQ(read_snapshot_file(path, text), SnapshotFileRead::ok);
  EXPECT_EQ(text, at_the_bound);
  EXPECT_TRUE(log.lines().empty());
}

// A sound snapshot still, but a byte over the bound: no snapshot the helper wrote.
TEST_F(ReadSnapshotFile, ABytePastTheBoundIsNotReadAndTheFileStays) {
  two_extended_displays();
  const auto path = file("display_session_current.json");
  const std::string past_the_bound =
      kTwoDisplayFile + std::string(kSnapshotFileLimit + 1 - std::strlen(kTwoDisplayFile), ' ');
  write_file(path, past_the_bound);
  std::string text = "left over";
  EXPECT_EQ(read_snapshot_file(path, text), SnapshotFileRead::oversize);
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(load_display_snapshot(*state, path).has_value());
  EXPECT_EQ(log.lines(), (Lines{oversize_line(path), oversize_line(path)}));
  EXPECT_EQ(read_file(path), past_the_bound);
}

#ifndef _WIN32
// What once ended the helper: a file of many gigabytes (sparse here) read whole into memory.
TEST_F(ReadSnapshotFile, AHugeFileIsRefusedWithoutReadingIt) {
  const auto path = file("display_golden_restore.json");
  write_file(path, kTwoDisplayFile);
  std::filesystem::resize_file(path, std::uintmax_t{64} << 30);
  std::string text;
  EXPECT_EQ(read_snapshot_file(path, text), SnapshotFileRead::oversize);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(std::filesystem::file_size(path), std::uintmax_t{64} << 30);
}

// A file whose size tells nothing in advance (a pipe here) is read no further than the bound.
TEST_F(ReadSnapshotFile, AFileWithoutASizeIsReadNoFurtherThanTheBound) {
  const auto path = file("display_session_previous.json");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const auto previous_handler = std::signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  std::thread writer([&] {
    const int fd = open(path.c_str(), O_WRONLY);
    const std::string block(4096, ' ');
    // Eight times the bound, unless the reader stops taking it first.
    while (fd >= 0 && written < 8 * kSnapshotFileLimit) {
      const auto count = write(fd, block.data(), block.size());
      if (count <= 0) {
        break;
      }
      written += static_cast<std::size_t>(count);
    }
    if (fd >= 0) {
      close(fd);
    }
  });
  std::string text;
  EXPECT_EQ(read_snapshot_file(path, text), SnapshotFileRead::oversize);
  // A writer still waiting for a reader (a read that never opened the pipe) is let go.
  const int unblock = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (unblock >= 0) {
    close(unblock);
  }
  writer.join();
  std::signal(SIGPIPE, previous_handler);
  EXPECT_TRUE(text.empty());
  EXPECT_LT(written, 8 * kSnapshotFileLimit);
  EXPECT_EQ(log.lines(), Lines{oversize_line(path)});
}
#endif

class LoadDisplaySnapshot : public testing::SnapshotFixture {};

TEST_F(LoadDisplaySnapshot, MissingFileOrFolderGivesNothingSilently) {
  // A display is present, so an empty result cannot be blamed on the devices. An unreadable path
  // is silent, unlike readable text that is refused.
  scene.devices = {device("{a}", true)};
  EXPECT_FALSE(load_display_snapshot(*state, file("absent.json")).has_value());
  EXPECT_FALSE(load_display_snapshot(*state, folder.path()).has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadDisplaySnapshot, KeepsEveryPresentDisplayAsWritten) {
  two_extended_displays();
  const auto path = file("golden.json");
  write_file(path, kTwoDisplayFile);
  const auto loaded = load_display_snapshot(*state, path);
  ASSERT_TRUE(loaded.has_value());
  // Comparing text with text also shows that nothing was reordered or rewritten when no display is
  // filtered out.
  EXPECT_EQ(snapshot_text(*loaded), kTwoDisplayFile);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LoadDisplaySnapshot, MatchesIdsWhateverTheirCaseAndBlanksAndKeepsTheFileSpelling) {
  scene.devices = {device("{ab}", true)};
  const auto path = file("golden.json");
  write_file(path,
             "{\"topology\": [[\" {AB}\"]], \"modes\": {\" {AB}\": {\"w\": 1, \"h\": 2, \"num\": 3, \"den\": 4}}, "
             "\"hdr\": {\" {AB}\": \"on\"}, \"primary\": \" {AB}\"}");
  const auto loaded = load_display_snapshot(*state, path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(
      *loaded,
      (DisplaySnapshot{
          {{" {AB}"}}, {{" {AB}", mode(1, 2, 3, 4)}}, {{" {AB}", velkor::HdrState::Enabled}}, " {AB}", std::nullopt}));
}

TEST_F(LoadDisplaySnapshot, DropsAnAbsentDisplayWithoutAnExclusionLine) {
  scene.devices = {device("{b}", true)};
  const auto path = file("golden.json");
  write_file(path, kTwoDisplayFile);
  const auto loaded = load_display_snapshot(*state, path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(
      *loaded,
      (DisplaySnapshot{
          {{"{b}"}}, {{"{b}", mode(3840, 2160, 120, 1)}}, {{"{b}", velkor::HdrState::Enabled}}, "", std::nullopt}));
  EXPECT_TRUE(log.lines().empty());
}

// A file from before origins were kept still matches the displays wherever they stand; a newer
// one matches only where its origins say, and loses the origins of what it loses.
TEST_F(LoadDisplaySnapshot, OriginsAreComparedOnlyWhenTheFileHasThemAndFilteredLikeTheRest) {
  two_extended_displays();
  scene.devices = {testing::placed("{a}", {0, 0}), testing::placed("{b}", {0, 1080})};
  const auto now = capture_display_snapshot(*state);
  ASSERT_TRUE(now.origins.has_value());

  const auto old_path = file("old.json");
  write_file(old_path, kTwoDisplayFile);
  const auto old = load_display_snapshot(*state, old_path);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->origins.has_value());
  EXPECT_EQ(*old, now);

  auto placed = parse_snapshot_text(kTwoDisplayFile);
  placed.origins = DisplayOrigins{{"{a}", {0, 0}}, {"{b}", {1920, 0}}};
  const auto new_path = file("new.json");
  ASSERT_TRUE(write_snapshot_file(placed, new_path));
  const auto loaded = load_display_snapshot(*state, new_path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(*loaded == now);

  set_snapshot_exclusions(*state, {"{b}"});
  const auto filtered = load_display_snapshot(*state, new_path);
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->origins, (DisplayOrigins{{"{a}", {0, 0}}}));
}

TEST_F(LoadDisplaySnapshot, ListsExcludedDisplaysOnceWhetherEnumeratedOrNamed) {
  // {b} is enumerated and named by the file, {c} only enumerated, {d} only named (absent).
  scene.devices = {device("{a}", true), device("{b}", true), device("{c}", false)};
  set_snapshot_exclusions(*state, {"{B}", "{c}", "{d}"});
  const auto path = file("golden.json");
  write_file(path, "{\"topology\": [[\"{a}\",\"{b}\"],[\"{d}\"]], \"modes\": {}, \"hdr\": {}, \"primary\": \"{b}\"}");
  const auto loaded = load_display_snapshot(*state, path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (DisplaySnapshot{{{"{a}"}}, {}, {}, "", std::nullopt}));
  EXPECT_EQ(log.lines(),
            Lines{"2|Snapshot load: excluded devices filtered from " + path_to_utf8(path) + ": [{b}, {c}, {d}]"});
}

TEST_F(LoadDisplaySnapshot, UsesTheDisplayNameOfADeviceWithoutId) {
  velkor::EnumeratedDevice unnamed;
  unnamed.display_name = "\\\\.\\DISPLAY1";
  velkor::EnumeratedDevice nothing;
  scene.devices = {unnamed, nothing};
  const auto path = file("golden.json");
  write_file(path, "{\"topology\": [[\"\\\\\\\\.\\\\DISPLAY1\"]]}");
  const auto loaded = load_display_snapshot(*state, path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->topology, (velkor::ActiveTopology{{"\\\\.\\DISPLAY1"}}));
}

TEST_F(LoadDisplaySnapshot, ATextThatIsNoSnapshotFileReachesTheCallerAndStays) {
  two_extended_displays();
  const auto path = file("golden.json");
  for (const std::string text : {"{\"topology\": [[\"{a}\"]], \"modes\": {\"{a}\": {\"w\": wide}}}",
                                 "{\"topology\": [[\"{a}\"]], \"modes\": {\"{a}\": {\"w\": 4294967296}}}"}) {
    write_file(path, text);
    EXPECT_THROW((void)load_display_snapshot(*state, path), SnapshotTextError);
    EXPECT_EQ(read_file(path), text);
  }
}

TEST_F(LoadDisplaySnapshot, AStackThatFailedRefusesEverySnapshot) {
  make_state(false);
  two_extended_displays();
  const auto path = file("golden.json");
  write_file(path, kTwoDisplayFile);
  EXPECT_FALSE(load_display_snapshot(*state, path).has_value());
  // The text stops before the path, so this counts a line by part of its content.
  EXPECT_EQ(log.count("3|Snapshot load rejected: no valid devices available for path="), 1u);
}

}  // namespace
}  // namespace display_helper
