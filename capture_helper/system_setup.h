#pragma once

// Process and thread tuning of the capture helper: DPI awareness, the main thread's priority, the
// process's GPU scheduling class and a multimedia class scheduler task, then the multithreaded COM
// apartment. The decisions (fallbacks, which failure fails the start, what is logged) live here; the
// Windows calls sit behind SystemCalls.

#include <cstdint>
#include <string>
#include <string_view>

namespace capture_helper {

using MmcssTask = std::uintptr_t;  // 0: none

class SystemCalls {
 public:
  enum class Lookup { module_missing, function_missing, found };
  struct DpiContextResult {
    Lookup lookup = Lookup::module_missing;
    bool succeeded = false;
  };
  struct GpuPriorityResult {
    Lookup lookup = Lookup::module_missing;
    std::int32_t status = 0;
  };
  // `error` is GetLastError right after a failing call, 0 after success.
  struct Outcome {
    bool succeeded = false;
    std::uint32_t error = 0;
  };
  struct TaskOutcome {
    MmcssTask task = 0;
    std::uint32_t error = 0;
  };

  virtual ~SystemCalls() = default;
  // SetProcessDpiAwarenessContext(PER_MONITOR_AWARE_V2), looked up in the loaded user32.dll.
  virtual DpiContextResult set_dpi_awareness_context_v2() = 0;
  // SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE); true for a non-negative HRESULT.
  virtual bool set_process_dpi_awareness_per_monitor() = 0;
  virtual Outcome set_thread_priority_highest() = 0;
  // D3DKMTSetProcessSchedulingPriorityClass(current process, REALTIME), looked up in the loaded gdi32.dll.
  virtual GpuPriorityResult set_gpu_scheduling_priority_realtime() = 0;
  virtual TaskOutcome av_set_mm_thread_characteristics(std::u16string_view task_name) = 0;
  virtual Outcome av_set_mm_thread_priority_high(MmcssTask task) = 0;
  virtual void av_revert_mm_thread_characteristics(MmcssTask task) = 0;
  // CoInitializeEx(COINIT_MULTITHREADED); the HRESULT.
  virtual std::int32_t co_initialize_multithreaded() = 0;

 protected:
  SystemCalls() = default;
  SystemCalls(const SystemCalls&) = default;
  SystemCalls& operator=(const SystemCalls&) = default;
};

class SystemSetup {
 public:
  explicit SystemSetup(SystemCalls& calls) : _calls(calls) {}
  ~SystemSetup();
  SystemSetup(const SystemSetup&) = delete;
  SystemSetup& operator=(const SystemSetup&) = delete;

  // Runs all four steps even when one fails, then enters the COM apartment (a failing HRESULT
  // throws HresultError; the apartment is never left). True when DPI awareness, thread priority
  // and the MMCSS task succeeded; a refused GPU priority class only warns.
  bool initialize();

  bool set_dpi_awareness();
  bool set_thread_priority();
  bool set_gpu_scheduling_priority();
  bool set_mmcss_characteristics();

  [[nodiscard]] bool dpi_awareness_set() const { return _dpi_awareness_set; }
  [[nodiscard]] bool thread_priority_set() const { return _thread_priority_set; }
  [[nodiscard]] bool gpu_priority_set() const { return _gpu_priority_set; }
  [[nodiscard]] bool mmcss_set() const { return _mmcss_set; }
  [[nodiscard]] MmcssTask mmcss_task() const { return _mmcss_task; }
  // The steps that fail the start and did not succeed, for the start-up failure line:
  // "DPI awareness, thread priority, MMCSS task"; empty when none.
  [[nodiscard]] std::string failed_steps() const;

 private:
  SystemCalls& _calls;
  MmcssTask _mmcss_task = 0;
  bool _dpi_awareness_set = false;
  bool _thread_priority_set = false;
  bool _mmcss_set = false;
  bool _gpu_priority_set = false;
};

}  // namespace capture_helper
