#pragma once

// The Task Scheduler 2.0 COM objects behind TaskSchedulerSession. Each call is one COM call or
// two; the decisions about them are in logon_task_logic.

#include <memory>

#include "display_helper/edges/task_scheduler_seam.h"

namespace display_helper {

// CoCreateInstance of the task service, in process. Needs COM initialised on the thread for
// the whole life of the session. Null with hr set on failure.
std::unique_ptr<TaskSchedulerSession> create_com_task_session(HResult& hr);

}  // namespace display_helper
