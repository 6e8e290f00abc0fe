#pragma once

// How the simulated machine keeps the desktop layout GDI requires: no gaps and no overlaps between
// the desktops of the sources. Windows rearranges a layout that breaks these rules in a way it
// leaves undefined; the simulator does it by a rule of its own, deterministic and documented in
// the README, so a test can tell a restore that sets a whole layout at once from one that passes
// through broken layouts one display at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "display_settings/types/display_types.h"

namespace velkor::testing {

struct DesktopRect {
  Point position;
  Resolution size;
  // Two sources of one adapter are two desktops; a clone across adapters has one source on each.
  std::size_t adapter{0};
};

// Two desktops share an edge of positive length, and do not overlap.
[[nodiscard]] bool desktopsTouch(const DesktopRect& lhs, const DesktopRect& rhs);
[[nodiscard]] bool desktopsOverlap(const DesktopRect& lhs, const DesktopRect& rhs);

// Whether the layout already follows the rules: desktops of two adapters equal in position and
// size are one (a clone across adapters), one of them sits at the origin, none overlaps another, and
// every one is joined to the one at the origin through shared edges.
[[nodiscard]] bool isValidDesktopLayout(const std::vector<DesktopRect>& desktops);

// The positions the desktops end at, one per desktop in the given order; `before` gives, for each
// desktop that was shown already, the place and size it had (empty when it is new or there was
// nothing before). A layout that follows the rules keeps every position. Otherwise:
// 1. A desktop that changed its size pushes or pulls the desktops beyond it that the request left
//    in place: those that lay at or beyond its right edge, level with it, move by its change of
//    width, those at or beyond its bottom edge, under it, by its change of height, and with them
//    every desktop that hung on one of them (shared an edge) without touching the resized one. A
//    display that grows pushes its neighbours out, and the same display shrinking back pulls them
//    in again.
// 2. When the layout still breaks the rules: without a desktop at the origin, the one nearest to
//    it (by the sum of |x| and |y|; the first of equals) is the anchor, and the whole layout moves
//    so that it sits there.
// 3. The others are taken in the order of that distance (the first of equals first). Every one
//    that shares an edge with a desktop already placed and overlaps none of them stays where it
//    is; when none can stay, the first of the rest slides along the axis it lies out on (along x
//    unless |y| > |x|), at its own place on the other axis, to the nearest place where it shares
//    an edge with a placed desktop and overlaps none; failing that along the other axis; and
//    failing both it goes to the right of the placed desktops, its top at the top of the one that
//    reaches furthest right.
// Desktops of two adapters equal in position and size move together.
[[nodiscard]] std::vector<Point> arrangeDesktops(const std::vector<DesktopRect>& desktops,
                                                 const std::vector<std::optional<DesktopRect>>& before = {});

}  // namespace velkor::testing
