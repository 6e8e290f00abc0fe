#pragma once

// Wire forms of the anonymous handshake: the server names a private data pipe in an 80-byte
// message, the client acknowledges with one byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platf::dxgi {

inline constexpr std::size_t kHandshakeMessageSize = 80;
inline constexpr std::size_t kHandshakeNameUnits = kHandshakeMessageSize / 2;
inline constexpr std::uint8_t kHandshakeAck = 0x02;

using HandshakeMessage = std::array<std::uint8_t, kHandshakeMessageSize>;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits.
[[nodiscard]] bool is_braced_guid(std::string_view text);

// The name as zero-terminated UTF-16LE, cut to 39 units, zero padded.
[[nodiscard]] HandshakeMessage encode_handshake_message(std::string_view pipe_name);

// The data-pipe name carried by a message, only when it is a braced GUID: a name of any other
// form would let the peer steer this side's open to a path of its choosing.
[[nodiscard]] std::optional<std::string> decode_handshake_pipe_name(std::span<const std::uint8_t> message);

}  // namespace platf::dxgi
