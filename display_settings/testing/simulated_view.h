#pragma once

// What the user sees of a simulated machine: for every display whether it is there and
// active, and while active its mode, desktop position (so also which display is primary and
// which are clones) and rotation; its HDR state in any case. Which source drives a display is
// left out: Windows may choose another one when it brings a configuration back.

#include <ostream>
#include <vector>

#include "display_settings/testing/simulated_display_machine.h"

namespace velkor::testing {

struct SeenDisplay {
  bool available;
  bool active;
  DisplayMode mode;
  Point position;
  DISPLAYCONFIG_ROTATION rotation;
  HdrState hdr;

  bool operator==(const SeenDisplay& other) const {
    return available == other.available && active == other.active && mode == other.mode && position == other.position &&
           rotation == other.rotation && hdr == other.hdr;
  }
};

inline std::vector<SeenDisplay> seenDisplays(const SimulatedDisplayMachine& machine) {
  std::vector<SeenDisplay> seen;
  for (std::size_t index = 0; index < machine.displayCount(); ++index) {
    const auto& state = machine.display(index);
    const bool active = state.source_id.has_value();
    seen.push_back({state.available, active, active ? state.mode : DisplayMode{}, active ? state.position : Point{},
                    active ? state.rotation : DISPLAYCONFIG_ROTATION_IDENTITY, state.hdr});
  }
  return seen;
}

inline void PrintTo(const SeenDisplay& seen, std::ostream* out) {
  *out << (seen.available ? "" : "unplugged ") << (seen.active ? "active " : "inactive ") << seen.mode.resolution.width
       << "x" << seen.mode.resolution.height << "@" << seen.mode.refresh_rate.numerator << "/"
       << seen.mode.refresh_rate.denominator << " at (" << seen.position.x << "," << seen.position.y << ") rotation "
       << static_cast<int>(seen.rotation) << " hdr " << static_cast<int>(seen.hdr);
}

}  // namespace velkor::testing
