/*
 * Keeps one WinEvent hook for desktop switches and passes each switch to a notice object, together
 * with a weak reference to the communication pipe. The caller stores the pipe through the returned
 * reference, then installs the hook on a thread that pumps messages. Because the reference is
 * weak, the hook never keeps the pipe alive.
 */
#include "capture_helper/desktop_switch_hook.h"

#include "ipc/win_utils.h"
#include "logging/logging.h"

namespace capture_helper {
namespace {

std::weak_ptr<platf::dxgi::AsyncNamedPipe> communication_pipe_reference;
HWINEVENTHOOK desktop_switch_hook = nullptr;
// Touched on the main thread only.
SecureDesktopNotice secure_desktop_notice;

// Defined after the pipe reference, so it is destroyed first: the hook goes before the pipe does.
struct HookRemoval {
  ~HookRemoval() { remove_desktop_switch_hook(); }
} hook_removal;

}  // namespace

std::weak_ptr<platf::dxgi::AsyncNamedPipe>& weak_communication_pipe() { return communication_pipe_reference; }

bool setup_desktop_switch_hook() {
  BOOST_LOG(logging::info_logger) << "Setting up desktop switch hook...";
  // The same event as lower and upper bound limits the hook to desktop switches. Out of context,
  // the callback is queued to the installing thread instead of running inside other processes.
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_DESKTOPSWITCH, EVENT_SYSTEM_DESKTOPSWITCH, nullptr,
                                       desktop_switch_hook_proc, 0, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
  if (hook == nullptr) {
    const DWORD error = GetLastError();
    BOOST_LOG(logging::error_logger) << "Failed to set up desktop switch hook: " << error;
    return false;
  }
  // The old hook goes only after the new one is in place, so a failed reinstall leaves the earlier
  // hook working.
  if (desktop_switch_hook != nullptr) {
    UnhookWinEvent(desktop_switch_hook);
  }
  desktop_switch_hook = hook;
  BOOST_LOG(logging::info_logger) << "Desktop switch hook installed successfully";
  return true;
}

void remove_desktop_switch_hook() {
  if (desktop_switch_hook != nullptr) {
    UnhookWinEvent(desktop_switch_hook);
    // Clearing the handle makes a second removal do nothing.
    desktop_switch_hook = nullptr;
  }
}

void CALLBACK desktop_switch_hook_proc(HWINEVENTHOOK, DWORD event, HWND, LONG, LONG, DWORD, DWORD) {
  if (event != EVENT_SYSTEM_DESKTOPSWITCH) {
    return;
  }
  secure_desktop_notice.on_desktop_switch([] { return platf::dxgi::is_secure_desktop_active(); },
                                          communication_pipe_reference);
}

}  // namespace capture_helper
