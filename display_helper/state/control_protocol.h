#pragma once

// The control messages between the streaming host and the display helper: one frame payload
// each, in a plain layout (type byte, payload) or a length-prefixed one (little-endian uint32
// n, then n bytes of type and payload, anything after them ignored).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace display_helper {

enum class MessageType : std::uint8_t {
  Apply = 1,
  Revert = 2,
  ResetPersistence = 3,
  ExportGolden = 4,
  ApplyResult = 6,
  Disarm = 7,
  SnapshotOnly = 8,
  Heartbeat = 254,
  Stop = 255,
};

inline constexpr const char* kControlPipeName = "tolvane_display_helper";

// Kept as the raw byte: unknown values must survive decoding so they can be reported.
struct ControlMessage {
  std::uint8_t type{};
  std::vector<std::uint8_t> payload;
};

// Empty input gives no message. Any length prefix that does not fit makes the message plain,
// so no input fails to decode.
std::optional<ControlMessage> decode_control_message(std::span<const std::uint8_t> bytes);

// The plain layout: the type byte followed by the payload.
std::vector<std::uint8_t> encode_plain_message(std::uint8_t type, std::span<const std::uint8_t> payload);
// The length-prefixed layout, as a host may send it.
std::vector<std::uint8_t> encode_length_prefixed_message(std::uint8_t type, std::span<const std::uint8_t> payload);

// Type 6, the success byte, then the error text when it is not empty.
std::vector<std::uint8_t> encode_apply_result(bool success, std::string_view error_text);
// The single byte 254.
std::vector<std::uint8_t> encode_heartbeat_reply();

// The payload of a message as text (Apply carries UTF-8 JSON).
std::string payload_text(const ControlMessage& message);

}  // namespace display_helper
