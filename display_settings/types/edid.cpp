/*
 * Turns the first 128 bytes of an EDID block into a three-letter manufacturer id, a hexadecimal
 * product code and a serial number. The checks run in the order size, header, checksum, letters,
 * and the first that fails ends the parse with an empty optional. Size has to come before the rest
 * because the later reads index the vector without bounds checks. Every rejection except that of
 * empty input also logs a warning.
 */
#include <algorithm>
#include <array>
#include <cstdio>

#include "display_settings/types/display_types.h"
#include "display_settings/types/logger.h"

namespace velkor {
namespace {

constexpr std::size_t kBaseBlockSize{128};

void warn(const std::string& text) {
  if (Logger::get().isLogLevelEnabled(Logger::LogLevel::Warning)) {
    LogWriter{Logger::LogLevel::Warning} << text;
  }
}

const std::vector<std::byte>& fixedHeader() {
  static const std::vector<std::byte> header{std::byte{0x00}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
                                             std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0x00}};
  return header;
}

std::uint32_t byteAt(const std::vector<std::byte>& data, std::size_t offset) {
  return std::to_integer<std::uint32_t>(data[offset]);
}

}  // namespace

std::optional<EdidData> EdidData::parse(const std::vector<std::byte>& data) {
  if (data.empty()) {
    return std::nullopt;
  }
  if (data.size() < kBaseBlockSize) {
    warn("EDID data size is too small: " + std::to_string(data.size()));
    return std::nullopt;
  }
  const auto& header = fixedHeader();
  if (!std::equal(header.begin(), header.end(), data.begin())) {
    warn("EDID data does not contain fixed header.");
    return std::nullopt;
  }

  // Only the base block is summed: extension blocks carry checksums of their own.
  std::uint32_t sum{0};
  for (std::size_t index = 0; index < kBaseBlockSize; ++index) {
    sum += byteAt(data, index);
  }
  if (sum % 256 != 0) {
    warn("EDID checksum verification failed.");
    return std::nullopt;
  }

  // Three 5-bit letters packed big-endian into bytes 8-9; bit 7 of byte 8 is reserved.
  const std::uint32_t packed = (byteAt(data, 8) << 8) | byteAt(data, 9);
  // Bytes 0x04 0x43 pack to 0x0443 and split into 1, 2 and 3, giving "ABC"; the masks drop the
  // reserved bit, so its value does not matter.
  const std::array<std::uint32_t, 3> letters{(packed >> 10) & 0x1F, (packed >> 5) & 0x1F, packed & 0x1F};
  std::string manufacturer;
  for (const std::uint32_t letter : letters) {
    if (letter < 1 || letter > 26) {
      warn("EDID manufacturer id is out of range.");
      return std::nullopt;
    }
    manufacturer.push_back(static_cast<char>(64 + letter));
  }

  // Low byte first, unlike the letters: 0x34 0x12 gives 0x1234 and the text "1234", zero-padded to
  // four digits.
  const std::uint32_t product = byteAt(data, 10) | (byteAt(data, 11) << 8);
  std::array<char, 8> product_text{};
  std::snprintf(product_text.data(), product_text.size(), "%04X", static_cast<unsigned>(product));

  // Also low byte first; byteAt returns an unsigned 32-bit value, so shifting byte 15 by 24 cannot
  // reach a sign bit.
  const std::uint32_t serial =
      byteAt(data, 12) | (byteAt(data, 13) << 8) | (byteAt(data, 14) << 16) | (byteAt(data, 15) << 24);

  return EdidData{manufacturer, product_text.data(), serial};
}

}  // namespace velkor
