#include "capture_helper/capture_messages.h"

#include <gtest/gtest.h>

#include <vector>

namespace capture_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the fixed-size array into a vector, so messages of different lengths compare with the
// same kind of literal, and a wrong length shows as a mismatch.
template <std::size_t N>
Bytes bytes_of(const std::array<std::uint8_t, N>& array) {
  return Bytes(array.begin(), array.end());
}

TEST(capture_helper_messages, shared_handle_message_is_handle_width_height_little_endian) {
  const Bytes expected = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // handle
                          0x00, 0x0F, 0x00, 0x00,                          // 3840
                          0x70, 0x08, 0x00, 0x00};                         // 2160
  EXPECT_EQ(bytes_of(encode_shared_handle_message(0x1122334455667788ull, 3840, 2160)), expected);
}

TEST(capture_helper_messages, frame_ready_message_is_type_three_then_the_time) {
  const Bytes expected = {0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(bytes_of(encode_frame_ready_message(0x0102030405060708ll)), expected);
  // The time is signed: -1 has to fill all eight bytes with 0xFF.
  const Bytes negative = {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(bytes_of(encode_frame_ready_message(-1)), negative);
}

TEST(capture_helper_messages, handle_line_names_size_and_unpadded_lower_case_handle) {
  EXPECT_EQ(describe_shared_handle_message(0x1A4), "Prepared shared handle message - Size: 16 bytes, Handle: 0x1a4");
  EXPECT_EQ(describe_shared_handle_message(0xFFFFFFFF00000001ull),
            "Prepared shared handle message - Size: 16 bytes, Handle: 0xffffffff00000001");
}

TEST(capture_helper_messages, acquire_results_decide_copy_drop_abandon_loss_or_failure) {
  const std::vector<std::pair<std::uint32_t, AcquireOutcome>> rows = {
      {0, AcquireOutcome::copy},
      {0x80, AcquireOutcome::abandoned},
      {0x102, AcquireOutcome::drop_on_timeout},
      {1, AcquireOutcome::fail},
      {0x80004005, AcquireOutcome::fail},  // E_FAIL: another keyed mutex on the same resource
      {0x887A0001, AcquireOutcome::fail},  // DXGI_ERROR_INVALID_CALL
      {0x887A0005, AcquireOutcome::device_lost},
      {0x887A0006, AcquireOutcome::device_lost},
      {0x887A0007, AcquireOutcome::device_lost},
      {0x887A0020, AcquireOutcome::device_lost},
  };
  for (const auto& [result, outcome] : rows) {
    EXPECT_EQ(classify_acquire_result(static_cast<std::int32_t>(result)), outcome)
        << hresult_hex(static_cast<std::int32_t>(result));
  }
}

// Removed, hung, reset and a driver's internal error leave every resource of the device to be made
// again; other DXGI errors and a busy device do not.
TEST(capture_helper_messages, only_the_four_device_loss_codes_are_a_lost_device) {
  const std::vector<std::pair<std::uint32_t, bool>> rows = {
      {0x887A0005, true},  {0x887A0006, true},  {0x887A0007, true},  {0x887A0020, true},
      {0x887A0001, false}, {0x887A0004, false}, {0x887A000A, false}, {0x887A0021, false},
      {0x00000000, false}, {0x80004005, false}, {0x00000102, false},
  };
  for (const auto& [result, lost] : rows) {
    EXPECT_EQ(is_device_lost(static_cast<std::int32_t>(result)), lost)
        << hresult_hex(static_cast<std::int32_t>(result));
  }
}

TEST(capture_helper_messages, result_codes_are_eight_upper_case_digits) {
  EXPECT_EQ(keyed_mutex_code_text(static_cast<std::int32_t>(0x887A0005u)), ": 0x887A0005");
  EXPECT_EQ(keyed_mutex_code_text(1), ": 0x00000001");
  EXPECT_EQ(hresult_hex(static_cast<std::int32_t>(0x887a0020u)), "0x887A0020");
}

TEST(capture_helper_messages, only_first_and_hundredth_notices_are_logged) {
  std::vector<std::int64_t> logged;
  // Running to 250 passes 200, so a rule that logs every hundredth notice would fail.
  for (std::int64_t k = 1; k <= 250; ++k) {
    if (should_log_sent_frame(k)) {
      logged.push_back(k);
    }
  }
  EXPECT_EQ(logged, (std::vector<std::int64_t>{1, 100}));
}

}  // namespace
}  // namespace capture_helper
