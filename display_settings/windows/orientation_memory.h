#pragma once

// How each display was turned when one operation of the calling thread first saw it on: the
// rotation and scaling of its active path. Windows builds a path it is given without modes as the
// path says, and the inactive path of a display that is off reports neither; the display database
// keeps them for a set of connected monitors, but not for a set it has never seen (one that lacks
// a monitor while it drops off for a moment, or one unplugged since). A display that the
// operation turned off and turns on again at such a moment is given what it showed at the
// operation's start; an operation that puts back what an earlier one found (a revert) keeps that
// before it reads anything. Outside a scope nothing is kept, as every operation of the display
// layer reads Windows afresh.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "display_settings/windows/operation_scope.h"

namespace velkor {

// DISPLAYCONFIG_ROTATION and DISPLAYCONFIG_SCALING as Windows numbers them, kept only to be given
// back to a path.
struct PathOrientation {
  std::uint32_t rotation{0};
  std::uint32_t scaling{0};
};

// Device id -> orientation.
struct OrientationMemory {
  std::map<std::string, PathOrientation> orientations;
};

/// Keeps the orientations seen on the calling thread for the lifetime of the outermost scope; an
/// inner scope shares the outer one's.
using ScopedOrientationMemory = OperationScope<OrientationMemory>;

namespace orientation_memory {

/// What the calling thread's scope keeps of the display; none outside a scope.
[[nodiscard]] std::optional<PathOrientation> find(const std::string& device_id);

/// Keeps the orientation of a display seen on, while the calling thread has a scope open; the
/// first one kept for a display in a scope stays, as it is what the display showed at the start.
void keep(const std::string& device_id, const PathOrientation& orientation);

}  // namespace orientation_memory
}  // namespace velkor
