#pragma once

// Whether the helper runs in the session at the console. A helper in another session (session 0,
// as a service; a disconnected remote session) changes the displays of a desktop no user sees:
// the start logs that once, as an error, and goes on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace display_helper {

// What WTSGetActiveConsoleSessionId answers while no session is attached to the console (during
// a switch of users).
inline constexpr std::uint32_t kNoConsoleSession = 0xFFFFFFFF;

struct SessionCalls {
  // ProcessIdToSessionId of this process; none when it failed.
  std::function<std::optional<std::uint32_t>()> process_session;
  // WTSGetActiveConsoleSessionId.
  std::function<std::uint32_t()> console_session;
};

// The error line for a process session that is not the console's; none when it is, or when the
// process session could not be read (nothing is known then).
std::optional<std::string> console_session_mismatch(std::optional<std::uint32_t> process_session,
                                                    std::uint32_t console_session);

// Asks both, and logs the line when there is one.
void check_console_session(const SessionCalls& calls);

// The two Windows calls (Windows only).
SessionCalls windows_session_calls();

}  // namespace display_helper
