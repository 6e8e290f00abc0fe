#pragma once

// Reassembles length-prefixed frames from a byte stream that arrives in arbitrary pieces.
// Wire form: a little-endian 32-bit payload length, then the payload.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platf::dxgi {

inline constexpr std::uint32_t kMaxFrameLength = 0x200000;
inline constexpr std::size_t kFrameHeaderSize = 4;

[[nodiscard]] std::uint32_t read_le32(std::span<const std::uint8_t> bytes);
[[nodiscard]] constexpr bool is_valid_frame_length(std::uint32_t length) {
  return length >= 1 && length <= kMaxFrameLength;
}

// One frame as it goes on the wire: header and payload in one buffer, so it leaves in one write.
[[nodiscard]] std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload);

class FrameReader {
public:
  void append(std::span<const std::uint8_t> bytes);

  // Moves the next complete frame's payload into `destination`. A frame that can never fit the
  // destination is dropped (logged) rather than left blocking every frame behind it.
  [[nodiscard]] bool extract(std::span<std::uint8_t> destination, std::uint64_t &bytes_read);

  void clear();
  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - start_; }

private:
  [[nodiscard]] const std::uint8_t *front() const { return buffer_.data() + start_; }
  void consume(std::size_t count);

  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
  // Payload bytes of a dropped frame that are still to come and must be discarded on arrival.
  std::uint64_t discard_remaining_ = 0;
};

}  // namespace platf::dxgi
