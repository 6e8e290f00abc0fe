#pragma once

// Which session logs a helper process wrote. A session log names no process, but every record the
// helper writes to it, it also writes to its console, stamped to the millisecond: the scripted
// host gives each helper a console output of its own, and a session log is that helper's when it
// holds a stamped line the helper printed. Two helpers started one after the other, whose logs
// appear within the same second, each get their own.

#include <string_view>
#include <vector>

#include "tools/scripted_host/host_session.h"

namespace scripted_host {

// `own_output` is what the helper printed (CR LF or LF); `candidates` are the session logs of the
// folder, in their order, which is kept.
std::vector<SessionLog> logs_written_by(std::string_view own_output, const std::vector<SessionLog>& candidates);

}  // namespace scripted_host
