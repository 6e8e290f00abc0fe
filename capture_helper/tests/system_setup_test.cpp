/*
 * SystemSetup is run against a fake that records each system call and returns scripted results, so
 * every failure can be produced without touching the real process. A test arranges the fake's
 * fields, runs initialize() or a single step, then compares the recorded calls, the getters and
 * the captured log. The setup works on the fake by reference, which lets a test change a result
 * between two calls on the same setup.
 */
#include "capture_helper/system_setup.h"

#include "capture_helper/hresult_error.h"
#include "capture_helper/testing/fake_system_calls.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

#include <functional>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;
using testing::FakeSystemCalls;
using Lookup = SystemCalls::Lookup;

// One row breaks one step through arrange and states what must follow: the log line, the four
// getters and the result of initialize().
struct StepFailure {
  const char* name;
  std::function<void(FakeSystemCalls&)> arrange;
  std::string line;  // "<severity>|<text>" of the failing step
  // Expected getter values in the order the steps run; the broken step is the one that is false.
  bool dpi, thread, gpu, mmcss;
  // Only a refused GPU priority class leaves the helper able to run.
  bool starts;
};

class capture_helper_system_setup_failure : public ::testing::TestWithParam<StepFailure> {};

TEST_P(capture_helper_system_setup_failure, one_failed_step_is_logged_after_all_steps_ran) {
  const auto& row = GetParam();
  FakeSystemCalls calls;
  row.arrange(calls);
  LogCapture log;
  SystemSetup setup(calls);

  EXPECT_EQ(setup.initialize(), row.starts);
  EXPECT_EQ(log.count(row.line), 1u) << log.text();
  EXPECT_EQ(setup.dpi_awareness_set(), row.dpi);
  EXPECT_EQ(setup.thread_priority_set(), row.thread);
  EXPECT_EQ(setup.gpu_priority_set(), row.gpu);
  EXPECT_EQ(setup.mmcss_set(), row.mmcss);
  // Entering the apartment comes last even after a failure. Together with the two searches below,
  // this shows that a failed step does not cut the later ones short.
  EXPECT_EQ(calls.calls.back(), "co_initialize");
  EXPECT_NE(std::find(calls.calls.begin(), calls.calls.end(), "gpu_priority"), calls.calls.end());
  EXPECT_NE(std::find(calls.calls.begin(), calls.calls.end(), "mmcss:Pro Audio"), calls.calls.end());
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_system_setup_failure,
    ::testing::Values(
        StepFailure{"dpi_both_ways",
                    [](auto& c) {
                      // Both calls have to fail here, since a missing context function alone is
                      // made good by process_dpi.
                      c.dpi_context = {Lookup::function_missing, false};
                      c.process_dpi = false;
                    },
                    "3|Failed to set DPI awareness, display scaling issues may occur", false, true, true, true, false},
        StepFailure{"thread_priority",
                    [](auto& c) {
                      // The second value is the error code, which has to turn up at the end of the
                      // logged line.
                      c.thread_priority = {false, 5};
                    },
                    "4|Failed to set thread priority: 5", true, false, true, true, false},
        StepFailure{"gdi32_not_loaded",
                    [](auto& c) {
                      // A missing module and a missing function are told apart only by the log
                      // line; both are warnings and initialize() still returns true.
                      c.gpu = {Lookup::module_missing, 0};
                    },
                    "3|Failed to get gdi32.dll handle for GPU priority adjustment", true, true, false, true, true},
        StepFailure{"gpu_entry_point_missing",
                    [](auto& c) {
                      c.gpu = {Lookup::function_missing, 0};
                    },
                    "3|D3DKMTSetProcessSchedulingPriorityClass not available, GPU priority not set", true, true, false,
                    true, true},
        StepFailure{
            "gpu_status_negative",
            [](auto& c) {
              // Here the function is found and called, but a negative status counts as failure. It
              // is logged as a signed decimal number.
              c.gpu = {Lookup::found, -1073741790};
            },
            "3|Failed to set GPU scheduling priority to REALTIME: -1073741790 (may require administrator privileges "
            "for optimal performance)",
            true, true, false, true, true},
        StepFailure{"no_mmcss_task", [](auto& c) { c.tasks.clear(); }, "4|Failed to set MMCSS characteristics: 1552",
                    true, true, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(capture_helper_system_setup, all_steps_succeed_in_order_then_the_apartment_is_entered) {
  FakeSystemCalls calls;
  LogCapture log;
  SystemSetup setup(calls);
  EXPECT_TRUE(setup.initialize());
  // The whole list is compared, so an extra call fails too: with "Pro Audio" accepted, no second
  // task name may be tried.
  EXPECT_EQ(calls.calls, (std::vector<std::string>{"dpi_context", "thread_priority", "gpu_priority", "mmcss:Pro Audio",
                                                   "mmcss_priority", "co_initialize"}));
  EXPECT_EQ(setup.mmcss_task(), 0x51u);
  EXPECT_EQ(log.count("2|GPU scheduling priority set to REALTIME for optimal capture performance"), 1u);
}

TEST(capture_helper_system_setup, dpi_falls_back_when_the_context_call_is_missing_or_refused) {
  // Whether the module is missing, the function is missing or the call is refused, the same single
  // fallback must follow.
  for (const auto& context : {SystemCalls::DpiContextResult{Lookup::module_missing, false},
                              SystemCalls::DpiContextResult{Lookup::function_missing, false},
                              SystemCalls::DpiContextResult{Lookup::found, false}}) {
    FakeSystemCalls calls;
    calls.dpi_context = context;
    SystemSetup setup(calls);
    EXPECT_TRUE(setup.set_dpi_awareness());
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"dpi_context", "process_dpi"}));
  }
}

