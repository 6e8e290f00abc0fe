/*
 * Checks how session logs are named, placed, listed and pruned. A configured name gives a stem and
 * a folder; open_session_log stores both in state(), creates a file named after the start time and
 * removes the oldest sessions of that stem. The listing functions find sessions again by file name
 * alone, so the order of the names has to be the order of age. state() is shared by the whole
 * process, and the recent-file tests must open a session first because list_recent_log_files is
 * given nothing but a count.
 */
#include "logging/session_logs.h"

#include "logging/log_line.h"
#include "logging/logging.h"
#include "logging/module_state.h"
#include "logging/tests/test_support.h"

#include <gtest/gtest.h>

#include <boost/format.hpp>

#include <algorithm>
#include <ctime>
#include <set>

namespace logging::detail {
namespace {

using logging::testing::byte_order_mark;
using logging::testing::read_file;
using logging::testing::TempFolder;
using logging::testing::write_file;

struct StemCase {
  const char* name;
  const char* path;
  const char* stem;
  friend void PrintTo(const StemCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingFileStem : public ::testing::TestWithParam<StemCase> {};

TEST_P(LoggingFileStem, DropsOnlyTheLastExtension) {
  EXPECT_EQ(log_file_stem(utf8_to_path(GetParam().path)), GetParam().stem);
}

// A dot at the very start doesn't begin an extension, so ".hidden" stays whole while ".hidden.log"
// loses its end. The empty path and "dir/" have no file name at all and fall back to "tolvane".
INSTANTIATE_TEST_SUITE_P(
    Stems, LoggingFileStem,
    ::testing::Values(StemCase{"helper_log", "tolvane_display_helper.log", "tolvane_display_helper"},
                      StemCase{"in_folder", "a/b/tolvane_wgc_helper.log", "tolvane_wgc_helper"},
                      StemCase{"two_dots", "dir/app.old.log", "app.old"}, StemCase{"no_extension", "dir/app", "app"},
                      StemCase{"leading_dot_only", ".hidden", ".hidden"},
                      StemCase{"leading_dot_and_extension", ".hidden.log", ".hidden"},
                      StemCase{"trailing_dot", "app.", "app"}, StemCase{"dot_dot", "dir/..", ".."},
                      StemCase{"empty", "", "tolvane"}, StemCase{"folder_with_slash", "dir/", "tolvane"},
                      StemCase{"utf8_name", "caf\xC3\xA9.log", "caf\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingSessionBaseName, UsesLocalStartTimeAndPaddedMilliseconds) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is February 2026.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 20;
  tm.tm_hour = 4;
  tm.tm_min = 3;
  tm.tm_sec = 7;
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so the expected names hold in whatever time zone the
  // test runs.
  const auto start = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(session_base_name("app", start + std::chrono::milliseconds(45)), "app-20260220-040307-045");
  EXPECT_EQ(session_base_name("app", start + std::chrono::milliseconds(7)), "app-20260220-040307-007");
  // 999.999 ms must be cut to 999. Rounding up would give 1000, which doesn't fit the three
  // digits.
  EXPECT_EQ(session_base_name("app", start + std::chrono::microseconds(999'999)), "app-20260220-040307-999");
}

// The expected folder: the configured path itself, "logs" next to the configured file, or "logs"
// in the working folder.
enum class Expect { configured, beside, beside_in_working_folder };

struct FolderCase {
  const char* name;
  const char* relative;  // under the scratch folder; "" with `absolute` false means the empty path
  bool absolute;
  bool make_folder;
  Expect expect;
  friend void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingSessionFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(LoggingSessionFolder, FollowsTheShapeOfTheConfiguredName) {
  const auto& c = GetParam();
  TempFolder folder;
  const std::filesystem::path configured = c.absolute ? folder / c.relative : utf8_to_path(c.relative);
  // Has to happen before the call, because the answer depends on what exists: "here.d" has an
  // extension like a file, yet it is used as the folder itself once it is one.
  if (c.make_folder) {
    std::filesystem::create_directories(configured);
  }
  const auto result = session_folder_for(path_to_utf8(configured));
  switch (c.expect) {
    case Expect::configured:
      EXPECT_EQ(result, configured);
      break;
    case Expect::beside:
      EXPECT_EQ(result, configured.parent_path() / "logs");
      break;
    case Expect::beside_in_working_folder:
      // A bare name has an empty parent path, so the result must be built from the working folder
      // instead.
      EXPECT_EQ(result, std::filesystem::current_path() / "logs");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LoggingSessionFolder,
    ::testing::Values(FolderCase{"file_with_extension", "app.log", true, false, Expect::beside},
                      FolderCase{"missing_path_without_extension", "sessions", true, false, Expect::configured},
                      FolderCase{"existing_folder", "here", true, true, Expect::configured},
                      FolderCase{"existing_folder_with_extension", "here.d", true, true, Expect::configured},
                      FolderCase{"bare_file_name", "app.log", false, false, Expect::beside_in_working_folder},
                      FolderCase{"empty", "", false, false, Expect::beside_in_working_folder}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingListSessions, ListsOnlyNamesOfTheStemWithALogAfterIt) {
  TempFolder folder;
  // Written out of order to show that the list is sorted. Among the names left out, "app-.log" has
  // nothing between dash and ".log", "app.log" has no dash, and "appx-1.log" belongs to another
  // stem.
  for (const char* name :
       {"app-20260101-000000-000.log.1", "app-20260101-000000-000.log", "app-20250101-000000-000.log", "app-.log",
        "app.log", "appx-1.log", "other-1.log", "app-1.txt", "app-notes.log.txt", "app-old.log"}) {
    write_file(folder / name, "x");
  }
  // The name would match, but a folder is not a log file.
  std::filesystem::create_directories(folder / "app-dir.log");

  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& [id, path] : list_session_logs(folder.path(), "app")) {
    listed.emplace_back(id, path_to_utf8(path.filename()));
  }
  // The id is the name up to ".log", so a current file and its parts share one id and stand
  // together. Whatever follows ".log" is accepted, which is why "app-notes.log.txt" is listed.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"app-20250101-000000-000", "app-20250101-000000-000.log"},
      {"app-20260101-000000-000", "app-20260101-000000-000.log"},
      {"app-20260101-000000-000", "app-20260101-000000-000.log.1"},
      {"app-notes", "app-notes.log.txt"},
      {"app-old", "app-old.log"},
  };
  EXPECT_EQ(listed, expected);
}

TEST(LoggingListSessions, FindsSessionsOfAStemThatHoldsDotLog) {
  TempFolder folder;
  // The search for ".log" must begin after the stem. Starting at the front of the name would cut
  // the id down to "my".
  write_file(folder / "my.log-20260101-000000-000.log", "x");
  const auto listed = list_session_logs(folder.path(), "my.log");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "my.log-20260101-000000-000");
}

#ifndef _WIN32
// Symbolic links need a privilege on Windows; the rule itself is the same there.
TEST(LoggingListSessions, FollowsLinksToFiles) {
  TempFolder folder;
  write_file(folder / "target.txt", "x");
  std::filesystem::create_symlink(folder / "target.txt", folder / "app-linked.log");
  // The target doesn't exist, so this link must be left out without an error.
  std::filesystem::create_symlink(folder / "absent.txt", folder / "app-dangling.log");
  const auto listed = list_session_logs(folder.path(), "app");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, "app-linked");
}
#endif

TEST(LoggingListSessions, MissingFolderGivesNothing) {
  TempFolder folder;
  // An absent folder counts as one without sessions and doesn't throw.
  EXPECT_TRUE(list_session_logs(folder / "absent", "app").empty());
}

// The index fills the two digits of the seconds, so 7 gives "app-20200101-000007-000". The padding
// makes text order equal to index order, and the year puts these names before the session a test
// opens.
std::string old_session(int index) { return (boost::format("app-20200101-0000%02d-000") % index).str(); }

struct PruneCase {
  const char* name;
  int older_sessions;
  bool hand_placed;  // an "app-old" session besides the time-stamped ones
  int removed;       // the oldest time-stamped sessions that must go
  friend void PrintTo(const PruneCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingSessionPruning : public ::testing::TestWithParam<PruneCase> {};

TEST_P(LoggingSessionPruning, KeepsTheNewestTwentyNineOlderSessions) {
  const auto& c = GetParam();
  TempFolder folder;
  const auto logs = folder / "logs";
  std::filesystem::create_directories(logs);
  for (int i = 0; i < c.older_sessions; ++i) {
    // Each session gets two files, which shows that the limit counts sessions and that a removed
    // session loses all its files.
    write_file(logs / (old_session(i) + ".log"), "x");
    write_file(logs / (old_session(i) + ".log.1"), "x");
  }
  if (c.hand_placed) {
    write_file(logs / "app-old.log", "x");
  }
  // Neither this file nor the next belongs to the stem "app", so pruning must not touch them,
  // however old the name looks.
  write_file(logs / "unrelated.txt", "x");
  write_file(logs / "other-20000101-000000-000.log", "x");

  {
    // Opening the session is what prunes; there is no separate call for it.
    auto stream = open_session_log(path_to_utf8(folder / "app.log"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(state().session_dir, logs);
    EXPECT_EQ(state().log_stem, "app");
    EXPECT_TRUE(state().session_active);
    EXPECT_EQ(state().current_log_file.parent_path(), logs);
    EXPECT_EQ(read_file(state().current_log_file), byte_order_mark);
  }
  for (int i = 0; i < c.older_sessions; ++i) {
    // The lowest indices are the oldest. With 35 older sessions, 0 to 5 must go and 6 to 34 stay,
    // which are 29.
    const bool kept = i >= c.removed;
    EXPECT_EQ(std::filesystem::exists(logs / (old_session(i) + ".log")), kept) << old_session(i);
    EXPECT_EQ(std::filesystem::exists(logs / (old_session(i) + ".log.1")), kept) << old_session(i);
  }
  // "app-old" sorts after "app-2..." because letters follow digits, so it counts as the newest.
  // With 30 stamped sessions it makes 31, and two stamped ones must go.
  EXPECT_EQ(std::filesystem::exists(logs / "app-old.log"), c.hand_placed);
  EXPECT_TRUE(std::filesystem::exists(logs / "unrelated.txt"));
  EXPECT_TRUE(std::filesystem::exists(logs / "other-20000101-000000-000.log"));

  // A set, because the list repeats the id for each file of a session.
  std::set<std::string> sessions;
  for (const auto& [id, path] : list_session_logs(logs, "app")) {
    sessions.insert(id);
  }
  // Up to 29 older sessions plus the one just opened: 35 give 30, and an empty folder gives 1.
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(std::min(c.older_sessions + (c.hand_placed ? 1 : 0), 29) + 1));
}

INSTANTIATE_TEST_SUITE_P(Counts, LoggingSessionPruning,
                         ::testing::Values(PruneCase{"thirty_five_lose_the_six_oldest", 35, false, 6},
                                           PruneCase{"twenty_nine_lose_nothing", 29, false, 0},
                                           PruneCase{"thirty_lose_one", 30, false, 1},
                                           PruneCase{"hand_placed_name_counts_as_newest", 30, true, 2},
                                           PruneCase{"empty_folder", 0, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoggingRecentFiles, GivesTheNewestSessionsOldestFirst) {
  TempFolder folder;
  const auto logs = folder / "logs";
  std::filesystem::create_directories(logs);
  // The parts are created before the plain file and out of order, so the result can't just repeat
  // the order of creation.
  write_file(logs / (old_session(1) + ".log.2"), "x");
  write_file(logs / (old_session(1) + ".log"), "x");
  write_file(logs / (old_session(1) + ".log.1"), "x");
  write_file(logs / (old_session(0) + ".log"), "x");
  auto stream = open_session_log(path_to_utf8(folder / "app.log"));
  const auto current = state().current_log_file;

  EXPECT_TRUE(list_recent_log_files(0).empty());

  // The count is of sessions, not files: two sessions give four files here. Within a session the
  // plain name comes first and the parts follow by number.
  const std::vector<std::filesystem::path> newest_two{logs / (old_session(1) + ".log"),
                                                      logs / (old_session(1) + ".log.1"),
                                                      logs / (old_session(1) + ".log.2"), current};
  EXPECT_EQ(list_recent_log_files(2), newest_two);

  auto all = newest_two;
  all.insert(all.begin(), logs / (old_session(0) + ".log"));
  // Asking for more sessions than exist gives all of them.
  EXPECT_EQ(list_recent_log_files(100), all);
}

TEST(LoggingRecentFiles, NeverGivesMoreThanThirtySessions) {
  TempFolder folder;
  // Opened before the older files are written. The other way round, pruning would already have cut
  // them to 29 and the limit of the listing itself would not be tested.
  auto stream = open_session_log(path_to_utf8(folder / "app.log"));
  const auto logs = state().session_dir;
  for (int i = 0; i < 40; ++i) {
    write_file(logs / (old_session(i) + ".log"), "x");
  }
  const auto files = list_recent_log_files(100);
  ASSERT_EQ(files.size(), 30u);
  // The 40 older sessions and the current one make 41. The newest 30 are the current one and
  // indices 11 to 39.
  EXPECT_EQ(files.front(), logs / (old_session(11) + ".log"));
  EXPECT_EQ(files.back(), state().current_log_file);
}

}  // namespace
}  // namespace logging::detail
