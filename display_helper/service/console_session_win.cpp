/*
 * Wraps the Win32 session lookups as callables that ask Windows anew at each call.
 */
#include <windows.h>

#include "display_helper/service/console_session.h"

namespace display_helper {

SessionCalls windows_session_calls() {
  SessionCalls calls;
  calls.process_session = []() -> std::optional<std::uint32_t> {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) {
      // Returning the initial 0 instead would pass a failed lookup off as session 0, a real
      // session.
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(session);
  };
  calls.console_session = [] { return static_cast<std::uint32_t>(WTSGetActiveConsoleSessionId()); };
  return calls;
}

}  // namespace display_helper
