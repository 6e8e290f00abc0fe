/*
 * Turns each topology group into one rectangle, then tests the rectangles against each other.
 * surface_of places a group by the origin its displays share and the size of their modes; one
 * group that cannot be placed ends the whole check with false. The primary's position is tested
 * next, then each pair for overlap, and last whether the first rectangle reaches the others
 * through contact. The origins must already name every display of the topology, since surface_of
 * looks them up with at(), which throws for a missing id.
 */
#include "display_helper/snapshots/desktop_layout.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace display_helper {

namespace {

// Edges in 64 bits: an origin near the end of the 32-bit range plus a 32-bit size must not wrap.
struct Surface {
  std::int64_t left;
  std::int64_t top;
  std::int64_t right;
  std::int64_t bottom;
};

// Strict comparisons, so a display ending at x 1920 and one starting there do not overlap; touch
// accepts that same pair.
bool overlap(const Surface& a, const Surface& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Sharing an edge or a corner.
bool touch(const Surface& a, const Surface& b) {
  return a.left <= b.right && b.left <= a.right && a.top <= b.bottom && b.top <= a.bottom;
}

// The surface of one group, or none when its displays do not form one.
std::optional<Surface> surface_of(const std::vector<std::string>& group, const DisplaySnapshot& snapshot) {
  const auto& origins = *snapshot.origins;
  const auto origin = origins.at(group.front());
  std::optional<velkor::Resolution> size;
  for (const auto& id : group) {
    if (origins.at(id) != origin) {
      return std::nullopt;
    }
    const auto mode = snapshot.modes.find(id);
    if (mode == snapshot.modes.end()) {
      // A clone without a mode takes its size from the others; the group fails only when none of
      // them has one.
      continue;
    }
    if (size && *size != mode->second.resolution) {
      return std::nullopt;
    }
    size = mode->second.resolution;
  }
  if (!size || size->width == 0 || size->height == 0) {
    return std::nullopt;
  }
  // Widened before adding: in 32 bits, -1920 plus an unsigned 1280 would wrap to 4294966656
  // instead of giving -640.
  return Surface{origin.x, origin.y, std::int64_t{origin.x} + size->width, std::int64_t{origin.y} + size->height};
}

// Every surface reached from the first through surfaces that touch.
bool joined(const std::vector<Surface>& surfaces) {
  std::vector<bool> reached(surfaces.size(), false);
  // Needs at least one surface; the caller has returned already when there is none.
  std::vector<std::size_t> pending{0};
  reached[0] = true;
  std::size_t count = 1;
  while (!pending.empty()) {
    const auto at = pending.back();
    pending.pop_back();
    for (std::size_t other = 0; other < surfaces.size(); ++other) {
      if (!reached[other] && touch(surfaces[at], surfaces[other])) {
        reached[other] = true;
        ++count;
        pending.push_back(other);
      }
    }
  }
  return count == surfaces.size();
}

}  // namespace

bool origins_form_a_desktop(const DisplaySnapshot& snapshot) {
  if (!snapshot.origins) {
    return true;
  }
  std::vector<Surface> surfaces;
  for (const auto& group : snapshot.topology) {
    if (group.empty()) {
      continue;
    }
    const auto surface = surface_of(group, snapshot);
    if (!surface) {
      return false;
    }
    surfaces.push_back(*surface);
  }
  if (surfaces.empty()) {
    return true;
  }
  const auto& origins = *snapshot.origins;
  const auto primary = origins.find(snapshot.primary_device);
  // A primary without an origin entry is not refused here; some surface must still start at (0,
  // 0).
  if (primary != origins.end() && primary->second != velkor::Point{0, 0}) {
    return false;
  }
  bool at_origin = false;
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    at_origin = at_origin || (surfaces[i].left == 0 && surfaces[i].top == 0);
    for (std::size_t j = i + 1; j < surfaces.size(); ++j) {
      if (overlap(surfaces[i], surfaces[j])) {
        return false;
      }
    }
  }
  return at_origin && joined(surfaces);
}

}  // namespace display_helper
