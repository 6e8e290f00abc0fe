#pragma once

// Whether recorded desktop origins describe a desktop that Windows can have. GDI lays the source
// surfaces out with the primary display's at (0, 0), with no two overlapping and none standing
// apart from the rest; a cloned group is one surface, so its displays share one origin.
// SetDisplayConfig rearranges a layout that breaks these rules in a way of its own, so a restore
// that asked for one would never read back what it asked for.

#include "display_helper/snapshots/snapshot.h"

namespace display_helper {

// True when the snapshot's origins (which must name exactly the displays of its topology) obey
// those rules. Each group's surface has its displays' mode size; a group whose size is not known
// (no mode, a zero side, clones of different sizes) cannot be placed, and makes the answer false.
// Surfaces that touch only at a corner count as joined. A snapshot without origins is true.
bool origins_form_a_desktop(const DisplaySnapshot& snapshot);

}  // namespace display_helper
