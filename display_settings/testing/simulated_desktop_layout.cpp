/*
 * Computes where a set of desktop rectangles ends up when a requested layout has gaps or overlaps.
 * The work goes in stages, and each later one runs only when the result so far still breaks the
 * rules: the request as it is, then the request with neighbours moved after a size change, then a
 * full placement around an anchor. The same rule check serves the public validity test and the
 * decisions between stages. All functions work on their arguments alone and keep no state, so
 * equal input gives equal positions.
 */
#include "display_settings/testing/simulated_desktop_layout.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace velkor::testing {

namespace {

// Right and bottom are exclusive: a desktop 1920 wide at x = 0 has right = 1920, which is also the
// left of a neighbour that touches it.
struct Edges {
  std::int64_t left;
  std::int64_t top;
  std::int64_t right;
  std::int64_t bottom;
};

// The sums are made in 64 bits, because a position near the 32-bit limit plus a size would
// overflow.
Edges edgesOf(const DesktopRect& rect) {
  return {rect.position.x, rect.position.y, rect.position.x + static_cast<std::int64_t>(rect.size.width),
          rect.position.y + static_cast<std::int64_t>(rect.size.height)};
}

// Strict comparisons make the spans half open: 0 to 1080 and 1080 to 2160 meet but do not overlap.
bool spansOverlap(std::int64_t from, std::int64_t to, std::int64_t other_from, std::int64_t other_to) {
  return from < other_to && other_from < to;
}

// The one desktop of a clone across adapters.
bool sameDesktop(const DesktopRect& lhs, const DesktopRect& rhs) {
  // The adapters must differ: two sources of one adapter with equal rectangles are two desktops on
  // top of each other, which counts as an overlap.
  return lhs.position == rhs.position && lhs.size == rhs.size && lhs.adapter != rhs.adapter;
}

// Widening comes before the absolute value, since the smallest 32-bit number has no positive
// counterpart in 32 bits. A desktop at (-1920, 200) is 2120 away.
std::int64_t distanceFromOrigin(const Point& position) {
  return std::llabs(static_cast<std::int64_t>(position.x)) + std::llabs(static_cast<std::int64_t>(position.y));
}

// With nothing placed this is false, so the anchor has to be placed before the first candidate is
// tried.
bool fitsBeside(const DesktopRect& candidate, const std::vector<DesktopRect>& placed) {
  const bool overlaps = std::any_of(placed.begin(), placed.end(),
                                    [&](const DesktopRect& other) { return desktopsOverlap(candidate, other); });
  const bool touches = std::any_of(placed.begin(), placed.end(),
                                   [&](const DesktopRect& other) { return desktopsTouch(candidate, other); });
  return touches && !overlaps;
}

// The nearest place along one axis where the desktop shares an edge with a placed one and
// overlaps none, and how far that is.
std::optional<std::pair<Point, std::int64_t>> nearestAlong(bool along_x, const DesktopRect& desktop,
                                                           const std::vector<DesktopRect>& placed) {
  const auto own = edgesOf(desktop);
  std::optional<std::pair<Point, std::int64_t>> best;
  for (const auto& other : placed) {
    const auto edges = edgesOf(other);
    // The desktop keeps its place on the other axis, so sliding can bring it edge to edge only
    // with one it already overlaps on that axis; with the others it would share a corner at most.
    const bool beside = along_x ? spansOverlap(own.top, own.bottom, edges.top, edges.bottom)
                                : spansOverlap(own.left, own.right, edges.left, edges.right);
    if (!beside) {
      continue;
    }
    const std::int64_t length = along_x ? desktop.size.width : desktop.size.height;
    // Two places per neighbour: just after its far edge, or just before its near edge by the
    // desktop's own length. A 1920 wide desktop at x = 2500 next to one from 0 to 1920 can go to
    // 1920 (580 away) or to -1920 (4420 away), and 1920 wins.
    for (const std::int64_t at : {along_x ? edges.right : edges.bottom, (along_x ? edges.left : edges.top) - length}) {
      DesktopRect moved = desktop;
      (along_x ? moved.position.x : moved.position.y) = static_cast<std::int32_t>(at);
      // A place beside this neighbour may lie on top of another placed desktop, so it is checked
      // against all of them.
      if (!fitsBeside(moved, placed)) {
        continue;
      }
      const std::int64_t distance = std::llabs(at - (along_x ? desktop.position.x : desktop.position.y));
      // The strict comparison keeps the first of two equally near places, which ties the result to
      // the order of placement.
      if (!best || distance < best->second) {
        best = std::make_pair(moved.position, distance);
      }
    }
  }
  return best;
}

Point placeFor(const DesktopRect& desktop, const std::vector<DesktopRect>& placed) {
  // A desktop slides along the axis it lies out on from the origin: one to the right of the
  // others is pushed further right or pulled back left, one below them up or down.
  const bool lies_along_y = std::llabs(desktop.position.y) > std::llabs(desktop.position.x);
  if (const auto own = nearestAlong(!lies_along_y, desktop, placed)) {
    return own->first;
  }
  if (const auto other = nearestAlong(lies_along_y, desktop, placed)) {
    return other->first;
  }
  // Reached when neither axis offers a place. The list must not be empty here, which holds because
  // the anchor is placed first. Starting at the largest right edge, the desktop cannot overlap any
  // placed one.
  const auto rightmost = std::max_element(placed.begin(), placed.end(), [](const auto& lhs, const auto& rhs) {
    return edgesOf(lhs).right < edgesOf(rhs).right;
  });
  return {static_cast<std::int32_t>(edgesOf(*rightmost).right), rightmost->position.y};
}

}  // namespace

