/*
 * Decodes the host's fixed-layout configuration and publishes the first valid one to another
 * thread. ConfigIntake parses the bytes, stores the result, raises a flag, and only then applies
 * the log level and logs what it received. The remaining functions derive the display name,
 * texture format and log text from the stored data.
 */
#include "capture_helper/config_data.h"

#include "logging/logging.h"

#include <boost/format.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

namespace capture_helper {
namespace {

// Each byte is widened before shifting, since a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit. Bounds are the caller's duty.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) | (static_cast<std::uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(bytes[offset + 2]) << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// The lead byte tells the sequence length and each later byte carries six bits: U+00E9 becomes C3
// A9. Surrogates are not rejected here; utf16_to_utf8 replaces them beforehand.
void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

std::optional<ConfigData> parse_config_data(std::span<const std::uint8_t> bytes) {
  // This one check covers every fixed offset below, the last of which reads bytes 76 to 79.
  if (bytes.size() != kConfigDataSize) {
    return std::nullopt;
  }
  ConfigData config;
  config.hdr = static_cast<std::int32_t>(read_u32(bytes, 0));
  config.log_level = static_cast<std::int32_t>(read_u32(bytes, 4));
  for (std::size_t unit = 0; unit < kDisplayNameUnits; ++unit) {
    // The 32 units fill bytes 8 to 71, so the adapter LUID starts at 72.
    const std::size_t offset = 8 + unit * 2;
    config.display_name[unit] = static_cast<char16_t>(bytes[offset] | (bytes[offset + 1] << 8));
  }
  config.adapter_luid.low_part = read_u32(bytes, 72);
  config.adapter_luid.high_part = static_cast<std::int32_t>(read_u32(bytes, 76));
  return config;
}

// The view points into `config`, so it must not outlive it.
std::u16string_view display_name_of(const ConfigData& config) {
  const std::u16string_view all(config.display_name.data(), config.display_name.size());
  return all.substr(0, std::min(all.find(u'\0'), all.size()));
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The low
      // half is then skipped so it is not read as unpaired.
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<std::uint32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

std::uint32_t pixel_format_for(const ConfigData& config) {
  return config.hdr != 0 ? kFormatR16G16B16A16Float : kFormatB8G8R8A8Unorm;
}

std::string describe_config(const ConfigData& config) {
  return (boost::format("Received config data: hdr: %d, display: '%s', adapter LUID: %x:%x") % config.hdr %
          utf16_to_utf8(display_name_of(config)) % static_cast<std::uint32_t>(config.adapter_luid.high_part) %
          config.adapter_luid.low_part)
      .str();
}

// set_filter replaces the core's whole filter, so conditions set there earlier are lost.
void set_core_min_level(int level) {
  boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= level);
}

ConfigIntake::ConfigIntake(LevelSetter set_level) : _set_level(std::move(set_level)) {}

// A message of the wrong size leaves the flag down, so a later good one is still accepted. The
// check and the store are separate steps, so calls must not overlap.
void ConfigIntake::on_config_message(std::span<const std::uint8_t> bytes) {
  if (_received.load(std::memory_order_acquire)) {
    return;
  }
  const auto config = parse_config_data(bytes);
  if (!config) {
    return;
  }
  _data = *config;
  // The release store comes after the data is written and pairs with the acquire load in
  // `received`: a reader that sees true also sees the complete configuration. Later messages
  // return early, so the data never changes under that reader.
  _received.store(true, std::memory_order_release);

  // Level 2, the default in ConfigData, leaves the current filter alone. Otherwise the setter runs
  // before both log lines, so the new level already decides whether they appear.
  if (_data.log_level != 2) {
    if (_set_level) {
      _set_level(_data.log_level);
    }
    BOOST_LOG(logging::info_logger) << "Log level updated from config: " << _data.log_level;
  }
  BOOST_LOG(logging::info_logger) << describe_config(_data);
}

}  // namespace capture_helper
