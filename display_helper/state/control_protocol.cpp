/*
 * Translates between raw control pipe bytes and a type with its payload, without keeping any
 * state. Decoding tries the length-prefixed layout first and falls back to the plain one, so a
 * sender may use either without announcing it. The apply result and the heartbeat reply are built
 * in the plain layout.
 */
#include "display_helper/state/control_protocol.h"

#include <stdexcept>

namespace display_helper {

std::optional<ControlMessage> decode_control_message(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return std::nullopt;
  }
  const std::uint64_t size = bytes.size();
  // Four length bytes and a type byte are the least a prefixed message can have, which also makes
  // the reads of bytes[0] to bytes[4] valid.
  if (size >= 5) {
    const std::uint64_t n = static_cast<std::uint64_t>(bytes[0]) | (static_cast<std::uint64_t>(bytes[1]) << 8) |
                            (static_cast<std::uint64_t>(bytes[2]) << 16) | (static_cast<std::uint64_t>(bytes[3]) << 24);
    // n + 4 in 64 bits: a 32-bit sum would wrap for a length near 2^32 and pass the check.
    if (n != 0 && n + 4 <= size) {
      ControlMessage message;
      message.type = bytes[4];
      // n counts the type byte, so the payload is n - 1 bytes from offset 5. For 03 00 00 00 01 7B
      // 7D, n is 3, 3 + 4 fits the 7 bytes, the type is 1 and the payload is 7B 7D. The n != 0
      // test keeps n - 1 from wrapping.
      const auto payload = bytes.subspan(5, static_cast<std::size_t>(n - 1));
      message.payload.assign(payload.begin(), payload.end());
      return message;
    }
  }
  ControlMessage message;
  message.type = bytes[0];
  // The input is not empty here, so begin() + 1 is valid; a lone type byte gives an empty payload.
  message.payload.assign(bytes.begin() + 1, bytes.end());
  return message;
}

std::vector<std::uint8_t> encode_plain_message(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 1);
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode_length_prefixed_message(std::uint8_t type, std::span<const std::uint8_t> payload) {
  const std::uint64_t n = static_cast<std::uint64_t>(payload.size()) + 1;
  if (n > 0xFFFFFFFFull) {
    throw std::length_error("control message payload too large for a 32-bit length");
  }
  std::vector<std::uint8_t> out;
  out.reserve(payload.size() + 5);
  // Low byte first, matching the shifts in decode_control_message: a two-byte payload has n = 3
  // and is sent as 03 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<std::uint8_t>((n >> shift) & 0xFF));
  }
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> encode_apply_result(bool success, std::string_view error_text) {
  std::vector<std::uint8_t> out;
  out.reserve(2 + error_text.size());
  out.push_back(static_cast<std::uint8_t>(MessageType::ApplyResult));
  out.push_back(success ? 1 : 0);
  out.insert(out.end(), error_text.begin(), error_text.end());
  return out;
}

std::vector<std::uint8_t> encode_heartbeat_reply() { return {static_cast<std::uint8_t>(MessageType::Heartbeat)}; }

std::string payload_text(const ControlMessage& message) {
  return std::string(message.payload.begin(), message.payload.end());
}

}  // namespace display_helper
