#pragma once

// Tolerant comparisons and choices over display modes. Platform-free: the settings manager
// and the display helper service use them on the host as well.

#include <optional>
#include <vector>

#include "display_settings/types/display_types.h"

namespace velkor::win_utils {

// Within 0.9 Hz of each other, so 59.94 Hz (60000/1001) counts as 60 Hz. A zero denominator
// never matches.
[[nodiscard]] bool fuzzyEqualRefreshRates(const Rational& lhs, const Rational& rhs);

// Same width and height, and fuzzy-equal refresh rates.
[[nodiscard]] bool fuzzyEqualModes(const DisplayMode& lhs, const DisplayMode& rhs);

// Every entry of `expected` has a fuzzy-equal entry under the same id in `actual`; extra
// entries of `actual` are ignored, so an empty `expected` always matches.
[[nodiscard]] bool fuzzyEqualModeMaps(const DeviceDisplayModeMap& actual, const DeviceDisplayModeMap& expected);

// The supported mode nearest in pixel count to the requested one, refresh rate breaking ties;
// the earlier mode wins a full tie. With same_aspect_only, only modes of the requested aspect
// ratio are candidates.
[[nodiscard]] std::optional<DisplayMode> closestSupportedMode(const DisplayMode& requested,
                                                              const std::vector<DisplayMode>& supported,
                                                              bool same_aspect_only);

// The refresh rate as a number; 0.0 for a zero denominator.
[[nodiscard]] double refreshRateValue(const Rational& rate);

// Ascending by value, then by numerator and denominator (59940/1000 < 60/1 < 120/2).
[[nodiscard]] bool refreshRateLess(const Rational& lhs, const Rational& rhs);
void sortRefreshRates(std::vector<Rational>& rates);

}  // namespace velkor::win_utils
