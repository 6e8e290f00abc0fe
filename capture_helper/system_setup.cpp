#include "capture_helper/system_setup.h"

#include "capture_helper/hresult_error.h"
#include "logging/logging.h"

#include <utility>

namespace capture_helper {

SystemSetup::~SystemSetup() {
  // Zero means no task was joined, so there is nothing to revert.
  if (_mmcss_task != 0) {
    _calls.av_revert_mm_thread_characteristics(_mmcss_task);
  }
}

bool SystemSetup::initialize() {
  // The results go into locals first: chaining the calls with && would skip the later steps after
  // one failure.
  const bool dpi = set_dpi_awareness();
  const bool thread = set_thread_priority();
  // The REALTIME GPU class may need administrator rights: without it the helper captures at the
  // normal class, after the step's warning.
  set_gpu_scheduling_priority();
  const bool mmcss = set_mmcss_characteristics();
  const std::int32_t hr = _calls.co_initialize_multithreaded();
  // Only negative values fail. S_FALSE (1), which reports that COM was already initialized on this
  // thread, passes.
  if (hr < 0) {
    throw HresultError(hr, "CoInitializeEx(COINIT_MULTITHREADED) failed");
  }
  return dpi && thread && mmcss;
}

std::string SystemSetup::failed_steps() const {
  std::string steps;
  for (const auto& [done, name] :
       {std::pair{_dpi_awareness_set, "DPI awareness"}, std::pair{_thread_priority_set, "thread priority"},
        std::pair{_mmcss_set, "MMCSS task"}}) {
    if (!done) {
      steps += (steps.empty() ? "" : ", ") + std::string(name);
    }
  }
  return steps;
}

bool SystemSetup::set_dpi_awareness() {
  const auto context = _calls.set_dpi_awareness_context_v2();
  bool done = context.lookup == SystemCalls::Lookup::found && context.succeeded;
  if (!done) {
    // The older call is tried whether the newer one was missing or was refused, and its success
    // counts the same.
    done = _calls.set_process_dpi_awareness_per_monitor();
  }
  if (!done) {
    BOOST_LOG(logging::warning_logger) << "Failed to set DPI awareness, display scaling issues may occur";
    return false;
  }
  _dpi_awareness_set = true;
  return true;
}

bool SystemSetup::set_thread_priority() {
  const auto outcome = _calls.set_thread_priority_highest();
  if (!outcome.succeeded) {
    BOOST_LOG(logging::error_logger) << "Failed to set thread priority: " << outcome.error;
    return false;
  }
  _thread_priority_set = true;
  return true;
}

bool SystemSetup::set_gpu_scheduling_priority() {
  const auto result = _calls.set_gpu_scheduling_priority_realtime();
  switch (result.lookup) {
    case SystemCalls::Lookup::module_missing:
      BOOST_LOG(logging::warning_logger) << "Failed to get gdi32.dll handle for GPU priority adjustment";
      return false;
    case SystemCalls::Lookup::function_missing:
      BOOST_LOG(logging::warning_logger)
          << "D3DKMTSetProcessSchedulingPriorityClass not available, GPU priority not set";
      return false;
    case SystemCalls::Lookup::found:
      break;
  }
  // A found function can still refuse: a negative status is a failure, while 0 and positive values
  // count as success.
  if (result.status < 0) {
    BOOST_LOG(logging::warning_logger) << "Failed to set GPU scheduling priority to REALTIME: " << result.status
                                       << " (may require administrator privileges for optimal performance)";
    return false;
  }
  _gpu_priority_set = true;
  BOOST_LOG(logging::info_logger) << "GPU scheduling priority set to REALTIME for optimal capture performance";
  return true;
}

bool SystemSetup::set_mmcss_characteristics() {
  auto joined = _calls.av_set_mm_thread_characteristics(u"Pro Audio");
  if (joined.task == 0) {
    // The second attempt replaces the whole result, so if both fail, the logged error is the one
    // for "Games".
    joined = _calls.av_set_mm_thread_characteristics(u"Games");
  }
  if (joined.task == 0) {
    BOOST_LOG(logging::error_logger) << "Failed to set MMCSS characteristics: " << joined.error;
    return false;
  }
  // A refused priority only warns: the thread is already in the task, so the step still succeeds
  // and the handle must be kept for reverting.
  if (const auto priority = _calls.av_set_mm_thread_priority_high(joined.task); !priority.succeeded) {
    BOOST_LOG(logging::warning_logger) << "Failed to set MMCSS thread priority: " << priority.error;
  }
  // On a repeated call the old task is dropped only after the new one is held. If Windows returned
  // the same handle, reverting it would end the task just joined.
  if (_mmcss_task != 0 && _mmcss_task != joined.task) {
    _calls.av_revert_mm_thread_characteristics(_mmcss_task);
  }
  _mmcss_task = joined.task;
  _mmcss_set = true;
  return true;
}

}  // namespace capture_helper
