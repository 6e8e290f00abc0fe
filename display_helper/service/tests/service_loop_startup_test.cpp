#include "display_helper/service/service_loop_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "display_helper/snapshots/restore_record.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "ipc/testing/pipes_test_log.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;

struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  bool restore_mode;
  int deprecated_flags;
  bool help = false;
  std::vector<std::string> unknown = {};
};

class CommandLineParsing : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineParsing, ExactMatchesOnly) {
  const auto line = parse_command_line(GetParam().arguments);
  EXPECT_EQ(line.restore_mode, GetParam().restore_mode);
  EXPECT_EQ(line.deprecated_flags, GetParam().deprecated_flags);
  EXPECT_EQ(line.help, GetParam().help);
  EXPECT_EQ(line.unknown, GetParam().unknown);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineParsing,
    ::testing::Values(
        CommandLineCase{"None", {"helper.exe"}, false, 0},
        CommandLineCase{"Restore", {"helper.exe", "--restore"}, true, 0},
        CommandLineCase{"RestoreAndDeprecated", {"helper.exe", "--restore", "--no-startup-restore"}, true, 1},
        CommandLineCase{"DeprecatedTwice", {"h", "--no-startup-restore", "--no-startup-restore"}, false, 2},
        CommandLineCase{"ProgramNameIsNotAnArgument", {"--restore"}, false, 0},
        CommandLineCase{"NearMissesAreUnknownInOrder",
                        {"h", "--RESTORE", "--restore=1", "-restore", " --restore", "", "/?"},
                        false,
                        0,
                        false,
                        {"--RESTORE", "--restore=1", "-restore", " --restore", "", "/?"}},
        CommandLineCase{"Help", {"h", "--help"}, false, 0, true},
        CommandLineCase{"ShortHelp", {"h", "-h"}, false, 0, true},
        CommandLineCase{"HelpBesideRestore", {"h", "--restore", "--help"}, true, 0, true},
        CommandLineCase{"HelpNearMiss", {"h", "--HELP"}, false, 0, false, {"--HELP"}}),
    [](const auto& info) { return info.param.name; });

