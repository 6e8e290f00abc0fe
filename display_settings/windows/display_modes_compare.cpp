/*
 * Compares display modes and picks the nearest one from a list. Sizes and shapes are compared in
 * 64-bit integers and so without rounding, while rates are turned into floating point and compared
 * by value or distance. The functions keep no state between calls.
 */
#include "display_settings/windows/display_modes_compare.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velkor::win_utils {

namespace {

constexpr double kRefreshRateTolerance = 0.9;

// The width is widened before the multiplication; a product taken in 32 bits would wrap for
// 65536x65536.
std::uint64_t pixelCount(const Resolution& resolution) {
  return static_cast<std::uint64_t>(resolution.width) * resolution.height;
}

// Subtracts the smaller from the larger, as an unsigned difference below zero would wrap to a huge
// value.
std::uint64_t absoluteDifference(std::uint64_t lhs, std::uint64_t rhs) { return lhs > rhs ? lhs - rhs : rhs - lhs; }

// Exact, so nearly equal shapes differ: 1366x768 against 1920x1080 compares 768 * 1920 = 1474560
// with 1366 * 1080 = 1475280.
bool sameAspectRatio(const Resolution& lhs, const Resolution& rhs) {
  return static_cast<std::uint64_t>(lhs.height) * rhs.width == static_cast<std::uint64_t>(lhs.width) * rhs.height;
}

}  // namespace

bool fuzzyEqualRefreshRates(const Rational& lhs, const Rational& rhs) {
  if (lhs.denominator == 0 || rhs.denominator == 0) {
    return false;
  }
  const double lhs_value = static_cast<double>(lhs.numerator) / lhs.denominator;
  const double rhs_value = static_cast<double>(rhs.numerator) / rhs.denominator;
  return std::fabs(lhs_value - rhs_value) <= kRefreshRateTolerance;
}

bool fuzzyEqualModes(const DisplayMode& lhs, const DisplayMode& rhs) {
  return lhs.resolution.width == rhs.resolution.width && lhs.resolution.height == rhs.resolution.height &&
         fuzzyEqualRefreshRates(lhs.refresh_rate, rhs.refresh_rate);
}

bool fuzzyEqualModeMaps(const DeviceDisplayModeMap& actual, const DeviceDisplayModeMap& expected) {
  return std::all_of(expected.begin(), expected.end(), [&actual](const auto& entry) {
    const auto found = actual.find(entry.first);
    return found != actual.end() && fuzzyEqualModes(found->second, entry.second);
  });
}

// Zero for an invalid rate keeps the distance calculations finite; fuzzyEqualRefreshRates rejects
// such a rate instead.
double refreshRateValue(const Rational& rate) {
  return rate.denominator == 0 ? 0.0 : static_cast<double>(rate.numerator) / rate.denominator;
}

std::optional<DisplayMode> closestSupportedMode(const DisplayMode& requested, const std::vector<DisplayMode>& supported,
                                                bool same_aspect_only) {
  const double target_rate = refreshRateValue(requested.refresh_rate);
  const std::uint64_t target_pixels = pixelCount(requested.resolution);

  std::optional<DisplayMode> best;
  std::uint64_t best_score = 0;
  double best_rate_distance = 0.0;
  for (const auto& mode : supported) {
    if (same_aspect_only && !sameAspectRatio(requested.resolution, mode.resolution)) {
      continue;
    }
    const std::uint64_t score = absoluteDifference(pixelCount(mode.resolution), target_pixels);
    const double rate_distance = std::fabs(refreshRateValue(mode.refresh_rate) - target_rate);
    // Size outweighs rate: for 1920x1080 at 144 Hz, a 1920x1080 mode at 60 Hz (score 0) beats
    // 1280x720 at 144 Hz (score 1152000). The strict comparisons keep the earlier mode on a tie.
    if (!best || score < best_score || (score == best_score && rate_distance < best_rate_distance)) {
      best = mode;
      best_score = score;
      best_rate_distance = rate_distance;
    }
  }
  return best;
}

bool refreshRateLess(const Rational& lhs, const Rational& rhs) {
  if (lhs.denominator != 0 && rhs.denominator != 0) {
    // Extended precision keeps near-equal fractions such as 60000/1001 and 59940/1000 apart.
    const long double lhs_value = static_cast<long double>(lhs.numerator) / lhs.denominator;
    const long double rhs_value = static_cast<long double>(rhs.numerator) / rhs.denominator;
    if (lhs_value != rhs_value) {
      return lhs_value < rhs_value;
    }
    // Equal values are ordered by their fractions, so 60/1 and 120/2 get a fixed order instead of
    // counting as equivalent.
    if (lhs.numerator != rhs.numerator) {
      return lhs.numerator < rhs.numerator;
    }
    return lhs.denominator < rhs.denominator;
  }
  return lhs.numerator < rhs.numerator;
}

void sortRefreshRates(std::vector<Rational>& rates) {
  // With zero denominators mixed in, the order is not a strict weak ordering; a merge sort
  // stays inside the vector whatever the comparator says, where std::sort may not.
  std::stable_sort(rates.begin(), rates.end(), refreshRateLess);
}

}  // namespace velkor::win_utils
