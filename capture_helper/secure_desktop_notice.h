#pragma once

// Tells the host once per secure-desktop period that the input desktop became the secure desktop
// (a credential or elevation prompt, the logon screen), when the capture shows nothing useful.
// Runs on the main thread only, from the desktop-switch hook.

#include "ipc/async_named_pipe.h"

#include <functional>
#include <memory>

namespace capture_helper {

class SecureDesktopNotice {
 public:
  // `secure_desktop_active` is asked once per switch; the pipe may be gone or not yet connected.
  void on_desktop_switch(const std::function<bool()>& secure_desktop_active,
                         const std::weak_ptr<platf::dxgi::AsyncNamedPipe>& communication_pipe);

  [[nodiscard]] bool notified() const { return _notified; }

 private:
  bool _notified = false;
};

}  // namespace capture_helper
