/*
 * Checks how FrameCallFailures turns a failed frame call into a verdict: drop the frame, or end
 * the capture because the device is lost or the capture has failed. The verdict depends on the
 * code and on how many failures came in a row, which succeeded() sets back. LogCapture collects
 * the lines written meanwhile, so the tests can also check that a repeated failure is logged once.
 */
#include "capture_helper/frame_call_failures.h"

#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;

// The codes have their top bit set and do not fit a signed 32-bit literal, so they are written
// unsigned and cast.
constexpr auto kFail = static_cast<std::int32_t>(0x80004005u);
constexpr auto kOutOfMemory = static_cast<std::int32_t>(0x8007000Eu);

// Passed as a function in place of a system lookup, which gives the messages a fixed text to
// compare.
std::string system_text() { return "system text"; }

struct FirstFailureCase {
  const char* name;
  std::uint32_t hr;
  FrameCallVerdict verdict;
  std::string why;  // "" for a dropped frame
};

class capture_helper_frame_call_first_failure : public ::testing::TestWithParam<FirstFailureCase> {};

// A lost device and a closed object end the capture at once; the relay logs that end. Any other
// failure drops the frame with a line of its own.
TEST_P(capture_helper_frame_call_first_failure, decides_the_frame_or_the_capture) {
  LogCapture log;
  FrameCallFailures failures;
  const auto outcome = failures.failed("TryGetNextFrame", static_cast<std::int32_t>(GetParam().hr), system_text);
  EXPECT_EQ(outcome.verdict, GetParam().verdict);
  EXPECT_EQ(outcome.why, GetParam().why);
  const bool dropped = GetParam().verdict == FrameCallVerdict::drop_frame;
  // An ending verdict writes no line here and carries its text in why. A dropped frame does the
  // opposite, with an empty why and one line.
  EXPECT_EQ(log.lines().size(), dropped ? 1u : 0u) << log.text();
  if (dropped) {
    EXPECT_EQ(log.count("4|TryGetNextFrame failed: 0x80004005 - system text; frame dropped"), 1u) << log.text();
  }
}

// The device-lost rows give a why without the system text, while the closed row includes it.
INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_frame_call_first_failure,
    ::testing::Values(FirstFailureCase{"device_removed", 0x887A0005, FrameCallVerdict::device_lost,
                                       "TryGetNextFrame answered 0x887A0005"},
                      FirstFailureCase{"device_hung", 0x887A0006, FrameCallVerdict::device_lost,
                                       "TryGetNextFrame answered 0x887A0006"},
                      FirstFailureCase{"device_reset", 0x887A0007, FrameCallVerdict::device_lost,
                                       "TryGetNextFrame answered 0x887A0007"},
                      FirstFailureCase{"driver_internal_error", 0x887A0020, FrameCallVerdict::device_lost,
                                       "TryGetNextFrame answered 0x887A0020"},
                      FirstFailureCase{"closed", 0x80000013, FrameCallVerdict::capture_failed,
                                       "TryGetNextFrame answered 0x80000013 - system text (closed for good)"},
                      FirstFailureCase{"unspecified", 0x80004005, FrameCallVerdict::drop_frame, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(capture_helper_frame_call_failures, each_call_and_code_is_logged_once) {
  LogCapture log;
  FrameCallFailures failures;
  // Nine failures over three rounds leave three lines, one for each pair of call and code.
  // succeeded() ends the run but does not forget what was logged, or each round would log again.
  for (int round = 0; round < 3; ++round) {
    failures.failed("Surface", kFail, system_text);
    failures.failed("Surface", kOutOfMemory, system_text);
    failures.failed("ContentSize", kFail, system_text);
    failures.succeeded();
  }
  EXPECT_EQ(log.count("4|Surface failed: 0x80004005 - system text; frame dropped"), 1u) << log.text();
  EXPECT_EQ(log.count("4|Surface failed: 0x8007000E - system text; frame dropped"), 1u) << log.text();
  EXPECT_EQ(log.count("4|ContentSize failed: 0x80004005 - system text; frame dropped"), 1u) << log.text();
  EXPECT_EQ(log.lines().size(), 3u) << log.text();
}

TEST(capture_helper_frame_call_failures, failures_on_every_frame_end_the_capture_at_the_tenth_in_a_row) {
  LogCapture log;
  FrameCallFailures failures;
  // Runs for frames 1 to 9, one short of the limit, so the failure after the loop is the tenth.
  for (int frame = 1; frame < FrameCallFailures::kFailingFramesToEnd; ++frame) {
    EXPECT_EQ(failures.failed("TryGetNextFrame", kFail, system_text).verdict, FrameCallVerdict::drop_frame) << frame;
  }
  // Another call with another code still counts towards the same run, and the reason names this
  // last one.
  const auto last = failures.failed("Surface", kOutOfMemory, system_text);
  EXPECT_EQ(last.verdict, FrameCallVerdict::capture_failed);
  EXPECT_EQ(last.why, "frame calls failed on 10 frames in a row, the last: Surface answered 0x8007000E - system text");
  // The tenth failure is a new pair, yet it adds no line, because its text is returned in why.
  EXPECT_EQ(log.lines().size(), 1u) << "the first failure only: " << log.text();
}

TEST(capture_helper_frame_call_failures, a_frame_that_goes_through_ends_the_run_of_failures) {
  FrameCallFailures failures;
  // 45 failures in total, but never more than nine in a row, so the capture goes on.
  for (int round = 0; round < 5; ++round) {
    for (int frame = 1; frame < FrameCallFailures::kFailingFramesToEnd; ++frame) {
      ASSERT_EQ(failures.failed("TryGetNextFrame", kFail, system_text).verdict, FrameCallVerdict::drop_frame)
          << "round " << round << ", frame " << frame;
    }
    failures.succeeded();
  }
}

// Overlapping callbacks that meet the same failure log it once between them.
TEST(capture_helper_frame_call_failures, callbacks_failing_at_once_log_a_failure_once) {
  LogCapture log;
  FrameCallFailures failures;
  std::vector<std::thread> callbacks;
  // Each thread calls succeeded() before it fails again, so at most four failures can fall between
  // two successes and the run stays below ten. 200 failures must still give one line.
  for (int thread = 0; thread < 4; ++thread) {
    callbacks.emplace_back([&failures] {
      for (int frame = 0; frame < 50; ++frame) {
        failures.failed("ContentSize", kFail, system_text);
        failures.succeeded();
      }
    });
  }
  for (auto& callback : callbacks) {
    callback.join();
  }
  EXPECT_EQ(log.count("4|ContentSize failed: 0x80004005"), 1u) << log.text();
}

}  // namespace
}  // namespace capture_helper
