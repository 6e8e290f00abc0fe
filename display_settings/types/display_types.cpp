/*
 * Defines equality for the display value types member by member. The larger types compare through
 * the operators of the smaller ones, so changing Rational or Resolution also changes when modes,
 * devices and configurations are equal. Doubles are compared with tolerance in enumerated device
 * data but exactly in a configuration.
 */
#include "display_settings/types/display_types.h"

#include <algorithm>
#include <cmath>

namespace velkor {
namespace {

// The tolerant and the exact rule differ only for the double alternative.
template <typename DoubleEqual>
bool variantEqual(const DoubleOrRational& lhs, const DoubleOrRational& rhs, DoubleEqual double_equal) {
  // A double 60.0 and a Rational 60/1 are unequal. This check also keeps the std::get calls below
  // from throwing.
  if (lhs.index() != rhs.index()) {
    return false;
  }
  if (const auto* lhs_double = std::get_if<double>(&lhs)) {
    return double_equal(*lhs_double, std::get<double>(rhs));
  }
  return std::get<Rational>(lhs) == std::get<Rational>(rhs);
}

bool exactEqual(double lhs, double rhs) { return lhs == rhs; }

}  // namespace

bool fuzzyEqual(double lhs, double rhs) {
  // Scales the tolerance with the operands: 1 and 1 + 1e-13 give 0.1 against 1 and are equal,
  // while 60 and 59.94 are not. Zero equals only zero, since the smaller magnitude is then 0.
  const double difference = std::fabs(lhs - rhs) * 1e12;
  const double smaller = std::min(std::fabs(lhs), std::fabs(rhs));
  // Written as "not less" would let NaN through; >= is false for any NaN operand.
  return smaller >= difference;
}

// Fractions are not reduced, so 60/1 and 120/2 differ.
bool operator==(const Rational& lhs, const Rational& rhs) {
  return lhs.numerator == rhs.numerator && lhs.denominator == rhs.denominator;
}

bool operator==(const Resolution& lhs, const Resolution& rhs) {
  return lhs.width == rhs.width && lhs.height == rhs.height;
}

bool operator==(const Point& lhs, const Point& rhs) { return lhs.x == rhs.x && lhs.y == rhs.y; }

bool operator==(const DisplayMode& lhs, const DisplayMode& rhs) {
  return lhs.refresh_rate == rhs.refresh_rate && lhs.resolution == rhs.resolution;
}

bool operator==(const EdidData& lhs, const EdidData& rhs) {
  return lhs.manufacturer_id == rhs.manufacturer_id && lhs.product_code == rhs.product_code &&
         lhs.serial_number == rhs.serial_number;
}

bool operator==(const EnumeratedDeviceInfo& lhs, const EnumeratedDeviceInfo& rhs) {
  return lhs.resolution == rhs.resolution && variantEqual(lhs.resolution_scale, rhs.resolution_scale, fuzzyEqual) &&
         variantEqual(lhs.refresh_rate, rhs.refresh_rate, fuzzyEqual) && lhs.primary == rhs.primary &&
         lhs.origin_point == rhs.origin_point && lhs.hdr_state == rhs.hdr_state;
}

bool operator==(const EnumeratedDevice& lhs, const EnumeratedDevice& rhs) {
  return lhs.device_id == rhs.device_id && lhs.monitor_device_path == rhs.monitor_device_path &&
         lhs.display_name == rhs.display_name && lhs.friendly_name == rhs.friendly_name && lhs.edid == rhs.edid &&
         lhs.info == rhs.info && lhs.supported_refresh_rates == rhs.supported_refresh_rates;
}

bool operator==(const SingleDisplayConfiguration& lhs, const SingleDisplayConfiguration& rhs) {
  // Once both sides agree on having a rate, testing one of them is enough before dereferencing
  // both.
  if (lhs.refresh_rate.has_value() != rhs.refresh_rate.has_value()) {
    return false;
  }
  if (lhs.refresh_rate && !variantEqual(*lhs.refresh_rate, *rhs.refresh_rate, exactEqual)) {
    return false;
  }
  return lhs.device_id == rhs.device_id && lhs.device_prep == rhs.device_prep && lhs.resolution == rhs.resolution &&
         lhs.hdr_state == rhs.hdr_state;
}

bool operator==(const WorkaroundSettings& lhs, const WorkaroundSettings& rhs) {
  return lhs.hdr_blank_delay == rhs.hdr_blank_delay;
}

}  // namespace velkor
