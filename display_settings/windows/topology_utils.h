#pragma once

// Topology rules that need no Windows call: validity, order-free comparison and the
// every-display-extended stand-in. Platform-free, so the manager's host build uses them too.

#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"

namespace velkor::win_utils {

// Non-empty, every group of one or two ids, no id twice anywhere. Logs the first reason it fails.
[[nodiscard]] bool checkTopology(const ActiveTopology& topology);

// Equal once the ids of each group and then the groups are sorted; duplicates are kept.
[[nodiscard]] bool sameTopology(const ActiveTopology& lhs, const ActiveTopology& rhs);

// One group per available display (inactive ones included), in the enumeration's id order;
// empty, with an error, when nothing can be enumerated.
[[nodiscard]] ActiveTopology buildFullExtendedTopology(const WinDisplayDeviceInterface& device);

}  // namespace velkor::win_utils
