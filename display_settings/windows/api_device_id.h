#pragma once

// Device ids: name-based (SHA-1, version 5) UUIDs over the nil namespace. They are stored in
// snapshot files and sent by the host, so every byte that enters the name is fixed for good.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::device_id {

enum class InstanceIdSplit {
  Ok,
  NoStablePart,      ///< Fewer than two '&' in the instance id.
  NoSemiStablePart,  ///< Exactly two '&'.
};

struct StableInstanceId {
  InstanceIdSplit status;
  // The instance id without the piece from its second '&' up to its third (the third kept);
  // empty unless the split succeeded.
  std::u16string text;
};

// Drops the part of a device instance id that changes when the monitor moves between ports,
// DISPLAY\ABC1234\5&1a2b3c4d&0&UID4352 giving DISPLAY\ABC1234\5&1a2b3c4d&UID4352. A
// terminating NUL held in the text stays in it.
[[nodiscard]] StableInstanceId stableInstanceId(std::u16string_view instance_id);

[[nodiscard]] std::vector<std::uint8_t> utf16LeBytes(std::u16string_view text);

// EDID bytes followed by the UTF-16LE bytes of the stable instance id.
[[nodiscard]] std::vector<std::uint8_t> edidAndInstanceIdName(const std::vector<std::uint8_t>& edid,
                                                              std::u16string_view stable_instance_id);

// "{xxxxxxxx-xxxx-5xxx-yxxx-xxxxxxxxxxxx}" in lower case, over the given name bytes.
[[nodiscard]] std::string nameBasedDeviceId(const std::vector<std::uint8_t>& name);

// "[0x0A 0xFF ...]": the name bytes as they appear in the verbose log line.
[[nodiscard]] std::string formatNameBytes(const std::vector<std::uint8_t>& name);

}  // namespace velkor::device_id
