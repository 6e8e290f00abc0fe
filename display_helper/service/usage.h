#pragma once

// What `tolvane_display_helper --help` prints, and the warning line for arguments the helper does
// not know (it ignores them and runs on).

#include <string>
#include <vector>

namespace display_helper {

inline constexpr const char* kUsageText =
    "Usage: tolvane_display_helper [--restore] [--help]\n"
    "\n"
    "Holds the display layout while the Tolvane host streams: serves the host on the named pipe\n"
    "\\\\.\\pipe\\tolvane_display_helper, applies the topology, modes, primary display and HDR the host asks\n"
    "for and checks that they stuck, keeps snapshots of the user's layout, and puts that layout back\n"
    "on Revert, when the host is lost or falls silent, and at the next logon.\n"
    "\n"
    "  (no argument)         serve the host; the host starts the helper so\n"
    "  --restore             restore mode: no window and no pipe; put the user's layout back from the\n"
    "                        snapshot files and end (the logon task starts the helper so)\n"
    "  --no-startup-restore  accepted and ignored\n"
    "  -h, --help            print this text and end, exit code 0\n"
    "\n"
    "Other arguments are ignored, with a warning in the log. What a host sends and receives, the exit\n"
    "codes, and the files and logs the helper leaves are in docs/host-protocol.md beside the helper's\n"
    "sources.\n";

// One line naming every argument the helper ignores, in order.
std::string unknown_arguments_line(const std::vector<std::string>& unknown);

}  // namespace display_helper
