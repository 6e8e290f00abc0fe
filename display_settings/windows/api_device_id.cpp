/*
 * Turns a monitor's EDID bytes and device instance id into a stable textual id. The stable text
 * from stableInstanceId() is what edidAndInstanceIdName() expects, and its bytes are in turn the
 * name that nameBasedDeviceId() hashes. The functions share no state, and equal input gives equal
 * output.
 */
#include "display_settings/windows/api_device_id.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdio>

namespace velkor::device_id {

StableInstanceId stableInstanceId(std::u16string_view instance_id) {
  const auto p1 = instance_id.find(u'&');
  // A missing first '&' is passed on as npos, because npos + 1 would wrap to 0.
  const auto p2 = p1 == std::u16string_view::npos ? p1 : instance_id.find(u'&', p1 + 1);
  if (p2 == std::u16string_view::npos) {
    return {InstanceIdSplit::NoStablePart, {}};
  }
  const auto p3 = instance_id.find(u'&', p2 + 1);
  if (p3 == std::u16string_view::npos) {
    return {InstanceIdSplit::NoSemiStablePart, {}};
  }
  // For A&B&0&U the separators are at 1, 3 and 5, so "A&B" and "&U" are joined into A&B&U.
  std::u16string text{instance_id.substr(0, p2)};
  text.append(instance_id.substr(p3));
  return {InstanceIdSplit::Ok, std::move(text)};
}

std::vector<std::uint8_t> utf16LeBytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() * 2);
  for (const char16_t unit : text) {
    // Low byte first on any host, so 0x1234 gives 34 12.
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFFu));
    bytes.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFFu));
  }
  return bytes;
}

std::vector<std::uint8_t> edidAndInstanceIdName(const std::vector<std::uint8_t>& edid,
                                                std::u16string_view stable_instance_id) {
  std::vector<std::uint8_t> name = edid;
  const auto id_bytes = utf16LeBytes(stable_instance_id);
  name.insert(name.end(), id_bytes.begin(), id_bytes.end());
  return name;
}

std::string nameBasedDeviceId(const std::vector<std::uint8_t>& name) {
  // The (pointer, size) overload hashes the bytes as given; the string overloads would not.
  const boost::uuids::name_generator_sha1 generator{boost::uuids::nil_uuid()};
  const boost::uuids::uuid id = generator(name.data(), name.size());

  std::string text{"{"};
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(kHex[id.data[i] >> 4]);
    text.push_back(kHex[id.data[i] & 0x0F]);
  }
  text.push_back('}');
  return text;
}

std::string formatNameBytes(const std::vector<std::uint8_t>& name) {
  std::string text{"["};
  // The longest piece, a space and 0xFF, needs five characters and the terminator.
  char hex[8];
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::snprintf(hex, sizeof(hex), "%s0x%02X", i == 0 ? "" : " ", static_cast<unsigned>(name[i]));
    text += hex;
  }
  text.push_back(']');
  return text;
}

}  // namespace velkor::device_id
