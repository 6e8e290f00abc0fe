/*
 * Declares the SystemCalls implementation that reaches Windows itself. It holds no state, so one
 * object can serve several SystemSetup objects, which keep a reference to it and must not outlive
 * it.
 */
#pragma once

// The real process-tuning calls behind SystemSetup.

#include "capture_helper/system_setup.h"

namespace capture_helper {

class WinSystemCalls final : public SystemCalls {
 public:
  DpiContextResult set_dpi_awareness_context_v2() override;
  bool set_process_dpi_awareness_per_monitor() override;
  Outcome set_thread_priority_highest() override;
  GpuPriorityResult set_gpu_scheduling_priority_realtime() override;
  TaskOutcome av_set_mm_thread_characteristics(std::u16string_view task_name) override;
  Outcome av_set_mm_thread_priority_high(MmcssTask task) override;
  void av_revert_mm_thread_characteristics(MmcssTask task) override;
  std::int32_t co_initialize_multithreaded() override;
};

}  // namespace capture_helper
