#pragma once

// Every exit code of tolvane_display_helper, in one table that the program and the host's page
// both follow.

#include <array>
#include <string_view>

namespace display_helper {

enum class ExitCode : int {
  // The helper ended as it should: Stop, a confirmed restore, a lost host that left nothing to
  // restore, restore mode done or taken over, or the usage printed.
  ended = 0,
  // Another helper holds the displays (the single-instance mutex), or that mutex cannot be made.
  another_instance = 3,
  // Another process serves the control pipe's name, so no host could reach this helper.
  pipe_name_taken = 4,
};

struct ExitCodeRow {
  ExitCode code;
  std::string_view name;
};

inline constexpr std::array kExitCodes{
    ExitCodeRow{ExitCode::ended, "ended"},
    ExitCodeRow{ExitCode::another_instance, "another_instance"},
    ExitCodeRow{ExitCode::pipe_name_taken, "pipe_name_taken"},
};

constexpr int exit_status(ExitCode code) { return static_cast<int>(code); }

}  // namespace display_helper
