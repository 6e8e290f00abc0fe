#pragma once

// The Windows side of the display helper's start-up: the folder lookups, the single-instance
// mutex and hiding the console in restore mode.

#include <cstdint>
#include <functional>
#include <string>

#include "display_helper/service/service_loop_startup.h"
#include "win32/owners.h"

namespace display_helper {

FolderLookups windows_folder_lookups();

enum class InstanceCheck { Acquired, AnotherInstance, Unprotected };

// One CreateMutexW: the handle (may be null) and GetLastError read right after the call.
struct MutexAttempt {
  HANDLE handle{nullptr};
  DWORD error{0};
};
using CreateMutexCall = std::function<MutexAttempt(const wchar_t* name)>;

MutexAttempt create_named_mutex(const wchar_t* name);

// "Global\TolvaneDisplayHelper". A global mutex that exists but refuses access belongs to
// another instance too. The handle that was obtained stays in `held` until the process ends.
InstanceCheck acquire_single_instance(win32::UniqueHandle& held, const CreateMutexCall& create = create_named_mutex);

// Restore mode runs without a console window of its own.
void detach_console();

}  // namespace display_helper
