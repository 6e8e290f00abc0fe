#pragma once

// What the helper writes to the host, byte for byte (little endian, no padding, no type byte
// except where named), and the small decisions of the frame copy that have fixed texts.

#include <array>
#include <cstdint>
#include <string>

namespace capture_helper {

// One byte on the communication pipe when the secure desktop takes over the input desktop.
inline constexpr std::uint8_t kSecureDesktopNotification = 0x01;

inline constexpr std::size_t kSharedHandleMessageSize = 16;
inline constexpr std::size_t kFrameReadyMessageSize = 9;
inline constexpr std::uint8_t kFrameReadyType = 3;

// handle (uint64, the value in this process), width (uint32), height (uint32).
std::array<std::uint8_t, kSharedHandleMessageSize> encode_shared_handle_message(std::uint64_t handle,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height);

// type 3, then the frame's system-relative time in 100 ns ticks (int64).
std::array<std::uint8_t, kFrameReadyMessageSize> encode_frame_ready_message(std::int64_t system_relative_time);

// "Prepared shared handle message - Size: 16 bytes, Handle: 0x1a4"
std::string describe_shared_handle_message(std::uint64_t handle);

// What a frame callback does after IDXGIKeyedMutex::AcquireSync returned `result`.
enum class AcquireOutcome {
  copy,             // 0: the key is ours
  abandoned,        // WAIT_ABANDONED: the texture and its mutex are no longer consistent
  drop_on_timeout,  // WAIT_TIMEOUT: the host holds the key; the frame is dropped
  device_lost,      // the device is gone, and the capture with it
  fail,             // anything else
};
AcquireOutcome classify_acquire_result(std::int32_t result);

// DXGI_ERROR_DEVICE_REMOVED, _DEVICE_RESET, _DEVICE_HUNG or _DRIVER_INTERNAL_ERROR: every resource
// of the device would have to be made again, the shared texture the host opened among them.
bool is_device_lost(std::int32_t result);

// RO_E_CLOSED: the object was closed, and answers every later call so.
bool is_closed_object(std::int32_t result);

// "0x887A0005": eight upper-case hexadecimal digits.
std::string hresult_hex(std::int32_t result);

// ": 0x887A0005" for the failing acquire and release lines.
std::string keyed_mutex_code_text(std::int32_t result);

// Only the first and the hundredth notification attempts are logged.
bool should_log_sent_frame(std::int64_t attempt_number);

}  // namespace capture_helper
