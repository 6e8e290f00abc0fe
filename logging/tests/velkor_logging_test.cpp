/*
 * Checks the bridge between the library's logger and this module's loggers in both directions:
 * levels set here must reach the library, and messages written there must reach the session file
 * and the console. The library logger is one shared object, so the tests set or restore its level
 * and callback to keep one case from leaking into the next. The bridge tests write through the
 * library, end the session by dropping the guard, and only then read the file back. Time stamps
 * are cut off so that whole lines can be compared.
 */
#include "logging/velkor_logging.h"

#include "display_settings/types/logger.h"
#include "logging/logging.h"
#include "logging/module_state.h"
#include "logging/tests/test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace logging {
namespace {

using testing::byte_order_mark;
using testing::ConsoleCapture;
using testing::read_file;
using testing::split_lines;
using testing::TempFolder;
using testing::without_time_stamp;
using Level = velkor::Logger::LogLevel;

// The library offers no getter: its threshold is the lowest level it lets through.
int library_threshold() {
  // Probing upwards from 0 makes the first enabled level the threshold. With a threshold of 3,
  // levels 0 to 2 are refused and 3 is returned.
  for (int level = 0; level <= 5; ++level) {
    if (velkor::Logger::get().isLogLevelEnabled(static_cast<Level>(level))) {
      return level;
    }
  }
  // One past the highest level, meaning that no level is enabled; no clamped setting should give
  // this.
  return 6;
}

struct ClampCase {
  const char* name;
  int requested;
  int threshold;
  friend void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.name; }
};

class LoggingVelkorClamp : public ::testing::TestWithParam<ClampCase> {};

TEST_P(LoggingVelkorClamp, SetsTheLibraryLevelWithinItsRange) {
  // Starting each row from Info stops it from passing on a level that an earlier row left behind.
  velkor::Logger::get().setLogLevel(Level::Info);
  setup_velkor_logging(GetParam().requested);
  EXPECT_EQ(library_threshold(), GetParam().threshold);
}

// The two int extremes show that clamping happens before the cast to the level type: INT_MIN ends
// at 0 and INT_MAX at 5, as do the nearer values -3 and 9.
INSTANTIATE_TEST_SUITE_P(Levels, LoggingVelkorClamp,
                         ::testing::Values(ClampCase{"lowest_int", INT_MIN, 0}, ClampCase{"minus_three", -3, 0},
                                           ClampCase{"verbose", 0, 0}, ClampCase{"warning", 3, 3},
                                           ClampCase{"fatal", 5, 5}, ClampCase{"nine", 9, 5},
                                           ClampCase{"highest_int", INT_MAX, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

class LoggingVelkorBridge : public ::testing::Test {
 protected:
  // Runs before the fixture's members are destroyed, so the module is shut down while the console
  // capture and the folder still exist. The empty callback then detaches the library from the
  // module.
  void TearDown() override {
    deinit();
    velkor::Logger::get().setCustomCallback({});
    velkor::Logger::get().setLogLevel(Level::Info);
  }

  std::string log_file() const { return detail::path_to_utf8(folder / "helper.log"); }

  // Takes ownership of the guard so that the session ends here. The path is fetched first, while
  // the session is still open, and the file is read only after the guard is gone.
  std::vector<std::string> logged_after_shutdown(std::unique_ptr<deinit_guard> guard) {
    const auto session_file = current_log_path();
    guard.reset();
    const std::string text = read_file(session_file);
    EXPECT_EQ(text.substr(0, 3), byte_order_mark);
    std::vector<std::string> out;
    for (const auto& line : split_lines(text.substr(3))) {
      out.push_back(without_time_stamp(line));
    }
    // Compares line counts only; the text of the console lines is not checked.
    EXPECT_EQ(split_lines(console.text()).size(), out.size()) << "console and file differ";
    return out;
  }

  // Members are destroyed in reverse order: std::cout gets its own buffer back first, then the
  // folder is removed.
  TempFolder folder;
  ConsoleCapture console;
};

TEST_F(LoggingVelkorBridge, LibraryMessagesArriveUnchangedAtTheirOwnLevel) {
  auto guard = init(0, log_file());
  velkor::LogWriter(Level::Verbose) << "v " << 1;
  velkor::LogWriter(Level::Debug) << "d";
  velkor::LogWriter(Level::Info) << "i";
  velkor::LogWriter(Level::Warning) << "w";
  velkor::LogWriter(Level::Error) << "Failed to apply: " << 87;
  velkor::LogWriter(Level::Fatal) << "f";
  // Neither 6 nor -1 matches a case in the bridge's switch, so neither may add a line to the
  // expected list.
  velkor::Logger::get().write(static_cast<Level>(6), "out of range");
  velkor::Logger::get().write(static_cast<Level>(-1), "below range");
  const std::vector<std::string> expected{
      "Verbose: v 1", "Debug: d", "Info: i", "Warning: w", "Error: Failed to apply: 87", "Fatal: f"};
  EXPECT_EQ(logged_after_shutdown(std::move(guard)), expected);
}

TEST_F(LoggingVelkorBridge, InitAndSetMinLevelMoveTheLibraryLevel) {
  // 9 is clamped to 5, so the library lets only Fatal through and the Error message below is lost.
  // Of the three messages in this test, only the one written at threshold 0 arrives.
  auto guard = init(9, log_file());
  EXPECT_EQ(library_threshold(), 5);
  velkor::LogWriter(Level::Error) << "dropped by the library";
  set_min_level(-3);
  EXPECT_EQ(library_threshold(), 0);
  velkor::LogWriter(Level::Verbose) << "now passes";
  set_min_level(3);
  EXPECT_EQ(library_threshold(), 3);
  velkor::LogWriter(Level::Info) << "dropped again";
  EXPECT_EQ(logged_after_shutdown(std::move(guard)), std::vector<std::string>{"Verbose: now passes"});
}

TEST_F(LoggingVelkorBridge, CallbackStaysAfterShutdownAndGoesNowhere) {
  auto guard = init(2, log_file());
  const auto session_file = current_log_path();
  guard.reset();
  velkor::LogWriter(Level::Error) << "after shutdown";
  log_flush();
  // The file holds nothing but its opening mark, so the message written after shutdown did not
  // reopen or extend it.
  EXPECT_EQ(read_file(session_file), byte_order_mark);
  // Still the module's callback: the library's own console line would have appeared here.
  EXPECT_EQ(console.text(), "");
}

}  // namespace
}  // namespace logging
