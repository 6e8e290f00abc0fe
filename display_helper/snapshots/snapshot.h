#pragma once

// DisplaySnapshot: the display helper's record of one display layout, and the exact text of a
// snapshot file. The text looks like JSON but is produced from fixed pieces and read back by a
// forgiving scanner that looks only for its own keys, so files written by earlier runs keep
// reading the same way whatever else they hold, and earlier runs read newer files the same way.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "display_settings/types/display_types.h"

namespace display_helper {

// The desktop origin of each active display, by id.
using DisplayOrigins = std::map<std::string, velkor::Point>;

struct DisplaySnapshot {
  velkor::ActiveTopology topology;
  velkor::DeviceDisplayModeMap modes;
  velkor::HdrStateMap hdr_states;
  std::string primary_device;
  // Empty when not recorded: a file written before origins were kept, or a capture that could not
  // read them. Written after "primary" under "origins", a key that older readers never look for.
  std::optional<DisplayOrigins> origins;
};

// Member by member, groups and ids in stored order (a group {a, b} differs from {b, a}); the
// origins only when both sides have them, so a snapshot without them compares as it always did.
bool operator==(const DisplaySnapshot& lhs, const DisplaySnapshot& rhs);

// Empty: no topology group and no mode entry.
bool is_empty_capture(const DisplaySnapshot& snapshot);

// The file text, byte for byte: keys in the order topology, modes, hdr, primary and, when the
// snapshot has them, origins; ids inserted unescaped; lines ended by a single line feed, none
// after the closing brace.
std::string snapshot_text(const DisplaySnapshot& snapshot);

// Reads primary, topology, modes, HDR states and origins from a snapshot text, unfiltered; origins
// that do not name exactly the displays of the topology are dropped. A mode field without digits
// throws std::invalid_argument, one above 4294967295 std::out_of_range.
DisplaySnapshot parse_snapshot_text(std::string_view text);

// Every byte after the colon that follows the first "key" (quoted) in the text; empty when the
// quoted key or the colon is missing.
std::string_view find_json_key(std::string_view text, std::string_view key);

// Replace snapshot.modes / snapshot.hdr_states with what the whole text holds under "modes" /
// "hdr"; the first entry of an id wins.
void read_snapshot_modes(std::string_view text, DisplaySnapshot& snapshot);
void read_snapshot_hdr(std::string_view text, DisplaySnapshot& snapshot);

// Replaces snapshot.origins with what the text holds under "origins": none without the key, and
// none when any entry lacks a sound "x" or "y" (a signed 32-bit number), so that a damaged origin
// never costs the rest of the snapshot. The first entry of an id wins.
void read_snapshot_origins(std::string_view text, DisplaySnapshot& snapshot);

// The unsigned 32-bit number after `quoted_field` (quotes included, e.g. "\"num\"") and its
// colon, read like a 32-bit strtoul in base 10 (leading blanks, optional sign); 0 when the name
// or the colon is missing. Throws std::invalid_argument without digits, std::out_of_range above
// 4294967295.
std::uint32_t parse_unsigned(std::string_view text, std::string_view quoted_field);

}  // namespace display_helper
