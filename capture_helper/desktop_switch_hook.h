#pragma once

// The desktop-switch WinEvent hook of the main thread and the process-wide state it reads: the
// communication pipe (weakly) and the secure-desktop notice.

#include "capture_helper/secure_desktop_notice.h"
#include "ipc/async_named_pipe.h"

#include <windows.h>

#include <memory>

namespace capture_helper {

// Set by the run before the communication pipe starts.
std::weak_ptr<platf::dxgi::AsyncNamedPipe>& weak_communication_pipe();

// Installs the hook on the calling thread; its callbacks arrive while that thread pumps messages.
bool setup_desktop_switch_hook();
// Runs at process exit, before the pipe reference goes.
void remove_desktop_switch_hook();

void CALLBACK desktop_switch_hook_proc(HWINEVENTHOOK hook, DWORD event, HWND window, LONG object_id, LONG child_id,
                                       DWORD event_thread, DWORD event_time);

}  // namespace capture_helper
