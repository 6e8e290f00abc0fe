#include "display_settings/types/json_numbers.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace velkor::json_numbers {
namespace {

[[noreturn]] void refuse(const nlohmann::json& value, const char* key, const char* kind) {
  throw std::out_of_range("Value " + value.dump() + " of key '" + key + "' is out of range for " + kind + "!");
}

// Limits are given as the exclusive floating bounds of what truncates into range, so a double
// is checked before it is cast.
template <typename Target>
Target readRanged(const nlohmann::json& value, const char* key, const char* kind, double lower_exclusive,
                  double upper_exclusive) {
  using Limits = std::numeric_limits<Target>;
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(Limits::max())) {
        refuse(value, key, kind);
      }
      return static_cast<Target>(number);
    }
    case nlohmann::json::value_t::number_integer: {
      const auto number = value.get<std::int64_t>();
      if (number < static_cast<std::int64_t>(Limits::min()) ||
          (number > 0 && static_cast<std::uint64_t>(number) > static_cast<std::uint64_t>(Limits::max()))) {
        refuse(value, key, kind);
      }
      return static_cast<Target>(number);
    }
    case nlohmann::json::value_t::number_float: {
      const auto number = value.get<double>();
      if (!(number > lower_exclusive && number < upper_exclusive)) {
        refuse(value, key, kind);
      }
      return static_cast<Target>(number);
    }
    default:
      // The library's own conversion raises its type error for every other kind.
      return value.get<Target>();
  }
}

}  // namespace

std::uint32_t readUint32(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  if (value.is_boolean()) {
    return value.get<bool>() ? 1U : 0U;
  }
  // A negative fraction such as -0.5 would truncate to 0 but is still a negative input.
  if (value.is_number_float() && value.get<double>() < 0.0) {
    refuse(value, key, "an unsigned 32-bit number");
  }
  return readRanged<std::uint32_t>(value, key, "an unsigned 32-bit number", -1.0, 4294967296.0);
}

std::int32_t readInt32(const nlohmann::json& object, const char* key) {
  const auto& value = object.at(key);
  if (value.is_boolean()) {
    return value.get<bool>() ? 1 : 0;
  }
  return readRanged<std::int32_t>(value, key, "a signed 32-bit number", -2147483649.0, 2147483648.0);
}

std::int64_t readInt64(const nlohmann::json& value, const char* key) {
  if (!value.is_number()) {
    return value.get<std::int64_t>();
  }
  return readRanged<std::int64_t>(value, key, "a signed 64-bit number", -9223372036854777856.0, 9223372036854775808.0);
}

}  // namespace velkor::json_numbers
