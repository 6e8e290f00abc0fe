/*
 * Checks the fixed-size handshake message in memory, with no pipe involved. Names are encoded to
 * bytes and then either inspected byte by byte or fed back through the decoder, which returns a
 * name only for a braced GUID. One parameterised test runs each sample through both the GUID
 * predicate and the encode and decode round trip, so the two must agree.
 */
#include "ipc/handshake_message.h"

#include "ipc/frame_reader.h"

#include <gtest/gtest.h>

namespace platf::dxgi {
namespace {

constexpr const char* kGuid = "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}";

TEST(ipc_messaging_handshake_message, encodes_the_name_as_zero_padded_utf16) {
  const HandshakeMessage message = encode_handshake_message(kGuid);
  const std::string name = kGuid;
  for (std::size_t i = 0; i < name.size(); ++i) {
    EXPECT_EQ(message[2 * i], static_cast<std::uint8_t>(name[i])) << i;
    EXPECT_EQ(message[2 * i + 1], 0) << i;
  }
  // The GUID has 38 characters and fills bytes 0 to 75, so zeros must start at byte 76.
  for (std::size_t i = 2 * name.size(); i < message.size(); ++i) {
    EXPECT_EQ(message[i], 0) << i;
  }
  EXPECT_EQ(decode_handshake_pipe_name(message), std::optional<std::string>(kGuid));
}

// The name starts with '{' (0x7B) and '0' (0x30), so its first four bytes read as 0x0030007B, or
// 3145851. That has to stay outside the accepted frame lengths, or a handshake could be taken for
// the start of a frame.
TEST(ipc_messaging_handshake_message, never_reads_as_a_frame_length) {
  const HandshakeMessage message = encode_handshake_message(kGuid);
  EXPECT_FALSE(is_valid_frame_length(read_le32(message)));
}

TEST(ipc_messaging_handshake_message, long_names_are_cut_to_39_units_and_terminated) {
  const HandshakeMessage message = encode_handshake_message(std::string(60, 'A'));
  // Unit 38 holds the last kept letter, and unit 39, bytes 78 and 79, must remain zero as the
  // terminator.
  EXPECT_EQ(message[2 * 38], 'A');
  EXPECT_EQ(message[2 * 39], 0);
  EXPECT_EQ(message[2 * 39 + 1], 0);
}

struct NameCase {
  const char* name;
  std::string text;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in place of a dump of
// the struct.
void PrintTo(const NameCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_handshake_name : public ::testing::TestWithParam<NameCase> {};

TEST_P(ipc_messaging_handshake_name, only_a_braced_guid_is_taken_as_data_pipe_name) {
  const auto& row = GetParam();
  EXPECT_EQ(is_braced_guid(row.text), row.accepted);
  const auto decoded = decode_handshake_pipe_name(encode_handshake_message(row.text));
  EXPECT_EQ(decoded.has_value(), row.accepted);
  if (row.accepted) {
    EXPECT_EQ(*decoded, row.text);
  }
}

// Two rows are chosen for their length. The suffixed GUID has 39 characters, so it survives the
// cut and must be refused for its form. The misplaced dash keeps the length at 38, so only a check
// of positions catches it.
INSTANTIATE_TEST_SUITE_P(names, ipc_messaging_handshake_name,
                         ::testing::Values(NameCase{"upper_case_guid", kGuid, true},
                                           NameCase{"lower_case_guid", "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}", true},
                                           NameCase{"no_braces", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", false},
                                           NameCase{"path_traversal", "..\\..\\other_pipe", false},
                                           NameCase{"absolute_path", "\\\\server\\pipe\\x", false},
                                           NameCase{"guid_with_suffix", std::string(kGuid) + "x", false},
                                           NameCase{"non_hex_digit", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FG}", false},
                                           NameCase{"misplaced_dash", "{0A1B2C3D4-E5F-6071-8293-A4B5C6D7E8F9}", false},
                                           NameCase{"empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ipc_messaging_handshake_message, rejects_non_ascii_units_and_short_input) {
  HandshakeMessage message = encode_handshake_message(kGuid);
  // The low byte is still '0', so a decoder that dropped the high byte would accept this name.
  message[3] = 0x01;  // second unit becomes U+0130
  EXPECT_FALSE(decode_handshake_pipe_name(message).has_value());
  const HandshakeMessage good = encode_handshake_message(kGuid);
  EXPECT_FALSE(decode_handshake_pipe_name(std::span(good).first(79)).has_value());
}

}  // namespace
}  // namespace platf::dxgi
