#pragma once

// Helpers of the supported-modes walk that need no platform: the display-name comparison and the
// duplicate filter of the mode lists.

#include <cstdint>
#include <string>
#include <unordered_set>

#include "display_settings/types/display_types.h"

namespace velkor {

// Lower case (current locale), without a leading \\.\ and without anything from the first
// remaining backslash on: \\.\DISPLAY1 and DISPLAY1\Monitor0 both give display1.
[[nodiscard]] std::string normalizeDisplayName(const std::string& name);

struct DisplayModeKey {
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t numerator;
  std::uint32_t denominator;
  bool operator==(const DisplayModeKey&) const = default;
};

struct DisplayModeKeyHash {
  std::size_t operator()(const DisplayModeKey& key) const noexcept;
};

using DisplayModeSet = std::unordered_set<DisplayModeKey, DisplayModeKeyHash>;

// True when the mode was not in the set yet (fractions are not reduced: 60/1 and 120/2 differ).
bool insertUniqueDisplayMode(DisplayModeSet& seen, const DisplayMode& mode);

}  // namespace velkor