// A scratch folder claimed by creating it, so parallel test processes never share one.
class ScratchFolder {
 public:
  // create_directory returns false when the folder already exists, which leads to another random
  // name; after 100 such clashes the constructor throws. Other file system errors throw at once
  // from create_directory itself.
  ScratchFolder() {
    std::random_device seed;
    for (int i = 0; i < 100; ++i) {
      auto candidate = fs::temp_directory_path() / ("dh_startup_" + std::to_string(seed()));
      if (fs::create_directory(candidate)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("no scratch folder");
  }
  ~ScratchFolder() {
    // remove_all with an error code does not throw on a file system error, so a file that cannot
    // be deleted does not end the test run from a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Lookup = std::function<std::optional<fs::path>()>;
Lookup answers(fs::path value) {
  return [value] { return std::optional<fs::path>(value); };
}
Lookup fails() {
  return [] { return std::optional<fs::path>(); };
}

TEST(StateDirectory, TakesTheFirstLookupThatAnswersAndCreatesIt) {
  ScratchFolder scratch;
  const auto a = scratch.path() / "roaming";
  const auto b = scratch.path() / "variable";
  const auto c = scratch.path() / "temp";
  struct Row {
    FolderLookups lookups;
    fs::path expected;
  };
  // The rows move down the order roaming, variable, temp. An empty path counts as no answer, so
  // the third row goes on to temp, and when all three fail the folder is made under the working
  // directory.
  const std::vector<Row> rows = {
      {{answers(a), answers(b), answers(c), {}}, a / "Tolvane"},
      {{fails(), answers(b), answers(c), {}}, b / "Tolvane"},
      {{fails(), answers(""), answers(c), {}}, c / "Tolvane"},
      {{fails(), fails(), fails(), {}}, fs::path(".") / "Tolvane"},
  };
  for (const auto& row : rows) {
    const auto dir = state_directory(row.lookups);
    EXPECT_EQ(dir, row.expected);
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  std::error_code ignored;
  // The last row creates its folder outside the scratch folder, so it needs its own removal.
  // fs::remove deletes a directory only when it is empty, so one with content stays.
  fs::remove(fs::path(".") / "Tolvane", ignored);
}

TEST(StateDirectory, CandidatesDropTheCommonFolderWhenItIsTheStateFolder) {
  const fs::path state_dir = fs::path("x") / "Tolvane";
  // Only common_app_data is filled in, as the state folder is passed in ready made. Here "x" leads
  // to x/Tolvane, which equals state_dir and would otherwise be listed twice.
  FolderLookups same;
  same.common_app_data = answers("x");
  EXPECT_EQ(candidate_directories(state_dir, same), std::vector<fs::path>{state_dir});
  FolderLookups other;
  other.common_app_data = answers("y");
  EXPECT_EQ(candidate_directories(state_dir, other), (std::vector<fs::path>{state_dir, fs::path("y") / "Tolvane"}));
  FolderLookups none;
  none.common_app_data = fails();
  EXPECT_EQ(candidate_directories(state_dir, none), std::vector<fs::path>{state_dir});
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a caller reads it or changes its time.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class StartupAdoption : public ::testing::Test {
 protected:
  StartupAdoption() {
    own = scratch.path() / "own";
    other = scratch.path() / "other";
    const auto paths = make_snapshot_paths(own);
    state.current_snapshot_path = paths.current;
    state.previous_snapshot_path = paths.previous;
    state.golden_snapshot_path = paths.golden;
    state.restore_record_path = paths.restore_record;
    calls.load_exclusions = [this](const fs::path& file, std::vector<std::string>& ids) {
      load_attempts.push_back(file);
      ids.clear();
      if (!fs::exists(file)) {
        return false;
      }
      ids = {read_file(file)};
      return true;
    };
    calls.set_exclusions = [this](ServiceState&, const std::vector<std::string>& ids) { exclusions = ids; };
    calls.prepare_session_snapshot = [this](ServiceState&, const fs::path& path) {
      prepared.push_back(path);
      // As the real check: only a file can serve.
      return fs::is_regular_file(path) && read_file(path) != "unusable";
    };
  }

  ScratchFolder scratch;
  fs::path own;
  fs::path other;
  ServiceState state;
  StartupCalls calls;
  std::vector<fs::path> load_attempts;
  std::vector<fs::path> prepared;
  std::vector<std::string> exclusions;
};

TEST_F(StartupAdoption, CurrentSnapshotOnlyInTheSecondFolderIsMovedOver) {
  platf::dxgi::testing::LogCapture log;
  const auto found = make_snapshot_paths(other).current;
  write_file(found, "snapshot-b");
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(read_file(state.current_snapshot_path), "snapshot-b");
  // Moved, not copied: the next start must not bring the same layout back.
  EXPECT_FALSE(fs::exists(found));
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(prepared.size(), 2u);  // the second start finds only its own copy
  EXPECT_EQ(log.count("2|Existing current session snapshot detected; will preserve until confirmed restore: " +
                      path_to_utf8(found)),
            1u)
      << log.text();
}

// A copy that cannot be moved into place is kept where it was staged, with the source, and nothing
// is owed for it until a later start moves it: the file in the way stays as it was.
TEST_F(StartupAdoption, ACopyThatCannotBeMovedIntoPlaceIsKeptAndOwesNothingYet) {
  platf::dxgi::testing::LogCapture log;
  write_file(state.current_snapshot_path / "in-the-way", "a folder where the snapshot goes");
  const auto found = make_snapshot_paths(other).current;
  write_file(found, "stream");
  fs::last_write_time(found, fs::last_write_time(state.current_snapshot_path) + std::chrono::seconds(10));
  write_file(make_snapshot_paths(other).restore_record, "{\"restore_owed\": true}");
  adopt_session_snapshots(state, {own, other}, calls);
  auto staged = state.current_snapshot_path;
  staged += ".adopting";
  EXPECT_EQ(read_file(staged), "stream");
  EXPECT_EQ(read_file(found), "stream");
  EXPECT_EQ(read_file(state.current_snapshot_path / "in-the-way"), "a folder where the snapshot goes");
  EXPECT_FALSE(state.restore.owed());
  EXPECT_EQ(log.count("3|Session snapshot could not be moved into place; the copy stays at " + path_to_utf8(staged) +
                      " and the snapshot at " + path_to_utf8(found)),
            1u)
      << log.text();
}

// A user-mode helper cannot remove what a LocalSystem helper left in common application data.
TEST_F(StartupAdoption, SourceThatCannotBeRemovedIsAdoptedOnceUntilItChanges) {
  platf::dxgi::testing::LogCapture log;
  calls.remove_adopted = [](const fs::path&) { return false; };
  const auto found = make_snapshot_paths(other).current;
  write_file(found, "stream-day-1");
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(read_file(state.current_snapshot_path), "stream-day-1");
  EXPECT_EQ(log.count("3|Adopted session snapshot could not be removed; it is not adopted again until it changes: " +
                      path_to_utf8(found)),
            1u);

  // The restore was confirmed: the copy moved on to the previous snapshot. The stale source must
  // not come back at the next start, nor after a golden restore cleared both session files.
  fs::rename(state.current_snapshot_path, state.previous_snapshot_path);
  // The source is unchanged and the current path is free again, so only something remembered from
  // the first start can stop a second adoption.
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_FALSE(fs::exists(state.current_snapshot_path));
  fs::remove(state.previous_snapshot_path);
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_FALSE(fs::exists(state.current_snapshot_path));

  // A newer snapshot in the same place is adopted.
  write_file(found, "stream-day-2");
  // Both texts are 12 bytes long and the two writes may get nearly the same time, so the added 10
  // seconds make the change plain in the modification time.
  fs::last_write_time(found, fs::last_write_time(found) + std::chrono::seconds(10));
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(read_file(state.current_snapshot_path), "stream-day-2");
}

// As LocalSystem the state's own folder is the second candidate: an older snapshot in the first
// must not replace the newer one there, nor come back once that one has moved on.
class StaleAdoption : public StartupAdoption {
 protected:
  // The state's paths in the second folder, a newer current snapshot there and an older one in
  // the first; gives the older one's path.
  fs::path newer_snapshot_in_place() {
    const auto paths = make_snapshot_paths(other);
    state.current_snapshot_path = paths.current;
    state.previous_snapshot_path = paths.previous;
    state.golden_snapshot_path = paths.golden;
    state.restore_record_path = paths.restore_record;
    const auto stale = make_snapshot_paths(own).current;
    write_file(stale, "stream-day-1");
    write_file(state.current_snapshot_path, "stream-day-2");
    fs::last_write_time(state.current_snapshot_path, fs::last_write_time(stale) + std::chrono::seconds(10));
    return stale;
  }
};

TEST_F(StaleAdoption, OlderSnapshotElsewhereNeverReplacesTheNewerOneInPlace) {
  platf::dxgi::testing::LogCapture log;
  const auto stale = newer_snapshot_in_place();
  // own comes first in the list, so going by list order alone would take the stale file.
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(read_file(state.current_snapshot_path), "stream-day-2");
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(prepared, std::vector<fs::path>{state.current_snapshot_path});
  EXPECT_EQ(log.count("2|Session snapshot older than the one in place is not adopted: " + path_to_utf8(stale)), 1u);
}

TEST_F(StaleAdoption, OlderSnapshotThatCannotBeRemovedIsNotAdoptedLater) {
  calls.remove_adopted = [](const fs::path&) { return false; };
  const auto stale = newer_snapshot_in_place();
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_TRUE(fs::exists(stale));

  // The newer one was restored and moved on to the previous snapshot.
  fs::rename(state.current_snapshot_path, state.previous_snapshot_path);
  // The file that outranked the older one has left the current path, so the refusal has to be
  // remembered from the first start.
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_FALSE(fs::exists(state.current_snapshot_path));
  EXPECT_EQ(read_file(state.previous_snapshot_path), "stream-day-2");
}

TEST_F(StartupAdoption, UnusableSnapshotIsSkippedForTheNextFolder) {
  write_file(make_snapshot_paths(own).previous, "unusable");
  write_file(make_snapshot_paths(other).previous, "previous-b");
  // The unusable file sits at the state's own previous path, so accepting the second folder's file
  // also replaces it. Both files are prepared, hence the count of 2.
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(read_file(state.previous_snapshot_path), "previous-b");
  EXPECT_EQ(prepared.size(), 2u);
}

TEST_F(StartupAdoption, OwnSnapshotIsKeptWithoutCopyAndNoFileMeansNoCheck) {
  write_file(state.current_snapshot_path, "mine");
  write_file(make_snapshot_paths(other).current, "theirs");
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(read_file(state.current_snapshot_path), "mine");
  // Neither folder has a previous snapshot, and missing files add no entry. The other folder's
  // current file adds none either, since the one in own was accepted.
  EXPECT_EQ(prepared, std::vector<fs::path>{state.current_snapshot_path});
}

// What is owed at start comes from the snapshot folder's record: a current snapshot is owed while
// the record of the folder it comes from says so, or when that folder keeps no record (a helper
// that kept none always took it as owed). With no current snapshot left, a record that still says
// owed keeps the previous or golden one owed.
struct OwedCase {
  const char* name;
  const char* current;        // in the other folder; null: no file
  const char* source_record;  // the other folder's record; null: none
  const char* own_record;     // null: none
  const char* previous;       // in the own folder; null: no file
  const char* golden;         // in the own folder; null: no file
  bool owed;
};

constexpr const char* kOwed = "{\"restore_owed\": true}";
constexpr const char* kSettled = "{\"restore_owed\": false}";

class AdoptionOwes : public StartupAdoption, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(AdoptionOwes, ARestoreOnlyWhileAStreamsChangeIsRecordedOrNothingTellsOtherwise) {
  const auto& row = GetParam();
  const auto write_if = [](const fs::path& path, const char* text) {
    if (text != nullptr) {
      write_file(path, text);
    }
  };
  write_if(make_snapshot_paths(other).current, row.current);
  write_if(make_snapshot_paths(other).restore_record, row.source_record);
  write_if(state.restore_record_path, row.own_record);
  write_if(state.previous_snapshot_path, row.previous);
  write_if(state.golden_snapshot_path, row.golden);
  adopt_session_snapshots(state, {own, other}, calls);
  EXPECT_EQ(state.restore.owed(), row.owed);
  if (row.current != nullptr && std::string(row.current) != "unusable") {
    // The record moved with the file it speaks for.
    EXPECT_EQ(read_restore_record(state.restore_record_path), row.owed ? RestoreRecord::owed : RestoreRecord::settled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AdoptionOwes,
    ::testing::Values(OwedCase{"Nothing", nullptr, nullptr, nullptr, nullptr, nullptr, false},
                      OwedCase{"CurrentLeftWithoutARecord", "stream", nullptr, nullptr, nullptr, nullptr, true},
                      OwedCase{"CurrentRecordedOwed", "stream", kOwed, nullptr, nullptr, nullptr, true},
                      OwedCase{"CurrentOfASessionThatChangedNothing", "layout", kSettled, kOwed, nullptr, nullptr,
                               false},
                      OwedCase{"OnlyTheRestoredPrevious", nullptr, nullptr, nullptr, "restored", nullptr, false},
                      OwedCase{"CurrentThatCannotServe", "unusable", nullptr, nullptr, "restored", nullptr, false},
                      OwedCase{"PreviousLeftByAStreamStillOwed", nullptr, nullptr, kOwed, "before", nullptr, true},
                      OwedCase{"OnlyTheGoldenLeftByAStreamStillOwed", nullptr, nullptr, kOwed, nullptr, "golden", true},
                      OwedCase{"GoldenWithNothingOwed", nullptr, nullptr, kSettled, nullptr, "golden", false},
                      OwedCase{"RecordWithoutAnyFile", nullptr, nullptr, kOwed, nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A snapshot folder that cannot be written is said once at start, as an Error naming it; a folder
// that can is left as it was.
TEST(SnapshotFolderCheck, AFolderReplacedByAFileIsAnErrorNamingIt) {
  ScratchFolder scratch;
  platf::dxgi::testing::LogCapture log;
  const auto usable = scratch.path() / "usable" / "Tolvane";
  EXPECT_TRUE(check_snapshot_folder(usable));
  EXPECT_TRUE(fs::is_directory(usable));
  EXPECT_TRUE(fs::is_empty(usable));

  const auto blocked = scratch.path() / "Tolvane";
  write_file(blocked, "a file where the folder should be");
  EXPECT_FALSE(check_snapshot_folder(blocked));
  EXPECT_EQ(log.count("4|The snapshot folder " + path_to_utf8(blocked) + " cannot be written"), 1u) << log.text();
  EXPECT_EQ(read_file(blocked), "a file where the folder should be");
}

// A helper that took the displays over owes only what its own snapshot folder holds.
struct HandOverCase {
  const char* name;
  const char* own_record;  // null: none
  bool golden;             // a golden snapshot in the own folder
  bool owed;
};

class HandedOverRestore : public StartupAdoption, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HandedOverRestore, IsOwedOnlyForTheOwnFolder) {
  const auto& row = GetParam();
  platf::dxgi::testing::LogCapture log;
  if (row.own_record != nullptr) {
    write_file(state.restore_record_path, row.own_record);
  }
  if (row.golden) {
    write_file(state.golden_snapshot_path, "golden");
  }
  adopt_session_snapshots(state, {own}, calls);
  accept_handed_over_restore(state);
  EXPECT_EQ(state.restore.owed(), row.owed);
  EXPECT_EQ(log.count("2|Took over the displays from a restore-mode helper that was waiting; its restore is owed"),
            row.owed ? 1u : 0u);

  // The next helper over this folder, started alone after this one is stopped, owes the same.
  ServiceState next;
  next.current_snapshot_path = state.current_snapshot_path;
  next.previous_snapshot_path = state.previous_snapshot_path;
  next.golden_snapshot_path = state.golden_snapshot_path;
  next.restore_record_path = state.restore_record_path;
  adopt_session_snapshots(next, {own}, calls);
  EXPECT_EQ(next.restore.owed(), row.owed);
}

INSTANTIATE_TEST_SUITE_P(Folders, HandedOverRestore,
                         ::testing::Values(HandOverCase{"GoldenRecordedOwed", kOwed, true, true},
                                           HandOverCase{"GoldenOfAHelperWithoutARecord", nullptr, true, true},
                                           HandOverCase{"GoldenWithNothingOwed", kSettled, true, false},
                                           HandOverCase{"AnotherFolderThanTheWaitingHelpers", nullptr, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartupAdoption, FirstStateFileThatNamesExclusionsWins) {
  platf::dxgi::testing::LogCapture log;
  write_file(other / "ostrilo_state.json", "from-other");
  load_startup_exclusions(state, {own, other}, calls);
  EXPECT_EQ(load_attempts, (std::vector<fs::path>{own / "ostrilo_state.json", other / "ostrilo_state.json"}));
  EXPECT_EQ(exclusions, std::vector<std::string>{"from-other"});
  EXPECT_EQ(log.count("2|Loaded snapshot exclusions from ostrilo_state.json (1) at " +
                      path_to_utf8(other / "ostrilo_state.json")),
            1u)
      << log.text();

  exclusions.clear();
  write_file(own / "ostrilo_state.json", "from-own");
  // Now both folders have a state file, and the earlier candidate wins.
  load_startup_exclusions(state, {own, other}, calls);
  EXPECT_EQ(exclusions, std::vector<std::string>{"from-own"});
}

// ---- Claiming the displays ----

struct ClaimCase {
  const char* name;
  bool restore_mode;
  InstanceCheck check;
  bool restore_helper_asked;  // what asking a waiting restore-mode helper to end answers
  bool mutex_released;        // whether the mutex became this helper's within the bound
  InstanceClaim expected;
  std::vector<std::string> calls;
};

class ClaimDisplays : public ::testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimDisplays, TakesOverOnlyFromAWaitingRestoreAndOnlyInServiceMode) {
  const auto& row = GetParam();
  std::vector<std::string> calls;
  InstanceCalls table;
  table.claim = [&] {
    calls.emplace_back("claim");
    return row.check;
  };
  table.ask_restore_helper_to_end = [&] {
    calls.emplace_back("ask");
    return row.restore_helper_asked;
  };
  table.wait_for_mutex = [&](std::chrono::milliseconds bound) {
    calls.push_back("wait:" + std::to_string(bound.count()));
    return row.mutex_released;
  };
  EXPECT_EQ(claim_displays(row.restore_mode, table), row.expected);
  EXPECT_EQ(calls, row.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimDisplays,
    ::testing::Values(
        ClaimCase{"Sole", false, InstanceCheck::Acquired, false, false, InstanceClaim::sole, {"claim"}},
        ClaimCase{"NoMutex", false, InstanceCheck::Failed, true, true, InstanceClaim::no_mutex, {"claim"}},
        ClaimCase{"NoMutexInRestoreMode", true, InstanceCheck::Failed, true, true, InstanceClaim::no_mutex, {"claim"}},
        ClaimCase{"TakesOverAWaitingRestore",
                  false,
                  InstanceCheck::AnotherInstance,
                  true,
                  true,
                  InstanceClaim::took_over,
                  {"claim", "ask", "wait:20000"}},
        // Another service-mode helper serves a host: there is nobody to ask.
        ClaimCase{"ServingHelperIsNotAsked",
                  false,
                  InstanceCheck::AnotherInstance,
                  false,
                  true,
                  InstanceClaim::another_instance,
                  {"claim", "ask"}},
        ClaimCase{"RestoreThatDoesNotLetGo",
                  false,
                  InstanceCheck::AnotherInstance,
                  true,
                  false,
                  InstanceClaim::another_instance,
                  {"claim", "ask", "wait:20000"}},
        // The logon restore never takes the displays from whoever has them.
        ClaimCase{"RestoreModeNeverTakesOver",
                  true,
                  InstanceCheck::AnotherInstance,
                  true,
                  true,
                  InstanceClaim::another_instance,
                  {"claim"}},
        ClaimCase{"RestoreModeSole", true, InstanceCheck::Acquired, true, true, InstanceClaim::sole, {"claim"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace display_helper