TEST(capture_helper_system_setup, mmcss_falls_back_to_games_and_a_priority_failure_only_warns) {
  FakeSystemCalls calls;
  // With only "Games" known, the request for "Pro Audio" fails and the second name supplies the
  // handle 0x77.
  calls.tasks = {{u"Games", 0x77}};
  calls.mmcss_priority = {false, 6};
  LogCapture log;
  SystemSetup setup(calls);
  EXPECT_TRUE(setup.set_mmcss_characteristics());
  EXPECT_EQ(setup.mmcss_task(), 0x77u);
  // The task is held although its priority was refused, so the step still counts as done.
  EXPECT_TRUE(setup.mmcss_set());
  EXPECT_EQ(log.count("3|Failed to set MMCSS thread priority: 6"), 1u);
}

TEST(capture_helper_system_setup, a_new_task_reverts_the_one_held_and_the_last_is_reverted_at_the_end) {
  FakeSystemCalls calls;
  {
    SystemSetup setup(calls);
    ASSERT_TRUE(setup.set_mmcss_characteristics());
    // A different handle for the second registration makes it visible which task is reverted:
    // first 0x51, then 0x52.
    calls.tasks = {{u"Pro Audio", 0x52}};
    ASSERT_TRUE(setup.set_mmcss_characteristics());
    EXPECT_EQ(calls.reverted, std::vector<MmcssTask>{0x51});
  }
  // The inner scope has ended, so the destructor has given back the task that was still held.
  EXPECT_EQ(calls.reverted, (std::vector<MmcssTask>{0x51, 0x52}));
}

TEST(capture_helper_system_setup, nothing_is_reverted_without_a_task) {
  FakeSystemCalls calls;
  calls.tasks.clear();
  {
    // Scoped so that the destructor has run before the list of reverted tasks is checked.
    SystemSetup setup(calls);
    EXPECT_FALSE(setup.set_mmcss_characteristics());
  }
  EXPECT_TRUE(calls.reverted.empty());
}

TEST(capture_helper_system_setup, a_failing_apartment_is_raised) {
  FakeSystemCalls calls;
  // Failing HRESULTs have the top bit set, so the value is negative once cast to a signed 32-bit
  // integer.
  calls.co_initialize = static_cast<std::int32_t>(0x80010106u);  // RPC_E_CHANGED_MODE
  SystemSetup setup(calls);
  try {
    setup.initialize();
    // Without this line the test would pass if initialize() returned normally.
    FAIL() << "no error raised";
  } catch (const HresultError& error) {
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(0x80010106u));
  }
  // S_FALSE (already in the apartment) is success.
  calls.co_initialize = 1;
  // The same object is initialised again after the throw, so a failed attempt must not block a
  // later one.
  EXPECT_TRUE(setup.initialize());
}

}  // namespace
}  // namespace capture_helper
