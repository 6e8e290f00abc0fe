#pragma once

// The one configuration message the host writes on the communication pipe, and the intake that
// accepts it. Raw 80 bytes, little endian, no type byte and no length prefix.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace capture_helper {

inline constexpr std::size_t kConfigDataSize = 80;
inline constexpr std::size_t kDisplayNameUnits = 32;

inline constexpr std::uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr std::uint32_t kFormatR16G16B16A16Float = 10;

struct AdapterLuid {
  std::uint32_t low_part = 0;
  std::int32_t high_part = 0;

  // 0:0 asks for the default adapter.
  [[nodiscard]] bool is_default() const { return low_part == 0 && high_part == 0; }
};

struct ConfigData {
  std::int32_t hdr = 0;
  std::int32_t log_level = 2;
  // GDI device name ("\\.\DISPLAY1"); NUL-terminated only when shorter than 32 units.
  std::array<char16_t, kDisplayNameUnits> display_name{};
  AdapterLuid adapter_luid;
};

// None unless exactly 80 bytes.
std::optional<ConfigData> parse_config_data(std::span<const std::uint8_t> bytes);

// The name up to its first NUL, never beyond the 32 units.
std::u16string_view display_name_of(const ConfigData& config);

// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);

// Texture and frame-pool format: 10 for HDR, else 87.
std::uint32_t pixel_format_for(const ConfigData& config);

// "Received config data: hdr: 1, display: '\\.\DISPLAY2', adapter LUID: 0:1a2b"
std::string describe_config(const ConfigData& config);

// Lowers or raises the logging core's own filter to "Severity >= level"; the sink keeps its filter.
void set_core_min_level(int level);

// Takes the first well-sized configuration of the run; every later message is ignored silently.
// on_config_message runs on the pipe worker while `main` polls `received`.
class ConfigIntake {
 public:
  using LevelSetter = std::function<void(int)>;

  explicit ConfigIntake(LevelSetter set_level = set_core_min_level);

  void on_config_message(std::span<const std::uint8_t> bytes);

  [[nodiscard]] bool received() const { return _received.load(std::memory_order_acquire); }
  // Only after `received` returned true.
  [[nodiscard]] const ConfigData& data() const { return _data; }

 private:
  LevelSetter _set_level;
  ConfigData _data;
  std::atomic<bool> _received{false};
};

}  // namespace capture_helper
