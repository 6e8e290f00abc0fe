/*
 * Both functions go through the calling thread's current scope, so outside one, find answers none
 * and keep drops what it is given.
 */
#include "display_settings/windows/orientation_memory.h"

namespace velkor::orientation_memory {

std::optional<PathOrientation> find(const std::string& device_id) {
  const auto* memory = ScopedOrientationMemory::current();
  if (memory == nullptr) {
    return std::nullopt;
  }
  const auto found = memory->orientations.find(device_id);
  return found == memory->orientations.end() ? std::nullopt : std::optional<PathOrientation>{found->second};
}

void keep(const std::string& device_id, const PathOrientation& orientation) {
  auto* memory = ScopedOrientationMemory::current();
  if (memory == nullptr || device_id.empty()) {
    return;
  }
  // emplace leaves an existing entry alone, so a second reading of the same id changes nothing.
  memory->orientations.emplace(device_id, orientation);
}

}  // namespace velkor::orientation_memory
