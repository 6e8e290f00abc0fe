#include "ipc/frame_reader.h"

#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platf::dxgi {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t length) {
  Bytes bytes(kFrameHeaderSize);
  write_frame_header(length, std::span<std::uint8_t, 4>(bytes.data(), 4));
  return bytes;
}

// A frame too large for the caller is dropped as soon as its header is in: none of its bytes is
// held while the rest of it arrives (a peer could otherwise make the reader hold 2 MiB for nothing),
// it is reported once, and the frame behind it is delivered.
struct OversizeCase {
  const char* name;
  std::uint32_t length;
  std::size_t capacity;
  // How the frame's bytes after its header arrive; the last piece carries the next frame too.
  std::vector<std::size_t> pieces;
};

void PrintTo(const OversizeCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_frame_reader_oversize : public ::testing::TestWithParam<OversizeCase> {};

TEST_P(ipc_messaging_frame_reader_oversize, holds_none_of_it_and_delivers_the_next_frame) {
  const auto& row = GetParam();
  testing::LogCapture log;
  FrameReader reader;
  Bytes destination(row.capacity);
  std::uint64_t got = 0;
  const std::string dropped = "4|Dropping framed message of " + std::to_string(row.length) + " bytes";

  std::size_t left = row.length;
  Bytes first = header(row.length);
  first.insert(first.end(), row.pieces.front(), 0x5A);
  left -= row.pieces.front();
  reader.append(first);
  EXPECT_FALSE(reader.extract(destination, got));
  EXPECT_EQ(reader.buffered(), 0u) << "bytes of the dropped frame are held";
  EXPECT_EQ(log.count(dropped), 1u) << log.text();

  for (std::size_t i = 1; i < row.pieces.size(); ++i) {
    Bytes piece(row.pieces[i], 0x5A);
    left -= row.pieces[i];
    if (i + 1 == row.pieces.size()) {
      ASSERT_EQ(left, 0u) << "the pieces must add up to the frame";
      const Bytes next = {0x02, 0x00, 0x00, 0x00, 'o', 'k'};
      piece.insert(piece.end(), next.begin(), next.end());
    }
    reader.append(piece);
    if (left > 0) {
      EXPECT_FALSE(reader.extract(destination, got)) << "piece " << i;
      EXPECT_EQ(reader.buffered(), 0u) << "piece " << i << ": bytes of the dropped frame are held";
    }
  }
  ASSERT_TRUE(reader.extract(destination, got));
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(Bytes(destination.begin(), destination.begin() + 2), (Bytes{'o', 'k'}));
  EXPECT_EQ(reader.buffered(), 0u);
  EXPECT_EQ(log.count(dropped), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    frames, ipc_messaging_frame_reader_oversize,
    ::testing::Values(OversizeCase{"largest_frame_in_pieces", kMaxFrameLength, 65536, {1000, 1 << 20, 1048576 - 1000}},
                      OversizeCase{"one_byte_over_in_two_pieces", 65537, 65536, {60000, 5537}},
                      OversizeCase{"rest_in_many_small_pieces", 70000, 65536, {4, 30000, 30000, 9996}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platf::dxgi
