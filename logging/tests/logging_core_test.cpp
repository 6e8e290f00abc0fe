#include "logging/logging.h"

#include "logging/module_state.h"
#include "logging/tests/test_support.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <map>
#include <optional>
#include <thread>

namespace logging {
namespace {

using testing::byte_order_mark;
using testing::ConsoleCapture;
using testing::read_file;
using testing::split_lines;
using testing::TempFolder;
using testing::without_time_stamp;
using testing::write_file;
using win32::testing::wait_until;

// The digit in each text is the numeric level of its logger, so a minimum of 2 must leave exactly
// L2 to L5.
void log_at_every_level() {
  BOOST_LOG(verbose_logger) << "L0";
  BOOST_LOG(debug_logger) << "L1";
  BOOST_LOG(info_logger) << "L2";
  BOOST_LOG(warning_logger) << "L3";
  BOOST_LOG(error_logger) << "L4";
  BOOST_LOG(fatal_logger) << "L5";
}

// Keeps order and duplicates, so comparing the result with a fixed list also catches lines that
// are repeated or out of order.
std::vector<std::string> bodies(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(text)) {
    out.push_back(without_time_stamp(line));
  }
  return out;
}

// The lines of a log file after its byte order mark, which must be there.
std::vector<std::string> file_bodies(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  // An ASSERT macro returns without a value and can't be used in a function that returns one, so a
  // wrong mark is recorded and the reading goes on.
  EXPECT_EQ(text.substr(0, 3), byte_order_mark) << file;
  // substr(3) throws std::out_of_range on a text shorter than three bytes. Such a file gives no
  // lines, and the check above has already failed the test.
  return bodies(text.size() >= 3 ? text.substr(3) : std::string());
}

class LoggingCore : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so the session ends while the scratch folder
  // and the console capture still exist. It also covers a body that stopped early at a failed
  // ASSERT.
  void TearDown() override { deinit(); }

  // The configured name, not always the file that receives lines: in session mode they go to a
  // file under "logs", which current_log_path() gives.
  std::filesystem::path log_file() const { return folder / "app.log"; }

  TempFolder folder;
};

class LoggingCoreWithConsole : public LoggingCore {
 protected:
  // Constructed before the test body runs, so it is in place before init is called. It is
  // destroyed before the folder in the base class.
  ConsoleCapture console;
};

struct LevelCase {
  const char* name;
  int min_level;
  // Expected on the console and in the file alike, in the order of the statements.
  std::vector<std::string> lines;
  // GoogleTest finds this through argument-dependent lookup and shows the case name instead of the
  // raw bytes of the struct.
  friend void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }
};

// WithParamInterface adds only GetParam. TestWithParam would bring in a second ::testing::Test
// base beside the one from LoggingCore.
class LoggingLevelFilter : public LoggingCoreWithConsole, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LoggingLevelFilter, PassesOnlyLevelsAtOrAboveTheMinimum) {
  auto guard = init(GetParam().min_level, detail::path_to_utf8(log_file()));
  log_at_every_level();
  const auto session_file = current_log_path();
  // Ends the session and writes out what is still queued. Reading the outputs before this could
  // miss the last lines.
  guard.reset();
  EXPECT_EQ(bodies(console.text()), GetParam().lines);
  EXPECT_EQ(file_bodies(session_file), GetParam().lines);
}

