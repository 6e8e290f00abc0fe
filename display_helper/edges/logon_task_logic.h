#pragma once

// The decisions of the logon restore task over the seam: what is registered, with which values,
// when registration is skipped, and how each failure is reported. logon_task.h runs them over
// the real Windows calls.

#include <cstdint>
#include <string>

#include "display_helper/edges/task_scheduler_seam.h"

namespace display_helper {

inline constexpr const wchar_t* kRestoreTaskName = L"OstriloDisplayRestore";
inline constexpr const wchar_t* kRestoreTaskAuthor = L"Tolvane Display Helper";
inline constexpr const wchar_t* kRestoreTaskDescription = L"Automatically restores display settings after reboot";
inline constexpr const wchar_t* kRestoreTriggerId = L"TolvaneDisplayHelperLogonTrigger";
inline constexpr const wchar_t* kRestoreArguments = L"--restore";

inline constexpr std::int32_t kTaskLogonInteractiveToken = 3;
inline constexpr std::int32_t kTaskRunLevelLua = 0;
inline constexpr std::int32_t kTaskCreateOrUpdate = 6;
inline constexpr std::uint32_t kNoSession = 0xFFFFFFFF;
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): the task does not exist.
inline constexpr HResult kTaskNotFound = static_cast<HResult>(0x80070002);

std::wstring query_session_user(RestoreTaskSystem& system, std::uint32_t session_id);

// The user the task is registered for: the console session's user, else (unless the process is
// LocalSystem, whose names are no user's) the process's own in the SAM-compatible form, else its
// bare name; empty when none is known.
std::wstring resolve_task_user(RestoreTaskSystem& system, std::uint32_t session_id, bool as_local_system);

// True for "SYSTEM" and "NT AUTHORITY\SYSTEM" in any case.
bool is_local_system_name(const std::wstring& user);

bool create_restore_task(RestoreTaskSystem& system);
void delete_restore_tasks(RestoreTaskSystem& system);

// The HRESULT as eight or fewer lower-case hex digits of its unsigned value, without prefix.
std::string hresult_hex(HResult hr);

}  // namespace display_helper
