#pragma once

// The Windows entries of the helper's platform table that this module owns: the validate-only
// topology check over the API layer, the display-stack recovery, the per-thread recovery switch
// and the shell refresh. The logon task and the event pump entries belong to their own modules
// and are filled in by the program.

#include "display_helper/restore/apply_handler_platform.h"

namespace display_helper {

class ServiceState;

// True when Windows accepts the topology in a validate-only display configuration call
// (nothing on the screen changes).
bool validate_topology(ServiceState& state, const velkor::ActiveTopology& topology);

HelperPlatform make_windows_helper_platform();

}  // namespace display_helper
