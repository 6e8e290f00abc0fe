#pragma once

// The Windows side of the display helper's start-up: the folder lookups and hiding the console in
// restore mode (the single-instance mutex is in single_instance_win.h).

#include "display_helper/service/service_loop_startup.h"

namespace display_helper {

FolderLookups windows_folder_lookups();

// Restore mode runs without a console window of its own.
void detach_console();

}  // namespace display_helper
