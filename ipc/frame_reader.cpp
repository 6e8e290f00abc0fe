/*
 * Turns payloads into length-prefixed frames and cuts frames back out of a byte stream. Incoming
 * bytes are placed at the end of one growing buffer through prepare and commit, and extract takes
 * payloads from its front. Live bytes lie between begin_ and end_, with begin_ <= end_ <=
 * capacity_. When extract drops a frame that has not fully arrived, it records how many bytes are
 * still due, and commit throws those away as they come in.
 */
#include "ipc/frame_reader.h"

#include "logging/logging.h"

#include <algorithm>
#include <cstring>

namespace platf::dxgi {

// Needs at least four bytes; the size is not checked here. The casts come before the shifts
// because a byte of 128 or more, promoted to a signed int, would reach the sign bit when shifted
// by 24.
std::uint32_t read_le32(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void write_frame_header(std::uint32_t length, std::span<std::uint8_t, 4> header) {
  header[0] = static_cast<std::uint8_t>(length & 0xFF);
  header[1] = static_cast<std::uint8_t>((length >> 8) & 0xFF);
  header[2] = static_cast<std::uint8_t>((length >> 16) & 0xFF);
  header[3] = static_cast<std::uint8_t>((length >> 24) & 0xFF);
}

// Reuses the capacity of frame, so payload must not point into it. Length 258 gives the header 02
// 01 00 00. The length is not checked against kMaxFrameLength, so callers must keep to it for
// extract to accept the frame.
void encode_frame_into(std::vector<std::uint8_t>& frame, std::span<const std::uint8_t> payload) {
  std::uint8_t header[kFrameHeaderSize];
  write_frame_header(static_cast<std::uint32_t>(payload.size()), header);
  frame.clear();
  frame.reserve(kFrameHeaderSize + payload.size());
  frame.insert(frame.end(), header, header + kFrameHeaderSize);
  frame.insert(frame.end(), payload.begin(), payload.end());
}

std::vector<std::uint8_t> encode_frame(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  encode_frame_into(frame, payload);
  return frame;
}

std::size_t FrameReader::next_read_size() const {
  if (discard_remaining_ > 0) {
    // At least kMinRead is asked for even when less is due. Bytes beyond the dropped frame belong
    // to later frames, and commit keeps them.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(discard_remaining_, kMinRead, kMaxFrameLength));
  }
  if (buffered() >= kFrameHeaderSize) {
    // The rest of a large frame comes in one read rather than in many small ones.
    const std::uint32_t length = read_le32({front(), kFrameHeaderSize});
    if (is_valid_frame_length(length) && kFrameHeaderSize + length > buffered()) {
      // With only the header of a 100,000-byte frame held, this asks for 100,000 bytes; for a
      // 1,000-byte frame it asks for 65,536.
      return std::max(kMinRead, kFrameHeaderSize + length - buffered());
    }
  }
  return kMinRead;
}

void FrameReader::make_room(std::size_t count) {
  if (capacity_ - end_ >= count) {
    return;
  }
  const std::size_t live = buffered();
  // Slides the live bytes to the front when that frees enough room. With capacity 98,304 and live
  // bytes from 90,000 to 91,000, a request for 65,536 fits after the move. The ranges can overlap,
  // hence memmove.
  if (capacity_ - live >= count && begin_ > 0) {
    std::memmove(data_.get(), front(), live);
  } else {
    const std::size_t grown = std::max(live + count, capacity_ + capacity_ / 2);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    if (live > 0) {
      std::memcpy(bigger.get(), front(), live);
    }
    data_ = std::move(bigger);
    capacity_ = grown;
  }
  // Set only after the copy, because front() depends on the old begin_.
  begin_ = 0;
  end_ = live;
}

std::span<std::uint8_t> FrameReader::prepare() {
  const std::size_t size = next_read_size();
  make_room(size);
  return {data_.get() + end_, size};
}

void FrameReader::commit(std::size_t count) {
  end_ += std::min(count, capacity_ - end_);
  if (discard_remaining_ > 0) {
    // A drop empties the reader, so what just arrived is at the front.
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(discard_remaining_, buffered()));
    discard_remaining_ -= skipped;
    consume(skipped);
  }
}

// bytes must not point into this reader's storage, which prepare may move or replace. The loop
// always advances, as prepare gives at least kMinRead bytes of room.
void FrameReader::append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto room = prepare();
    const std::size_t count = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), count);
    commit(count);
    bytes = bytes.subspan(count);
  }
}

void FrameReader::consume(std::size_t count) {
  begin_ += count;
  // Going back to the start once empty makes the full capacity available again without a move.
  if (begin_ == end_) {
    begin_ = 0;
    end_ = 0;
  }
}

bool FrameReader::extract(std::span<std::uint8_t> destination, std::uint64_t& bytes_read) {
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
      // The length cannot be real, so the stream is out of step: one byte is dropped and the next
      // four are tried as a header.
      consume(1);
      continue;
    }
    // Tested before completeness, so an oversized frame is dropped without waiting for its end.
    // With length 5,000, room for 1,000 and 104 bytes held, those 104 go and 4,900 remain to be
    // discarded.
    if (length > destination.size()) {
      BOOST_LOG(logging::error_logger) << "Dropping framed message of " << length
                                       << " bytes: larger than the receive buffer of " << destination.size()
                                       << " bytes";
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

bool FrameReader::large_partial_frame(std::size_t capacity, PartialFrame& frame) const {
  if (discard_remaining_ > 0 || buffered() < kFrameHeaderSize) {
    return false;
  }
  const std::uint32_t length = read_le32({front(), kFrameHeaderSize});
  // With length 100,000 and 1,004 bytes held, 99,000 are missing and the frame qualifies; with
  // 50,000 held, 50,004 are missing, below kMinRead, and it does not.
  if (!is_valid_frame_length(length) || length > capacity || kFrameHeaderSize + length <= buffered() ||
      kFrameHeaderSize + length - buffered() < kMinRead) {
    return false;
  }
  frame.length = length;
  // A view into the reader's storage, empty if only the header has come. Nothing is consumed here.
  frame.payload_so_far = {front() + kFrameHeaderSize, buffered() - kFrameHeaderSize};
  return true;
}

// Keeps the storage for reuse. It also forgets a pending discard, so it suits only a stream that
// starts afresh; otherwise the rest of a dropped frame would be read as headers.
void FrameReader::clear() {
  begin_ = 0;
  end_ = 0;
  discard_remaining_ = 0;
}

}  // namespace platf::dxgi