// The levels run from 0 to 5; -3 and 9 lie outside that range and must act as "everything" and
// "nothing" instead of being rejected. The case names become part of the test names, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Levels, LoggingLevelFilter,
    ::testing::Values(
        LevelCase{"info", 2, {"Info: L2", "Warning: L3", "Error: L4", "Fatal: L5"}},
        LevelCase{"verbose", 0, {"Verbose: L0", "Debug: L1", "Info: L2", "Warning: L3", "Error: L4", "Fatal: L5"}},
        LevelCase{"negative_passes_all",
                  -3,
                  {"Verbose: L0", "Debug: L1", "Info: L2", "Warning: L3", "Error: L4", "Fatal: L5"}},
        LevelCase{"fatal", 5, {"Fatal: L5"}}, LevelCase{"above_fatal_passes_none", 9, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingCore, ConsoleReceivesEachLineBeforeTheFile) {
  // One entry for each line the console received: true if the file already held that line at that
  // moment.
  std::vector<bool> file_had_line_at_console_flush;
  std::filesystem::path session_file;
  std::size_t seen = 0;
  // Flushes without new text (the final flush of the sink) are not line writes.
  ConsoleCapture console([&](const std::string& text) {
    const auto lines = split_lines(text);
    // session_file stays empty until init has returned, so a flush during init is skipped as there
    // is no file to look into yet.
    if (lines.empty() || session_file.empty() || text.size() == seen) {
      return;
    }
    seen = text.size();
    file_had_line_at_console_flush.push_back(read_file(session_file).find(lines.back()) != std::string::npos);
  });
  auto guard = init(2, detail::path_to_utf8(log_file()));
  // Must be set before the first statement, or the callback would skip that line and the count
  // below would come out short.
  session_file = current_log_path();
  for (int i = 0; i < 5; ++i) {
    BOOST_LOG(warning_logger) << "line " << i;
  }
  guard.reset();
  // Checks two things at once: five entries mean that each line was flushed to the console by
  // itself, and five times false means that the file came second each time.
  EXPECT_EQ(file_had_line_at_console_flush, std::vector<bool>(5, false));
  EXPECT_EQ(file_bodies(session_file), bodies(console.text()));
  EXPECT_EQ(bodies(console.text()).size(), 5u);
}

TEST_F(LoggingCoreWithConsole, AddsOneLineFeedOnlyWhereMissing) {
  auto guard = init(2, detail::path_to_utf8(log_file()));
  // The line feed in the message already ends the line; a second one would show up as an empty
  // line.
  BOOST_LOG(info_logger) << "ends with a line feed\n";
  // An empty message still makes a line, which holds just the stamp and the level.
  BOOST_LOG(info_logger) << "";
  BOOST_LOG(error_logger) << "plain";
  const auto session_file = current_log_path();
  guard.reset();
  // Takes the raw text after the three-byte mark instead of file_bodies, because the stamps and
  // line feeds themselves are checked here.
  const std::string text = read_file(session_file).substr(3);
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(without_time_stamp(lines[0]), "Info: ends with a line feed");
  EXPECT_EQ(without_time_stamp(lines[1]), "Info: ");
  EXPECT_EQ(without_time_stamp(lines[2]), "Error: plain");
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // Lines end in a bare line feed on Windows too.
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Each line starts with a stamp of the exact shape "[YYYY-MM-DD HH:MM:SS.mmm]: ".
  for (const auto& line : lines) {
    // The bracket is at index 0, the date and time fill 1 to 19, the dot is at 20, the
    // milliseconds fill 21 to 23 and "]: " fills 24 to 26, which makes 27 characters. The
    // assertion comes first because the indexing below relies on that length.
    ASSERT_GE(line.size(), 27u);
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line.substr(24, 3), "]: ");
    EXPECT_EQ(line[20], '.');
  }
}

