// Messages on the capture helper's communication pipe from a hostile host: the input is a run
// of messages, each a length byte and its bytes, handed to the configuration intake in order.
// Properties: only the first message of exactly 80 bytes is taken, field by field as its
// little-endian bytes say; the log level is set once, and only when it differs from 2; the
// display name comes out as well-formed UTF-8 of its code points, a lone surrogate as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_helper/config_data.h"
#include "logging/testing/dropping_log_sink.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

std::uint32_t le32(const std::uint8_t* bytes) {
  return bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
}

// The code points of strict UTF-8, or none for a malformed text.
std::optional<std::u32string> decode_utf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || i + length > text.size()) {
      return std::nullopt;
    }
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        return std::nullopt;
      }
      code = (code << 6) | (next & 0x3F);
    }
    static const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(code);
    i += length;
  }
  return out;
}

std::u32string code_points(std::u16string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::testing::drop_every_log_line();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<int> levels_set;
  capture_helper::ConfigIntake intake([&levels_set](int level) { levels_set.push_back(level); });
  const std::uint8_t* first_config = nullptr;
  for (std::size_t at = 0; at < size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const std::span<const std::uint8_t> message(data + at + 1, length);
    if (length == capture_helper::kConfigDataSize && first_config == nullptr) {
      first_config = message.data();
    }
    intake.on_config_message(message);
    at += 1 + length;
  }

  check(intake.received() == (first_config != nullptr));
  if (first_config == nullptr) {
    check(levels_set.empty());
    return 0;
  }
  const auto& config = intake.data();
  check(config.hdr == static_cast<std::int32_t>(le32(first_config)));
  check(config.log_level == static_cast<std::int32_t>(le32(first_config + 4)));
  for (std::size_t unit = 0; unit < capture_helper::kDisplayNameUnits; ++unit) {
    check(config.display_name[unit] == (first_config[8 + 2 * unit] | (first_config[9 + 2 * unit] << 8)));
  }
  check(config.adapter_luid.low_part == le32(first_config + 72));
  check(config.adapter_luid.high_part == static_cast<std::int32_t>(le32(first_config + 76)));
  check(levels_set == (config.log_level == 2 ? std::vector<int>{} : std::vector<int>{config.log_level}));

  const auto name = capture_helper::display_name_of(config);
  check(name.size() <= capture_helper::kDisplayNameUnits && name.find(u'\0') == std::u16string_view::npos);
  check(decode_utf8(capture_helper::utf16_to_utf8(name)) == code_points(name));
  const auto line = capture_helper::describe_config(config);
  check(line.starts_with("Received config data: hdr: ") && decode_utf8(line).has_value());
  return 0;
}
