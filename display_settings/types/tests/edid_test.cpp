/*
 * Checks how raw EDID bytes become a manufacturer id, product code and serial number, and which
 * warning is logged when they are refused. The helpers build a full 128-byte block, give it a
 * valid checksum and then alter it, so a refusal can be traced to its cause. Refused input gives
 * no record and exactly one warning, except empty input, which gives no record and logs nothing.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "display_settings/testing/log_capture.h"
#include "display_settings/types/display_types.h"

namespace velkor {
namespace {

using Bytes = std::vector<std::byte>;

// A base block shaped like a real monitor's: header, identification, filler descriptors and a
// checksum byte that makes the 128 bytes sum to zero.
Bytes edidBlock(std::uint8_t id_high, std::uint8_t id_low, std::uint16_t product, std::uint32_t serial) {
  Bytes block(128, std::byte{0});
  const std::uint8_t header[8]{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  for (std::size_t i = 0; i < 8; ++i) {
    block[i] = std::byte{header[i]};
  }
  // The id is read high byte first as one ignored top bit and three 5-bit letters, with A as 1.
  // The bytes 0x04 0x43 are 0 00001 00010 00011, which reads ABC.
  block[8] = std::byte{id_high};
  block[9] = std::byte{id_low};
  // Product and serial are stored low byte first: 0x1234 becomes 34 12, and 0x12345678 becomes 78
  // 56 34 12.
  block[10] = std::byte(product & 0xFF);
  block[11] = std::byte(product >> 8);
  for (std::size_t i = 0; i < 4; ++i) {
    block[12 + i] = std::byte((serial >> (8 * i)) & 0xFF);
  }
  block[16] = std::byte{12};  // week
  block[17] = std::byte{31};  // year - 1990
  block[18] = std::byte{1};   // version 1.4
  block[19] = std::byte{4};
  for (std::size_t i = 54; i < 126; ++i) {
    // The product exceeds a byte from the start, and the cast keeps its low eight bits: 54 * 7 =
    // 378 is stored as 122.
    block[i] = std::byte{static_cast<std::uint8_t>(i * 7)};
  }
  return block;
}

void fixChecksum(Bytes& block) {
  // Cleared first so that an earlier checksum does not count towards the new sum.
  block[127] = std::byte{0};
  unsigned sum = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    sum += std::to_integer<unsigned>(block[i]);
  }
  // When the other bytes already sum to a multiple of 256 the subtraction gives 256, which the
  // cast turns into the required 0.
  block[127] = std::byte(static_cast<std::uint8_t>(256 - sum % 256));
}

Bytes validBlock(std::uint8_t id_high = 0x04, std::uint8_t id_low = 0x43, std::uint16_t product = 0x1234,
                 std::uint32_t serial = 0x12345678) {
  Bytes block = edidBlock(id_high, id_low, product, serial);
  fixChecksum(block);
  return block;
}

struct EdidCase {
  const char* name;
  Bytes data;
  std::optional<EdidData> expected;
  const char* warning;  // empty: nothing is logged
};

class EdidParseTest : public ::testing::TestWithParam<EdidCase> {};

TEST_P(EdidParseTest, ResultAndWarning) {
  const auto& row = GetParam();
  // Has to exist before parse runs, so that the warnings logged during the call are captured.
  const velkor::testing::LogCapture log;
  EXPECT_EQ(EdidData::parse(row.data), row.expected);
  if (std::string{row.warning}.empty()) {
    EXPECT_TRUE(log.lines().empty());
  } else {
    ASSERT_EQ(log.lines().size(), 1U);
    EXPECT_TRUE(log.contains(Logger::LogLevel::Warning, row.warning)) << log.lines()[0].text;
  }
}

Bytes withExtension() {
  Bytes block = validBlock();
  block.resize(256, std::byte{0xAB});  // neither validated nor summed
  return block;
}

Bytes checksumOffByOne() {
  // Letters of value 0 as well: the checksum is checked first and is what gets reported.
  Bytes block = validBlock(0x00, 0x00);
  // A checksum of 255 wraps to 0 here, which is still one off modulo 256.
  block[127] = std::byte(std::to_integer<std::uint8_t>(block[127]) + 1);
  return block;
}

Bytes badHeader() {
  Bytes block = validBlock();
  block[7] = std::byte{0x01};
  block[6] = std::byte{0xFE};  // keeps the sum, so only the header is wrong
  return block;
}

Bytes bitSevenSet() {
  // 0x84 is 0x04 with the top bit set, so the letters remain ABC. The checksum is computed with
  // that bit included.
  Bytes block = validBlock(0x84, 0x43);
  return block;
}

Bytes truncated(std::size_t size) {
  Bytes block = validBlock();
  block.resize(size);
  return block;
}

// Letters run from 1 to 26, and 0x6B 0x5A holds 26 three times, hence ZZZ. The refused ids place
// 27 first (0x6C 0x21), 27 second (0x07 0x61) and 31 third (0x04 0x3F), so each position is
// checked by itself. Serial 305419896 is 0x12345678 in decimal.
INSTANTIATE_TEST_SUITE_P(
    Rows, EdidParseTest,
    ::testing::Values(
        EdidCase{"Abc", validBlock(), EdidData{"ABC", "1234", 305419896}, ""},
        EdidCase{"Aaa", validBlock(0x04, 0x21), EdidData{"AAA", "1234", 305419896}, ""},
        EdidCase{"Zzz", validBlock(0x6B, 0x5A), EdidData{"ZZZ", "1234", 305419896}, ""},
        EdidCase{"ReservedBitIgnored", bitSevenSet(), EdidData{"ABC", "1234", 305419896}, ""},
        EdidCase{"ProductPadded", validBlock(0x04, 0x43, 0x000A, 0), EdidData{"ABC", "000A", 0}, ""},
        EdidCase{"ProductMax", validBlock(0x04, 0x43, 0xFFFF, 0xFFFFFFFF), EdidData{"ABC", "FFFF", 4294967295U}, ""},
        EdidCase{"ExtensionIgnored", withExtension(), EdidData{"ABC", "1234", 305419896}, ""},
        EdidCase{"Empty", Bytes{}, std::nullopt, ""},
        EdidCase{"TooSmall", truncated(127), std::nullopt, "EDID data size is too small: 127"},
        EdidCase{"OneByte", truncated(1), std::nullopt, "EDID data size is too small: 1"},
        EdidCase{"BadHeader", badHeader(), std::nullopt, "EDID data does not contain fixed header."},
        EdidCase{"ChecksumBeforeLetters", checksumOffByOne(), std::nullopt, "EDID checksum verification failed."},
        EdidCase{"LettersZero", validBlock(0x00, 0x00), std::nullopt, "EDID manufacturer id is out of range."},
        EdidCase{"FirstLetter27", validBlock(0x6C, 0x21), std::nullopt, "EDID manufacturer id is out of range."},
        EdidCase{"SecondLetter27", validBlock(0x07, 0x61), std::nullopt, "EDID manufacturer id is out of range."},
        EdidCase{"ThirdLetter31", validBlock(0x04, 0x3F), std::nullopt, "EDID manufacturer id is out of range."}),
    [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace velkor
