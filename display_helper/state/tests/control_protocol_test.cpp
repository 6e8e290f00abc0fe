/*
 * Table-driven checks of the control message byte layouts: one table feeds raw bytes to the
 * decoder, a second compares encoder output with exact bytes, and a round trip joins the two. The
 * decoder rows pin down how the two layouts are told apart. The first four bytes are read as a
 * little-endian length n, and the message is a frame when n is at least 1 and that many bytes
 * follow. Otherwise a non-empty message is plain, with its type in byte 0.
 */
#include "display_helper/state/control_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace display_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct DecodeCase {
  std::string name;
  Bytes input;
  std::optional<std::uint8_t> type;  // empty: no message
  Bytes payload;
};

class ControlMessageDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ControlMessageDecode, TypeAndPayload) {
  const auto& row = GetParam();
  const auto message = decode_control_message(row.input);
  // Fatal on purpose: if presence differs the test ends here, so neither optional is dereferenced
  // while empty.
  ASSERT_EQ(message.has_value(), row.type.has_value());
  if (!message) {
    return;
  }
  EXPECT_EQ(message->type, *row.type);
  EXPECT_EQ(message->payload, row.payload);
}

// n counts the type byte as well as the payload. LengthPrefixedApply has n = 2: type 0x01 plus one
// payload byte. LengthOneTooLongIsPlain has n = 4 with only three bytes following, so byte 0
// becomes the type and the other six bytes, length bytes included, become the payload.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ControlMessageDecode,
    ::testing::Values(
        DecodeCase{"Empty", {}, std::nullopt, {}}, DecodeCase{"SingleTypeByte", {0xFF}, 0xFF, {}},
        DecodeCase{"PlainHeartbeatWithZeroByte", {0xFE, 0x00}, 0xFE, {0x00}},
        DecodeCase{"LengthPrefixedApply", {0x02, 0x00, 0x00, 0x00, 0x01, 0x7B}, 0x01, {0x7B}},
        DecodeCase{"LengthPrefixedTypeOnly", {0x01, 0x00, 0x00, 0x00, 0xFE}, 0xFE, {}},
        DecodeCase{"TrailingBytesAfterFrameIgnored", {0x02, 0x00, 0x00, 0x00, 0x08, 0x41, 0x42, 0x43}, 0x08, {0x41}},
        DecodeCase{"LengthExactlyFillsMessage", {0x03, 0x00, 0x00, 0x00, 0x04, 0x41, 0x42}, 0x04, {0x41, 0x42}},
        DecodeCase{"LengthOneTooLongIsPlain",
                   {0x04, 0x00, 0x00, 0x00, 0x04, 0x41, 0x42},
                   0x04,
                   {0x00, 0x00, 0x00, 0x04, 0x41, 0x42}},
        DecodeCase{"ZeroLengthIsPlain", {0x00, 0x00, 0x00, 0x00, 0x01}, 0x00, {0x00, 0x00, 0x00, 0x01}},
        // n + 4 would wrap to a small number in 32 bits.
        DecodeCase{"LengthNearTwoToThe32IsPlain",
                   {0xFD, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06},
                   0xFD,
                   {0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
        DecodeCase{"MaxLengthIsPlain", {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0xFF, {0xFF, 0xFF, 0xFF, 0x01}},
        DecodeCase{"FourBytesAreAlwaysPlain", {0x01, 0x00, 0x00, 0x00}, 0x01, {0x00, 0x00, 0x00}},
        // Bytes 1..3 of JSON text make n at least 2^24: never a frame.
        DecodeCase{
            "PlainApplyJson", {0x01, '{', '"', 'a', '"', ':', '1', '}'}, 0x01, {'{', '"', 'a', '"', ':', '1', '}'}}),
    [](const auto& info) { return info.param.name; });

// The encoder is called while the table is built, so actual already holds its result and the test
// body only compares.
struct EncodeCase {
  std::string name;
  Bytes actual;
  Bytes expected;
};

class ControlMessageEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(ControlMessageEncode, ExactBytes) { EXPECT_EQ(GetParam().actual, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Replies, ControlMessageEncode,
    ::testing::Values(
        EncodeCase{"ApplySuccessWithoutText", encode_apply_result(true, ""), {0x06, 0x01}},
        EncodeCase{"ApplyFailureWithText", encode_apply_result(false, "Bad"), {0x06, 0x00, 'B', 'a', 'd'}},
        EncodeCase{"ApplySuccessKeepsUtf8", encode_apply_result(true, "\xC3\xA9"), {0x06, 0x01, 0xC3, 0xA9}},
        EncodeCase{"HeartbeatReply", encode_heartbeat_reply(), {0xFE}},
        EncodeCase{"PlainStop", encode_plain_message(0xFF, {}), {0xFF}},
        EncodeCase{"PlainWithPayload", encode_plain_message(0x07, Bytes{'{', '}'}), {0x07, '{', '}'}},
        EncodeCase{"LengthPrefixedHeartbeat", encode_length_prefixed_message(0xFE, {}), {0x01, 0x00, 0x00, 0x00, 0xFE}},
        EncodeCase{"LengthPrefixedApply",
                   encode_length_prefixed_message(0x01, Bytes{0x7B}),
                   {0x02, 0x00, 0x00, 0x00, 0x01, 0x7B}}),
    [](const auto& info) { return info.param.name; });

TEST(ControlMessageRoundTrip, LongPayloadSurvivesBothLayouts) {
  Bytes payload(300);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The cast keeps the low eight bits: index 36 gives 253, index 37 gives 260 and so 4. The 300
    // bytes plus the type make n = 301, stored as 2D 01 00 00, so a second length byte is
    // exercised. In the plain layout the first bytes 08 01 08 0F read as a length far beyond the
    // message, which keeps it plain.
    payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  }
  for (const auto& encoded : {encode_plain_message(0x08, payload), encode_length_prefixed_message(0x08, payload)}) {
    const auto decoded = decode_control_message(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->type, 0x08);
    EXPECT_EQ(decoded->payload, payload);
  }
}

}  // namespace
}  // namespace display_helper