bool desktopsOverlap(const DesktopRect& lhs, const DesktopRect& rhs) {
  const auto a = edgesOf(lhs);
  const auto b = edgesOf(rhs);
  return spansOverlap(a.left, a.right, b.left, b.right) && spansOverlap(a.top, a.bottom, b.top, b.bottom);
}

bool desktopsTouch(const DesktopRect& lhs, const DesktopRect& rhs) {
  if (desktopsOverlap(lhs, rhs)) {
    return false;
  }
  const auto a = edgesOf(lhs);
  const auto b = edgesOf(rhs);
  // Equal edges are not enough: a desktop at (1920, 1080) meets the corner of a 1920x1080 one at
  // the origin, but their vertical spans only meet at 1080, so the two do not touch.
  const bool side_by_side = (a.right == b.left || b.right == a.left) && spansOverlap(a.top, a.bottom, b.top, b.bottom);
  const bool above_below = (a.bottom == b.top || b.bottom == a.top) && spansOverlap(a.left, a.right, b.left, b.right);
  return side_by_side || above_below;
}

namespace {

// Desktops that lay beyond a resized one move with its far edge, and with them every desktop that
// hung on one of them (shared an edge with it) without touching the resized one.
std::vector<DesktopRect> followSizeChanges(const std::vector<DesktopRect>& desktops,
                                           const std::vector<std::optional<DesktopRect>>& before) {
  auto followed = desktops;
  // An empty or shorter history is allowed; desktops without an entry in it neither push others
  // nor get moved.
  const auto count = std::min(desktops.size(), before.size());
  // A desktop that is new or that the request itself moved keeps its requested position, as the
  // caller chose that place on purpose or has no old one to follow from.
  const auto in_place = [&](std::size_t index) {
    return before[index] && desktops[index].position == before[index]->position;
  };
  for (std::size_t resized = 0; resized < count; ++resized) {
    if (!before[resized] || desktops[resized].size == before[resized]->size) {
      continue;
    }
    const auto old = edgesOf(*before[resized]);
    // Width and height are handled one after the other, each with its own set of desktops to move,
    // so one that gets both taller and wider pushes to the right and downwards independently.
    for (const bool along_x : {true, false}) {
      // Signed arithmetic gives a negative change for a shrinking display: 2560 to 1920 is -640,
      // which pulls a neighbour from x = 2560 back to 1920.
      const std::int64_t change =
          along_x ? static_cast<std::int64_t>(desktops[resized].size.width) - before[resized]->size.width
                  : static_cast<std::int64_t>(desktops[resized].size.height) - before[resized]->size.height;
      if (change == 0) {
        continue;
      }
      std::vector<bool> moves(count, false);
      for (std::size_t other = 0; other < count; ++other) {
        if (other == resized || !in_place(other)) {
          continue;
        }
        const auto edges = edgesOf(*before[other]);
        moves[other] = along_x ? edges.left >= old.right && spansOverlap(edges.top, edges.bottom, old.top, old.bottom)
                               : edges.top >= old.bottom && spansOverlap(edges.left, edges.right, old.left, old.right);
      }
      // Spreads the move from neighbour to neighbour until a pass adds none. Take a resized
      // desktop at the origin, one to its right at (1920, 0) and one above that at (1920, -1080):
      // the last is not level with the resized one and meets it only at a corner, so it moves
      // because it hangs on the second.
      for (bool grew = true; grew;) {
        grew = false;
        for (std::size_t other = 0; other < count; ++other) {
          if (moves[other] || other == resized || !in_place(other) || desktopsTouch(*before[other], *before[resized])) {
            continue;
          }
          for (std::size_t moved = 0; moved < count && !moves[other]; ++moved) {
            if (moves[moved] && desktopsTouch(*before[other], *before[moved])) {
              moves[other] = true;
              grew = true;
            }
          }
        }
      }
      for (std::size_t other = 0; other < count; ++other) {
        if (moves[other]) {
          auto& axis = along_x ? followed[other].position.x : followed[other].position.y;
          // Only the copy is changed; the tests above read the old rectangles, so a move already
          // made does not affect who else moves.
          axis = static_cast<std::int32_t>(axis + change);
        }
      }
    }
  }
  return followed;
}

// Every desktop joined to the one at the origin through shared edges, and no two overlapping.
bool followsTheRules(const std::vector<DesktopRect>& desktops) {
  std::vector<DesktopRect> distinct;
  for (const auto& desktop : desktops) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](const DesktopRect& seen) { return sameDesktop(seen, desktop); })) {
      distinct.push_back(desktop);
    }
  }
  // Clones were merged first, since otherwise each would be reported as overlapping its twin.
  for (std::size_t lhs = 0; lhs < distinct.size(); ++lhs) {
    for (std::size_t rhs = lhs + 1; rhs < distinct.size(); ++rhs) {
      if (desktopsOverlap(distinct[lhs], distinct[rhs])) {
        return false;
      }
    }
  }
  std::vector<bool> joined(distinct.size(), false);
  const auto origin = std::find_if(distinct.begin(), distinct.end(), [](const DesktopRect& desktop) {
    return desktop.position == Point{0, 0};
  });
  // An empty layout is valid; one with desktops but none at exactly (0, 0) is not.
  if (origin == distinct.end()) {
    return distinct.empty();
  }
  joined[static_cast<std::size_t>(origin - distinct.begin())] = true;
  // Passes repeat because a desktop may be listed before the one that links it to the origin. With
  // 1920 wide desktops at x = 0, 3840 and 1920 in that order, the third joins in the first pass
  // and the second one only in the next.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t index = 0; index < distinct.size(); ++index) {
      for (std::size_t other = 0; other < distinct.size() && !joined[index]; ++other) {
        if (joined[other] && desktopsTouch(distinct[index], distinct[other])) {
          joined[index] = true;
          grew = true;
        }
      }
    }
  }
  return std::all_of(joined.begin(), joined.end(), [](bool value) { return value; });
}

}  // namespace

