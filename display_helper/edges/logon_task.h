#pragma once

// The logon restore task: a Task Scheduler task "OstriloDisplayRestore" that starts this helper
// with --restore when the interactive console user logs on, so a display layout changed for a
// stream is put back even after a restart. It belongs to that user and runs unelevated; when
// the only identity at hand is LocalSystem, or nobody is found, no task is registered.
//
// Each call initialises COM (multithreaded) on the calling thread for its own duration.
// No Windows header: the decisions live in logon_task_logic.h and build natively too.

#include <cstdint>
#include <string>

namespace display_helper {

// True when the task was registered (create or update), and also when registration was skipped
// because no interactive user is available; false on every failure. Every outcome is logged.
bool create_restore_task();

// Removes the task; a task that does not exist is not an error.
void delete_restore_tasks();

// "DOMAIN\user" of a terminal-services session, the bare user name when the session has no
// domain, or empty (also for the no-session id 0xFFFFFFFF).
std::wstring query_session_user(std::uint32_t session_id);

}  // namespace display_helper
