/*
 * Normalizes display names for comparison and filters repeated modes through a hash set.
 */
#include "display_settings/windows/api_mode_utils.h"

#include <cctype>

namespace velkor {

std::string normalizeDisplayName(const std::string& name) {
  std::string text;
  text.reserve(name.size());
  for (const char c : name) {
    // The cast matters: tolower() is undefined for negative char values.
    text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (text.rfind("\\\\.\\", 0) == 0) {
    text.erase(0, 4);
  }
  // Must follow the prefix removal, or the prefix's own backslash would empty the name.
  if (const auto slash = text.find('\\'); slash != std::string::npos) {
    text.erase(slash);
  }
  return text;
}

std::size_t DisplayModeKeyHash::operator()(const DisplayModeKey& key) const noexcept {
  std::uint64_t h = key.width;
  // Fields wider than 16 bits, such as a numerator of 144000, overlap their neighbour; key
  // equality settles collisions.
  h = (h << 16) ^ key.height;
  h = (h << 16) ^ key.numerator;
  h = (h << 16) ^ key.denominator;
  return static_cast<std::size_t>(h);
}

bool insertUniqueDisplayMode(DisplayModeSet& seen, const DisplayMode& mode) {
  return seen
      .insert(
          {mode.resolution.width, mode.resolution.height, mode.refresh_rate.numerator, mode.refresh_rate.denominator})
      .second;
}

}  // namespace velkor
