#include "capture_helper/capture_messages.h"

#include <boost/format.hpp>

namespace capture_helper {
namespace {

constexpr std::int32_t kWaitAbandoned = 0x80;
constexpr std::int32_t kWaitTimeout = 0x102;
constexpr std::uint32_t kDeviceRemoved = 0x887A0005;
constexpr std::uint32_t kDeviceHung = 0x887A0006;
constexpr std::uint32_t kDeviceReset = 0x887A0007;
constexpr std::uint32_t kDriverInternalError = 0x887A0020;
constexpr std::uint32_t kRoClosed = 0x80000013;

// Writes the lowest byte first: 1920 (0x780) in 4 bytes becomes 80 07 00 00. The caller keeps
// offset + size within N and size at most 8.
template <std::size_t N>
void put_le(std::array<std::uint8_t, N>& out, std::size_t offset, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

}  // namespace

std::array<std::uint8_t, kSharedHandleMessageSize> encode_shared_handle_message(std::uint64_t handle,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height) {
  std::array<std::uint8_t, kSharedHandleMessageSize> out{};
  put_le(out, 0, handle, 8);
  put_le(out, 8, width, 4);
  put_le(out, 12, height, 4);
  return out;
}

// The time starts at the unaligned offset 1, so it is written bytewise. For 41667 ticks (0xA2C3)
// the message is 03 C3 A2 followed by six zero bytes.
std::array<std::uint8_t, kFrameReadyMessageSize> encode_frame_ready_message(std::int64_t system_relative_time) {
  std::array<std::uint8_t, kFrameReadyMessageSize> out{};
  out[0] = kFrameReadyType;
  put_le(out, 1, static_cast<std::uint64_t>(system_relative_time), 8);
  return out;
}

std::string describe_shared_handle_message(std::uint64_t handle) {
  return (boost::format("Prepared shared handle message - Size: %d bytes, Handle: 0x%x") % kSharedHandleMessageSize %
          handle)
      .str();
}

AcquireOutcome classify_acquire_result(std::int32_t result) {
  switch (result) {
    case 0:
      return AcquireOutcome::copy;
    case kWaitAbandoned:
      return AcquireOutcome::abandoned;
    case kWaitTimeout:
      return AcquireOutcome::drop_on_timeout;
    default:
      return is_device_lost(result) ? AcquireOutcome::device_lost : AcquireOutcome::fail;
  }
}

bool is_device_lost(std::int32_t result) {
  switch (static_cast<std::uint32_t>(result)) {
    case kDeviceRemoved:
    case kDeviceHung:
    case kDeviceReset:
    case kDriverInternalError:
      return true;
    default:
      return false;
  }
}

bool is_closed_object(std::int32_t result) { return static_cast<std::uint32_t>(result) == kRoClosed; }

std::string hresult_hex(std::int32_t result) {
  return (boost::format("0x%08X") % static_cast<std::uint32_t>(result)).str();
}

std::string keyed_mutex_code_text(std::int32_t result) { return ": " + hresult_hex(result); }

bool should_log_sent_frame(std::int64_t attempt_number) { return attempt_number == 1 || attempt_number == 100; }

}  // namespace capture_helper
