/*
 * Converts a pipe name to the fixed-size handshake message and back. Encoding takes the name as
 * given, while decoding is strict: it rebuilds the text unit by unit and returns it only once
 * is_braced_guid has accepted the whole of it.
 */
#include "ipc/handshake_message.h"

#include <algorithm>

namespace platf::dxgi {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

bool is_braced_guid(std::string_view text) {
  constexpr std::string_view pattern = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
  if (text.size() != pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool ok = pattern[i] == 'X' ? is_hex_digit(text[i]) : text[i] == pattern[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

HandshakeMessage encode_handshake_message(std::string_view pipe_name) {
  // Zeroed up front, so the loop writes only the even offsets: high bytes, terminator and padding
  // are already there.
  HandshakeMessage message{};
  // GUID text is ASCII, so each byte is one UTF-16 unit.
  const std::size_t units = std::min(pipe_name.size(), kHandshakeNameUnits - 1);
  for (std::size_t i = 0; i < units; ++i) {
    message[2 * i] = static_cast<std::uint8_t>(pipe_name[i]);
  }
  return message;
}

std::optional<std::string> decode_handshake_pipe_name(std::span<const std::uint8_t> message) {
  if (message.size() < kHandshakeMessageSize) {
    return std::nullopt;
  }
  std::string name;
  for (std::size_t i = 0; i < kHandshakeNameUnits; ++i) {
    const auto unit = static_cast<std::uint16_t>(message[2 * i] | (message[2 * i + 1] << 8));
    if (unit == 0) {
      break;
    }
    // Checked before the narrowing below, which would turn 0x0141 into 0x41, an "A" that passes as
    // a hex digit.
    if (unit > 0x7F) {
      return std::nullopt;
    }
    name.push_back(static_cast<char>(unit));
  }
  if (!is_braced_guid(name)) {
    return std::nullopt;
  }
  return name;
}

}  // namespace platf::dxgi