bool isValidDesktopLayout(const std::vector<DesktopRect>& desktops) { return followsTheRules(desktops); }

std::vector<Point> arrangeDesktops(const std::vector<DesktopRect>& requested,
                                   const std::vector<std::optional<DesktopRect>>& before) {
  std::vector<Point> positions;
  for (const auto& desktop : requested) {
    positions.push_back(desktop.position);
  }
  // Checked before any size change is followed, so a request that already moved the neighbours
  // correctly does not have them moved a second time.
  if (followsTheRules(requested)) {
    return positions;
  }
  const auto desktops = followSizeChanges(requested, before);
  for (std::size_t index = 0; index < desktops.size(); ++index) {
    positions[index] = desktops[index].position;
  }
  if (followsTheRules(desktops)) {
    return positions;
  }
  // One entry per distinct desktop; clones on two adapters are one.
  std::vector<std::size_t> distinct;
  for (std::size_t index = 0; index < desktops.size(); ++index) {
    if (std::none_of(distinct.begin(), distinct.end(),
                     [&](std::size_t seen) { return sameDesktop(desktops[seen], desktops[index]); })) {
      distinct.push_back(index);
    }
  }
  if (distinct.empty()) {
    return positions;
  }

  // A desktop already at the origin has distance 0 and becomes the anchor, and the shift below is
  // then zero.
  const auto anchor = *std::min_element(distinct.begin(), distinct.end(), [&](std::size_t lhs, std::size_t rhs) {
    return distanceFromOrigin(desktops[lhs].position) < distanceFromOrigin(desktops[rhs].position);
  });
  const Point shift = desktops[anchor].position;
  std::vector<DesktopRect> moved;
  for (const auto index : distinct) {
    DesktopRect desktop = desktops[index];
    desktop.position = {desktop.position.x - shift.x, desktop.position.y - shift.y};
    moved.push_back(desktop);
  }

  // `moved` and `distinct` run in parallel: moved[entry] is the shifted copy of
  // desktops[distinct[entry]]. The anchor is an index into `desktops`, so it is compared through
  // `distinct`.
  std::vector<std::size_t> order;  // into `moved`
  for (std::size_t entry = 0; entry < moved.size(); ++entry) {
    if (distinct[entry] != anchor) {
      order.push_back(entry);
    }
  }
  // A stable sort keeps the request's order among equally distant desktops, which makes the
  // outcome repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t lhs, std::size_t rhs) {
    return distanceFromOrigin(moved[lhs].position) < distanceFromOrigin(moved[rhs].position);
  });

  std::vector<DesktopRect> placed;
  for (std::size_t entry = 0; entry < moved.size(); ++entry) {
    if (distinct[entry] == anchor) {
      placed.push_back(moved[entry]);
    }
  }
  // Each round places at least one desktop, so the loop ends. After a forced move the rest are
  // tried again in place, as the moved one offers new edges. With 1920 wide desktops at x = 0,
  // 2000 and 3920, the second slides to 1920, and the third, still 80 away from its edge, then
  // slides to 3840.
  while (!order.empty()) {
    bool stayed = true;
    while (stayed) {
      stayed = false;
      for (auto it = order.begin(); it != order.end();) {
        if (fitsBeside(moved[*it], placed)) {
          placed.push_back(moved[*it]);
          it = order.erase(it);
          stayed = true;
        } else {
          ++it;
        }
      }
    }
    if (order.empty()) {
      break;
    }
    // This is a reference into `moved`, so the new position is also there for the final loop that
    // reads it back.
    auto& first = moved[order.front()];
    first.position = placeFor(first, placed);
    placed.push_back(first);
    order.erase(order.begin());
  }

  // Gives every requested desktop its result, including clones left out of `distinct`. Twins are
  // matched on the rectangles from before the placement, because `moved` may by now hold other
  // positions.
  for (std::size_t index = 0; index < desktops.size(); ++index) {
    for (std::size_t entry = 0; entry < distinct.size(); ++entry) {
      if (distinct[entry] == index || sameDesktop(desktops[distinct[entry]], desktops[index])) {
        positions[index] = moved[entry].position;
      }
    }
  }
  return positions;
}

}  // namespace velkor::testing