// std::nullopt means that the file doesn't exist, which is different from a file with empty text.
struct BackupCase {
  const char* name;
  std::optional<std::string> log_before;
  std::optional<std::string> backup_before;
  std::optional<std::string> backup_after;
  friend void PrintTo(const BackupCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingBackup : public LoggingCoreWithConsole, public ::testing::WithParamInterface<BackupCase> {};

TEST_P(LoggingBackup, MovesThePreviousLogToItsBackup) {
  const auto& c = GetParam();
  // The suffix is added to the whole file name, so the old extension stays: "app.log" becomes
  // "app.log.backup".
  const auto backup = folder / "app.log.backup";
  if (c.log_before) {
    write_file(log_file(), *c.log_before);
  }
  if (c.backup_before) {
    write_file(backup, *c.backup_before);
  }
  auto guard = init(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(info_logger) << "new run";
  guard.reset();
  // Session mode never writes the configured file itself.
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  if (c.backup_after) {
    EXPECT_EQ(read_file(backup), *c.backup_after);
  } else {
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

// Only one generation is kept: with "previous" in the log and "older" in the backup, "older" is
// lost. Without a log to move, an existing backup must be left alone.
INSTANTIATE_TEST_SUITE_P(Backups, LoggingBackup,
                         ::testing::Values(BackupCase{"no_log_no_backup", std::nullopt, std::nullopt, std::nullopt},
                                           BackupCase{"no_log_keeps_backup", std::nullopt, "older", "older"},
                                           BackupCase{"log_becomes_backup", "previous", std::nullopt, "previous"},
                                           BackupCase{"log_replaces_backup", "previous", "older", "previous"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingCoreWithConsole, ReportsAFailedBackupAndStillLogs) {
  write_file(log_file(), "previous");
  // A non-empty folder in the backup's place cannot be removed.
  std::filesystem::create_directories(folder / "app.log.backup" / "inner");
  auto guard = init(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(info_logger) << "still running";
  const auto session_file = current_log_path();
  guard.reset();
  const auto lines = split_lines(console.text());
  // The failure is reported as a plain line on the console, ahead of the one logged line. It
  // doesn't stop init from starting the session.
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("Failed to rotate log file: ", 0), 0u) << lines[0];
  EXPECT_EQ(without_time_stamp(lines[1]), "Info: still running");
  // The log that couldn't be moved keeps its text, since the session writes to a file of its own.
  EXPECT_EQ(read_file(log_file()), "previous");
  EXPECT_EQ(file_bodies(session_file), std::vector<std::string>{"Info: still running"});
}

TEST_F(LoggingCoreWithConsole, SecondInitFinishesTheFirstSession) {
  TempFolder second;
  auto first_guard = init(2, detail::path_to_utf8(log_file()));
  const auto first_file = current_log_path();
  // Enough lines that some are likely still queued when the second init runs, which must write
  // them to the first file before it switches.
  for (int i = 0; i < 200; ++i) {
    BOOST_LOG(info_logger) << "first " << i;
  }
  // The first guard is still held here, so it is init itself that has to finish the running
  // session.
  auto second_guard = init(2, detail::path_to_utf8(second / "app.log"));
  const auto second_file = current_log_path();
  BOOST_LOG(info_logger) << "second";
  second_guard.reset();

  // If both sessions shared one path, the checks below would read the same file twice.
  ASSERT_NE(first_file, second_file);
  const auto first_lines = file_bodies(first_file);
  ASSERT_EQ(first_lines.size(), 200u);
  EXPECT_EQ(first_lines.back(), "Info: first 199");
  EXPECT_EQ(file_bodies(second_file), std::vector<std::string>{"Info: second"});
  first_guard.reset();  // a stale guard only repeats a finished deinit
}

TEST_F(LoggingCoreWithConsole, SingleFileModeWritesTheFileItself) {
  auto guard = init_single_file(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(warning_logger) << "first";
  // Makes the line readable while the session is still open; the checks below need the running
  // session.
  log_flush();
  const std::string text = read_file(log_file());
  EXPECT_EQ(text.substr(0, 3), byte_order_mark);
  EXPECT_EQ(text.substr(3, 1), "[");
  EXPECT_EQ(file_bodies(log_file()), std::vector<std::string>{"Warning: first"});
  EXPECT_EQ(current_log_path(), log_file());
  // With no session folder in use, this falls back to the folder that holds the configured file,
  // while active_session_log_dir() has no value.
  EXPECT_EQ(session_log_dir(), folder.path());
  EXPECT_FALSE(active_session_log_dir().has_value());
  // Room for five is given, but this mode has one file to offer.
  EXPECT_EQ(list_recent_log_files(5), std::vector<std::filesystem::path>{log_file()});
}

TEST_F(LoggingCoreWithConsole, SingleFileModeKeepsThePreviousLogWhenNoBackupCouldBeMade) {
  // Starts with a mark, as a file left by an earlier run would.
  write_file(log_file(), byte_order_mark + "previous run\n");
  std::filesystem::create_directories(folder / "app.log.backup" / "inner");
  auto guard = init_single_file(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(info_logger) << "this run";
  guard.reset();
  // The new line has to follow the old text, since truncating would destroy the only copy.
  // file_bodies strips one mark at the start, so a second mark in the middle would make the
  // comparison fail.
  EXPECT_EQ(file_bodies(log_file()), (std::vector<std::string>{"previous run", "Info: this run"}));
  EXPECT_EQ(split_lines(console.text()).at(0).rfind("Failed to rotate log file: ", 0), 0u);
}

TEST_F(LoggingCoreWithConsole, SessionModeReportsItsFolder) {
  // Passes the path itself, where the other tests pass UTF-8 text.
  auto guard = init(2, log_file());
  EXPECT_EQ(active_session_log_dir(), std::optional<std::filesystem::path>(folder / "logs"));
  EXPECT_EQ(session_log_dir(), folder / "logs");
  EXPECT_EQ(current_log_path().parent_path(), folder / "logs");
  const auto name = detail::path_to_utf8(current_log_path().filename());
  EXPECT_EQ(name.rfind("app-", 0), 0u) << name;
  // The sample name is used only for its length of 27 characters; the digits of the real name
  // depend on the start time.
  EXPECT_EQ(name.size(), std::string("app-20260220-140307-045.log").size()) << name;
}

TEST_F(LoggingCoreWithConsole, NonAsciiNamesReachTheFileSystem) {
  // The u8 literals keep the names in UTF-8 whatever narrow encoding the system uses.
  const auto dir = folder.path() / std::filesystem::path(u8"caf\u00e9");
  std::filesystem::create_directories(dir);
  const std::string configured = detail::path_to_utf8(dir / std::filesystem::path(u8"j\u00f3urnal.log"));
  write_file(detail::utf8_to_path(configured), "old");
  auto guard = init(2, configured);
  BOOST_LOG(info_logger) << "written";
  const auto session_file = current_log_path();
  guard.reset();
  EXPECT_EQ(session_file.parent_path(), dir / "logs");
  // C3 B3 is the UTF-8 form of U+00F3. The escape ends before the "u" because that isn't a
  // hexadecimal digit.
  EXPECT_EQ(detail::path_to_utf8(session_file.filename()).rfind("j\xC3\xB3urnal-", 0), 0u);
  EXPECT_EQ(file_bodies(session_file), std::vector<std::string>{"Info: written"});
  EXPECT_EQ(read_file(dir / std::filesystem::path(u8"j\u00f3urnal.log.backup")), "old");
}

struct AppendCase {
  const char* name;
  std::optional<std::string> before;
  // The exact bytes that must stand before the newly logged line.
  std::string expected_prefix;
  friend void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingAppendMode : public LoggingCoreWithConsole, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(LoggingAppendMode, MarksOnlyANewOrEmptyFile) {
  if (GetParam().before) {
    write_file(log_file(), *GetParam().before);
  }
  auto guard = init_without_rotation(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(info_logger) << "appended";
  guard.reset();
  const std::string text = read_file(log_file());
  const auto& prefix = GetParam().expected_prefix;
  // Keeps substr(prefix.size()) below from throwing when the file is shorter than expected.
  ASSERT_GE(text.size(), prefix.size());
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  // The rest of the file must be one line and its line feed, so a mark written in the middle would
  // be noticed.
  EXPECT_EQ(without_time_stamp(text.substr(prefix.size())), "Info: appended\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "app.log.backup"));
}

// A mark belongs only at the very start of a file. "old line\n" has none and must not get one,
// while an existing file of zero bytes is treated like a new one.
INSTANTIATE_TEST_SUITE_P(Files, LoggingAppendMode,
                         ::testing::Values(AppendCase{"new_file", std::nullopt, byte_order_mark},
                                           AppendCase{"empty_file", "", byte_order_mark},
                                           AppendCase{"file_with_lines", "old line\n", "old line\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingCoreWithConsole, NullFileNameIsRejectedBeforeAnythingHappens) {
  const char* none = nullptr;
  auto guard = init(2, detail::path_to_utf8(log_file()));
  const auto session_file = current_log_path();
  // The cast discards the guard that init returns. If the call wrongly succeeded, that guard would
  // be destroyed at once.
  EXPECT_THROW((void)init(2, none), std::logic_error);
  EXPECT_THROW((void)init_single_file(2, none), std::logic_error);
  EXPECT_THROW((void)init_without_rotation(2, none), std::logic_error);
  // The running session was not ended by the rejected calls.
  BOOST_LOG(info_logger) << "still here";
  guard.reset();
  // The path of the last session can still be read after it has ended.
  EXPECT_EQ(current_log_path(), session_file);
  EXPECT_EQ(file_bodies(session_file), std::vector<std::string>{"Info: still here"});
}

TEST_F(LoggingCoreWithConsole, SetMinLevelReplacesTheFilter) {
  auto guard = init(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(debug_logger) << "hidden";
  // The new minimum takes the place of the old one. If both applied, level 1 would still be
  // stopped by the 2 given to init.
  set_min_level(1);
  BOOST_LOG(debug_logger) << "shown";
  // "shown" may still be queued at this point and must be written all the same, just as "hidden"
  // must not appear after the minimum was lowered. The level therefore has to be judged when the
  // statement runs, not when the line is written.
  set_min_level(9);
  BOOST_LOG(fatal_logger) << "blocked";
  guard.reset();
  EXPECT_EQ(bodies(console.text()), std::vector<std::string>{"Debug: shown"});
}

TEST_F(LoggingCoreWithConsole, NothingIsWrittenOnceLoggingHasEnded) {
  auto guard = init(2, detail::path_to_utf8(log_file()));
  BOOST_LOG(info_logger) << "during";
  const auto session_file = current_log_path();
  guard.reset();
  BOOST_LOG(info_logger) << "after";
  // With no session running this has nothing to write, and it must return instead of waiting.
  log_flush();
  EXPECT_EQ(file_bodies(session_file), std::vector<std::string>{"Info: during"});
  EXPECT_EQ(bodies(console.text()), std::vector<std::string>{"Info: during"});
}

TEST_F(LoggingCoreWithConsole, LogFlushWritesEverythingQueuedSoFar) {
  auto guard = init(2, detail::path_to_utf8(log_file()));
  for (int i = 0; i < 1000; ++i) {
    BOOST_LOG(info_logger) << "queued " << i;
  }
  log_flush();
  // Read while the session is still open, so it is log_flush and not the shutdown that brought the
  // lines here.
  const auto lines = file_bodies(current_log_path());
  ASSERT_EQ(lines.size(), 1000u);
  EXPECT_EQ(lines.back(), "Info: queued 999");
}

TEST_F(LoggingCoreWithConsole, ShutdownLosesNoLineOfAnyThread) {
  constexpr int thread_count = 4;
  constexpr int lines_per_thread = 5000;
  auto guard = init(2, detail::path_to_utf8(log_file()));
  const auto session_file = current_log_path();
  {
    // The jthread destructors join at the end of this block, so every statement has ended before
    // the guard is reset.
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < lines_per_thread; ++i) {
          BOOST_LOG(info_logger) << "t" << t << " n" << i;
        }
      });
    }
  }
  guard.reset();

  for (const auto& [source, lines] : std::map<std::string, std::vector<std::string>>{
           {"file", file_bodies(session_file)}, {"console", bodies(console.text())}}) {
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(thread_count * lines_per_thread)) << source;
    // Holds the next number expected from each thread. After "t2 n0" the entry for thread 2 is 1,
    // so "t2 n2" coming next would fail. Lines of different threads may mix freely.
    std::vector<int> next(thread_count, 0);
    for (const auto& line : lines) {
      int t = -1;
      int n = -1;
      // sscanf returns 2 only if both numbers were read, so a torn or merged line stops the test
      // before t is used as an index.
      ASSERT_EQ(std::sscanf(line.c_str(), "Info: t%d n%d", &t, &n), 2) << source << ": " << line;
      ASSERT_TRUE(t >= 0 && t < thread_count) << line;
      ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << source << ": out of order or missing before " << line;
      ++next[static_cast<std::size_t>(t)];
    }
  }
}

// Boost.Log writes every record to the console itself while the core has no sink. For as long as
// it lives, this keeps a sink that takes no record beside the module's, so the core never falls
// back on that.
class NoConsoleFallback {
 public:
  NoConsoleFallback() { boost::log::core::get()->add_sink(sink_); }
  ~NoConsoleFallback() { boost::log::core::get()->remove_sink(sink_); }
  NoConsoleFallback(const NoConsoleFallback&) = delete;
  NoConsoleFallback& operator=(const NoConsoleFallback&) = delete;

 private:
  class Discarding final : public boost::log::sinks::sink {
   public:
    Discarding() : sink(false) {}
    bool will_consume(const boost::log::attribute_value_set&) override { return false; }
    void consume(const boost::log::record_view&) override {}
    void flush() override {}
  };
  boost::shared_ptr<Discarding> sink_ = boost::make_shared<Discarding>();
};

// Statements keep running on other threads while deinit runs. Each thread's lines in the file must
// be an unbroken run from its first line, holding at least every line whose statement had ended
// before deinit began, and at most one more than had ended when it returned.
TEST_F(LoggingCore, DeinitWhileOtherThreadsLogKeepsEveryLineQueuedBeforeIt) {
  constexpr int thread_count = 4;
  // Lines a thread logs before deinit begins, at most: deinit writes every line queued by then,
  // and on a loaded machine the threads could otherwise queue millions before the test thread
  // gets to start it. Then as many again as the thread can while deinit runs: that covers the
  // moment the sink is taken away, and threads that logged on to the end would leave the lines
  // deinit still writes only a small share of the processors.
  constexpr int lines_before_deinit = 5000;
  constexpr int lines_during_deinit = 20000;
  // A console that takes 20 us a line keeps the sink behind the statements, so lines are still
  // queued when deinit begins.
  ConsoleCapture slow_console([](const std::string&) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  // Once deinit has taken the module's sink away, the statements still running go nowhere: on
  // Boost.Log's own console sink they would compete with the lines deinit is writing.
  const NoConsoleFallback no_console_fallback;
  auto guard = init(2, detail::path_to_utf8(log_file()));
  const auto session_file = current_log_path();
  std::atomic<bool> deinit_begun{false};
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> ended(thread_count);
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < lines_before_deinit + lines_during_deinit && !stop.load(); ++i) {
        while (i == lines_before_deinit && !deinit_begun.load() && !stop.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        BOOST_LOG(info_logger) << "t" << t << " n" << i;
        ended[static_cast<std::size_t>(t)].store(i + 1);
      }
    });
  }
  // Every thread has logged before deinit begins, however late the machine lets it start.
  const bool all_logged = wait_until([&] {
    return std::all_of(ended.begin(), ended.end(), [](const std::atomic<int>& count) { return count.load() > 0; });
  });
  std::vector<int> before(thread_count);
  for (int t = 0; t < thread_count; ++t) {
    before[static_cast<std::size_t>(t)] = ended[static_cast<std::size_t>(t)].load();
  }
  deinit_begun = true;
  deinit();
  std::vector<int> after(thread_count);
  for (int t = 0; t < thread_count; ++t) {
    after[static_cast<std::size_t>(t)] = ended[static_cast<std::size_t>(t)].load();
  }
  stop = true;
  threads.clear();
  guard.reset();
  ASSERT_TRUE(all_logged) << "a logging thread had not logged within the deadline";

  std::vector<int> next(thread_count, 0);
  for (const auto& line : file_bodies(session_file)) {
    int t = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "Info: t%d n%d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < thread_count) << line;
    ASSERT_EQ(n, next[static_cast<std::size_t>(t)]) << "out of order or missing before " << line;
    ++next[static_cast<std::size_t>(t)];
  }
  for (int t = 0; t < thread_count; ++t) {
    const auto k = static_cast<std::size_t>(t);
    EXPECT_GT(before[k], 0) << "thread " << t;
    EXPECT_GE(next[k], before[k]) << "thread " << t << ": lines queued before deinit are missing";
    EXPECT_LE(next[k], after[k] + 1) << "thread " << t << ": lines written after deinit returned";
  }
}

// The feeding thread sleeps whenever it has caught up; whatever wakes it, a statement that comes
// later must still reach the file.
TEST_F(LoggingCoreWithConsole, LinesAfterIdlePeriodsAreWritten) {
  auto guard = init(2, detail::path_to_utf8(log_file()));
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Nothing is queued here, so this wakes the feeding thread without giving it work. The second
    // sleep then lets it go idle again before the next statement.
    log_flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    BOOST_LOG(info_logger) << "round " << round;
    expected.push_back("Info: round " + std::to_string(round));
    log_flush();
    EXPECT_EQ(file_bodies(current_log_path()), expected);
  }
}

TEST_F(LoggingCoreWithConsole, LeavesTheCoreFilterToTheProgram) {
  // Set before init, so the test shows that init doesn't replace it. The minimum of 0 lets every
  // level through, which leaves this filter as the only reason for the warning, level 3, to be
  // dropped.
  boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 4);
  auto guard = init(0, detail::path_to_utf8(log_file()));
  BOOST_LOG(warning_logger) << "core drops this";
  BOOST_LOG(error_logger) << "both pass this";
  guard.reset();
  // The core is one object for the whole process, so the filter would otherwise go on dropping
  // lines in later tests.
  boost::log::core::get()->reset_filter();
  EXPECT_EQ(bodies(console.text()), std::vector<std::string>{"Error: both pass this"});
}

TEST(LoggingHelpers, BracketsNarrowAndWideText) {
  EXPECT_EQ(bracketed(std::string("abc")), "[abc]");
  EXPECT_EQ(bracketed(std::wstring(L"abc")), L"[abc]");
  EXPECT_EQ(bracketed(std::string()), "[]");
}

TEST(LoggingHelpers, UsageHasSixteenLinesNamingTheProgram) {
  ConsoleCapture console;
  print_usage("tolvane");
  const auto lines = split_lines(console.text());
  ASSERT_EQ(lines.size(), 16u);
  // Only the first line is compared word for word; for the rest the count is enough.
  EXPECT_EQ(lines[0], "Usage: tolvane [options] [/path/to/configuration_file] [--cmd]");
}

}  // namespace
}  // namespace logging
