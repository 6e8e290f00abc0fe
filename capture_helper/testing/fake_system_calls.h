/*
 * Answers process-tuning calls from public fields that a test sets beforehand, so no real process
 * or thread setting changes. Each call except the task revert appends a short name to `calls`,
 * which therefore shows the order of the attempts, failed ones included. Reverted task handles go
 * to `reverted` instead. Nothing is locked, so calls from several threads need ordering by the
 * test.
 */
#pragma once

// Process-tuning calls whose results a test chooses, with a record of what was asked.

#include "capture_helper/system_setup.h"

#include <string>
#include <vector>

namespace capture_helper::testing {

class FakeSystemCalls final : public SystemCalls {
 public:
  DpiContextResult dpi_context{Lookup::found, true};
  bool process_dpi = true;
  Outcome thread_priority{true, 0};
  GpuPriorityResult gpu{Lookup::found, 0};
  // Task handle per task name; missing names fail with `mmcss_error`.
  std::vector<std::pair<std::u16string, MmcssTask>> tasks{{u"Pro Audio", 0x51}};
  std::uint32_t mmcss_error = 1552;
  Outcome mmcss_priority{true, 0};
  std::int32_t co_initialize = 0;

  std::vector<std::string> calls;
  std::vector<MmcssTask> reverted;

  DpiContextResult set_dpi_awareness_context_v2() override {
    calls.emplace_back("dpi_context");
    return dpi_context;
  }
  bool set_process_dpi_awareness_per_monitor() override {
    calls.emplace_back("process_dpi");
    return process_dpi;
  }
  Outcome set_thread_priority_highest() override {
    calls.emplace_back("thread_priority");
    return thread_priority;
  }
  GpuPriorityResult set_gpu_scheduling_priority_realtime() override {
    calls.emplace_back("gpu_priority");
    return gpu;
  }
  TaskOutcome av_set_mm_thread_characteristics(std::u16string_view task_name) override {
    // The name is recorded before the lookup, so a failed attempt shows too. With the default
    // table, asking for Games records mmcss:Games and returns task 0 with error 1552.
    calls.emplace_back(task_name == u"Pro Audio" ? "mmcss:Pro Audio"
                       : task_name == u"Games"   ? "mmcss:Games"
                                                 : "mmcss:?");
    // The match is exact, case included, and the first entry with the name wins.
    for (const auto& [name, task] : tasks) {
      if (name == task_name) {
        return {task, 0};
      }
    }
    return {0, mmcss_error};
  }
  Outcome av_set_mm_thread_priority_high(MmcssTask) override {
    calls.emplace_back("mmcss_priority");
    return mmcss_priority;
  }
  // This leaves no entry in `calls`, so a test can see which tasks were reverted but not when,
  // relative to the other calls.
  void av_revert_mm_thread_characteristics(MmcssTask task) override { reverted.push_back(task); }
  std::int32_t co_initialize_multithreaded() override {
    calls.emplace_back("co_initialize");
    return co_initialize;
  }
};

}  // namespace capture_helper::testing
