/*
 * Forwards each tuning step to one Windows call and turns its answer into a plain value, leaving
 * fallbacks, logging and error policy to the caller. Functions that may be absent are looked up by
 * name in modules already loaded, and the result tells a missing module from a missing function.
 * The thread calls act on the calling thread, so they belong on the thread being tuned. A task
 * handle travels as an integer, with 0 for none, from joining through raising its priority to
 * reverting.
 */
#include "capture_helper/system_calls_win.h"

#include <windows.h>
#include <avrt.h>
#include <objbase.h>
#include <shellscalingapi.h>

#include <string>

namespace capture_helper {
namespace {

// Not in the toolchain's headers; documented values.
constexpr int kSchedulingPriorityClassRealtime = 5;
using SetProcessDpiAwarenessContextFn = BOOL(WINAPI*)(HANDLE);
using SetProcessSchedulingPriorityClassFn = LONG(WINAPI*)(HANDLE, int);

template <typename Function>
Function lookup(HMODULE module, const char* name) {
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // types. A name that is not exported stays null, which callers test before calling.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

SystemCalls::DpiContextResult WinSystemCalls::set_dpi_awareness_context_v2() {
  HMODULE user32 = GetModuleHandleA("user32.dll");
  if (user32 == nullptr) {
    return {Lookup::module_missing, false};
  }
  auto set_context = lookup<SetProcessDpiAwarenessContextFn>(user32, "SetProcessDpiAwarenessContext");
  if (set_context == nullptr) {
    return {Lookup::function_missing, false};
  }
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  return {Lookup::found, set_context(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))) != FALSE};
}

bool WinSystemCalls::set_process_dpi_awareness_per_monitor() {
  return SUCCEEDED(SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE));
}

SystemCalls::Outcome WinSystemCalls::set_thread_priority_highest() {
  if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) {
    // The error is read before any other Windows call can overwrite the thread's last-error value.
    return {false, GetLastError()};
  }
  return {true, 0};
}

SystemCalls::GpuPriorityResult WinSystemCalls::set_gpu_scheduling_priority_realtime() {
  // Only when already loaded: the helper does not pull gdi32 in for this.
  HMODULE gdi32 = GetModuleHandleA("gdi32.dll");
  if (gdi32 == nullptr) {
    return {Lookup::module_missing, 0};
  }
  auto set_class = lookup<SetProcessSchedulingPriorityClassFn>(gdi32, "D3DKMTSetProcessSchedulingPriorityClass");
  if (set_class == nullptr) {
    return {Lookup::function_missing, 0};
  }
  // The NTSTATUS passes through unchanged: negative means failure, so the caller must look at the
  // status even when the lookup says found.
  return {Lookup::found, static_cast<std::int32_t>(set_class(GetCurrentProcess(), kSchedulingPriorityClassRealtime))};
}

SystemCalls::TaskOutcome WinSystemCalls::av_set_mm_thread_characteristics(std::u16string_view task_name) {
  // wchar_t is 16 bits on Windows, so the UTF-16 units copy one to one. The copy also supplies the
  // terminating null that a string_view does not promise.
  const std::wstring name(task_name.begin(), task_name.end());
  // Zero asks for a new task; the index Windows writes back is dropped, so each call starts
  // afresh.
  DWORD task_index = 0;
  HANDLE task = AvSetMmThreadCharacteristicsW(name.c_str(), &task_index);
  if (task == nullptr) {
    return {0, GetLastError()};
  }
  return {reinterpret_cast<MmcssTask>(task), 0};
}

SystemCalls::Outcome WinSystemCalls::av_set_mm_thread_priority_high(MmcssTask task) {
  if (!AvSetMmThreadPriority(reinterpret_cast<HANDLE>(task), AVRT_PRIORITY_HIGH)) {
    return {false, GetLastError()};
  }
  return {true, 0};
}

void WinSystemCalls::av_revert_mm_thread_characteristics(MmcssTask task) {
  AvRevertMmThreadCharacteristics(reinterpret_cast<HANDLE>(task));
}

std::int32_t WinSystemCalls::co_initialize_multithreaded() {
  return static_cast<std::int32_t>(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
}

}  // namespace capture_helper
