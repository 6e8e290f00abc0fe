#pragma once

// Builders shared by the capture helper's tests.

#include "capture_helper/config_data.h"

#include <cstdint>
#include <string>
#include <vector>

namespace capture_helper::testing {

// The 80 configuration bytes as the host writes them; a name of 32 units or more fills the field
// without a NUL.
inline std::vector<std::uint8_t> config_bytes(std::int32_t hdr, std::int32_t log_level, std::u16string name,
                                              std::uint32_t luid_low, std::int32_t luid_high) {
  std::vector<std::uint8_t> bytes(kConfigDataSize, 0);
  auto put32 = [&](std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      bytes[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  };
  put32(0, static_cast<std::uint32_t>(hdr));
  put32(4, static_cast<std::uint32_t>(log_level));
  for (std::size_t i = 0; i < name.size() && i < kDisplayNameUnits; ++i) {
    bytes[8 + 2 * i] = static_cast<std::uint8_t>(name[i] & 0xFF);
    bytes[9 + 2 * i] = static_cast<std::uint8_t>(name[i] >> 8);
  }
  put32(72, luid_low);
  put32(76, static_cast<std::uint32_t>(luid_high));
  return bytes;
}

}  // namespace capture_helper::testing
