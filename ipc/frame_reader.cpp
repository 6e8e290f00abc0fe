#include "ipc/frame_reader.h"

#include "logging/logging.h"

#include <algorithm>
#include <cstring>

namespace platf::dxgi {

std::uint32_t read_le32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(kFrameHeaderSize + payload.size());
  frame[0] = static_cast<std::uint8_t>(length & 0xFF);
  frame[1] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  frame[2] = static_cast<std::uint8_t>((length >> 16) & 0xFF);
  frame[3] = static_cast<std::uint8_t>((length >> 24) & 0xFF);
  if (!payload.empty()) {
    std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  }
  return frame;
}

void FrameReader::append(std::span<const std::uint8_t> bytes) {
  if (discard_remaining_ > 0) {
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(discard_remaining_, bytes.size()));
    discard_remaining_ -= skipped;
    bytes = bytes.subspan(skipped);
  }
  if (bytes.empty()) {
    return;
  }
  // Delivered bytes are reclaimed only here, so a burst of small frames costs one shift, not one each.
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FrameReader::consume(std::size_t count) {
  start_ += count;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
}

bool FrameReader::extract(std::span<std::uint8_t> destination, std::uint64_t &bytes_read) {
  bytes_read = 0;
  while (buffered() >= kFrameHeaderSize) {
    const std::uint32_t length = read_le32({front(), kFrameHeaderSize});
    if (length == 0) {
      // An empty frame is whole in its four bytes. Skipping them one by one would let a window
      // such as 00 00 05 00 (the empty frame's tail and the next header) read as a valid length
      // and wait for bytes that never come.
      consume(kFrameHeaderSize);
      continue;
    }
    if (!is_valid_frame_length(length)) {
      consume(1);
      continue;
    }
    if (length > destination.size()) {
      BOOST_LOG(logging::error_logger) << "Dropping framed message of " << length << " bytes: larger than the receive buffer of "
                              << destination.size() << " bytes";
      const std::size_t whole = kFrameHeaderSize + length;
      const std::size_t here = std::min(whole, buffered());
      discard_remaining_ = whole - here;
      consume(here);
      continue;
    }
    if (buffered() < kFrameHeaderSize + length) {
      return false;
    }
    std::memcpy(destination.data(), front() + kFrameHeaderSize, length);
    consume(kFrameHeaderSize + length);
    bytes_read = length;
    return true;
  }
  return false;
}

void FrameReader::clear() {
  buffer_.clear();
  start_ = 0;
  discard_remaining_ = 0;
}

}  // namespace platf::dxgi
