#pragma once

// The scripted host's Windows side: helper processes, the control pipe through the ipc library's
// framed and anonymous-handshake factories (as the streaming host connects), and the helper's
// session logs under the roaming application data folder.

#include <memory>
#include <string>

#include "tools/scripted_host/host_session.h"

namespace scripted_host {

// `helper_program` is the display helper's executable.
std::unique_ptr<HostPlatform> make_windows_host_platform(const std::wstring& helper_program);

}  // namespace scripted_host
