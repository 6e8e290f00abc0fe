/*
 * Logs an error when the helper runs in another session than the active console one. It only
 * reports: the check returns nothing to its caller and stops nothing.
 */
#include "display_helper/service/console_session.h"

#include <sstream>

#include "logging/logging.h"

namespace display_helper {

std::optional<std::string> console_session_mismatch(std::optional<std::uint32_t> process_session,
                                                    std::uint32_t console_session) {
  // An unknown process session counts as no mismatch. Process session 0 with console session 1
  // goes on to build the line, with 1 in the brackets.
  if (!process_session || *process_session == console_session) {
    return std::nullopt;
  }
  std::ostringstream line;
  line << "Display helper runs in session " << *process_session << ", not in the active console session (";
  if (console_session == kNoConsoleSession) {
    line << "none attached";
  } else {
    line << console_session;
  }
  line << "): its display changes act on a desktop no user sees.";
  return line.str();
}

void check_console_session(const SessionCalls& calls) {
  // Both calls are needed for a comparison; with either unset the check is skipped without a log
  // line.
  if (!calls.process_session || !calls.console_session) {
    return;
  }
  if (const auto line = console_session_mismatch(calls.process_session(), calls.console_session())) {
    BOOST_LOG(logging::error_logger) << *line;
  }
}

}  // namespace display_helper
