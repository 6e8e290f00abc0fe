// EDID blocks as a monitor or a damaged registry value may hand them over; the input is the
// block. Properties: a block is read exactly when its base block is whole, starts with the fixed
// header, sums to zero and names three letters A to Z, and then the three fields are the bytes
// at offsets 8 to 15.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "display_settings/types/display_types.h"
#include "display_settings/types/logger.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

bool readable(const std::vector<std::uint8_t>& block) {
  static const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (block.size() < 128 || !std::equal(header, header + 8, block.begin())) {
    return false;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    sum += block[i];
  }
  const unsigned letters = (block[8] << 8) | block[9];
  for (const unsigned shift : {10u, 5u, 0u}) {
    const unsigned letter = (letters >> shift) & 0x1F;
    if (letter < 1 || letter > 26) {
      return false;
    }
  }
  return sum % 256 == 0;
}

unsigned hex_value(char digit) {
  check((digit >= '0' && digit <= '9') || (digit >= 'A' && digit <= 'F'));
  return digit <= '9' ? digit - '0' : digit - 'A' + 10;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velkor::Logger::get().setCustomCallback([](velkor::Logger::LogLevel, std::string) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> block(data, data + size);
  std::vector<std::byte> bytes(size);
  std::transform(block.begin(), block.end(), bytes.begin(), [](std::uint8_t b) { return std::byte{b}; });
  const auto edid = velkor::EdidData::parse(bytes);
  check(edid.has_value() == readable(block));
  if (!edid) {
    return 0;
  }
  const auto& id = edid->manufacturer_id;
  check(id.size() == 3);
  const unsigned letters = ((id[0] - 64u) << 10) | ((id[1] - 64u) << 5) | (id[2] - 64u);
  check(letters == (((block[8] << 8) | block[9]) & 0x7FFF));
  check(edid->product_code.size() == 4);
  unsigned product = 0;
  for (const char digit : edid->product_code) {
    product = product * 16 + hex_value(digit);
  }
  check(product == static_cast<unsigned>(block[10] | (block[11] << 8)));
  check(edid->serial_number == (block[12] | (block[13] << 8) | (block[14] << 16) | (std::uint32_t{block[15]} << 24)));
  return 0;
}
