#pragma once

// Reassembles length-prefixed frames from a byte stream that arrives in arbitrary pieces.
// Wire form: a little-endian 32-bit payload length, then the payload.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platf::dxgi {

inline constexpr std::uint32_t kMaxFrameLength = 0x200000;
inline constexpr std::size_t kFrameHeaderSize = 4;

[[nodiscard]] std::uint32_t read_le32(std::span<const std::uint8_t> bytes);
void write_frame_header(std::uint32_t length, std::span<std::uint8_t, 4> header);
[[nodiscard]] constexpr bool is_valid_frame_length(std::uint32_t length) {
  return length >= 1 && length <= kMaxFrameLength;
}

// One frame as it goes on the wire: header and payload in one buffer, so it leaves in one write.
[[nodiscard]] std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload);
void encode_frame_into(std::vector<std::uint8_t>& frame, std::span<const std::uint8_t> payload);

class FrameReader {
 public:
  static constexpr std::size_t kMinRead = 65536;

  void append(std::span<const std::uint8_t> bytes);

  // The next read goes straight into the reader's storage: `prepare` hands out room for it
  // (valid until the next call on the reader), `commit` takes the bytes that arrived.
  [[nodiscard]] std::span<std::uint8_t> prepare();
  void commit(std::size_t count);

  // Moves the next complete frame's payload into `destination`. A frame that can never fit the
  // destination is dropped (logged) rather than left blocking every frame behind it.
  [[nodiscard]] bool extract(std::span<std::uint8_t> destination, std::uint64_t& bytes_read);

  // The frame at the front when its header is in but not the rest of it, the payload fits a
  // destination of `capacity` bytes, and enough is missing that reading it straight into the
  // destination beats reading it here and copying it out.
  struct PartialFrame {
    std::uint32_t length = 0;
    std::span<const std::uint8_t> payload_so_far;
  };
  [[nodiscard]] bool large_partial_frame(std::size_t capacity, PartialFrame& frame) const;

  void clear();
  [[nodiscard]] std::size_t buffered() const { return end_ - begin_; }
  // No bytes held and none of a dropped frame still to be discarded.
  [[nodiscard]] bool holds_nothing() const { return buffered() == 0 && discard_remaining_ == 0; }

 private:
  [[nodiscard]] const std::uint8_t* front() const { return data_.get() + begin_; }
  [[nodiscard]] std::size_t next_read_size() const;
  void consume(std::size_t count);
  void make_room(std::size_t count);

  // Not a vector: growing it must not zero-fill room that a read is about to overwrite.
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // Bytes of a dropped frame that are still to come and must be discarded on arrival.
  std::uint64_t discard_remaining_ = 0;
};

}  // namespace platf::dxgi
