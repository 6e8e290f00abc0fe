#pragma once

// DisplaySnapshot: the display helper's record of one display layout, and the exact text of a
// snapshot file. The text is written from fixed pieces, so its bytes stay as earlier runs wrote
// them, and it is read back as the JSON it is: a file a user laid out otherwise (other blanks,
// other member order, members of their own) reads the same, and a text that is not JSON, or JSON
// of another shape, is refused whole rather than read in part.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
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
// snapshot has them, origins; lines ended by a single line feed, none after the closing brace.
// Ids are JSON strings: a double quote, a backslash or a control character in one is escaped,
// every other byte is written as it is (the ids Windows gives hold none of those).
std::string snapshot_text(const DisplaySnapshot& snapshot);

// A text that is not a snapshot file: not JSON (a NUL byte anywhere included, since the JSON
// reader would stop there and leave the rest unread), a name that stands twice in one object, or
// JSON of another shape. what() says which.
class SnapshotTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a snapshot text, unfiltered. The text must be one JSON object; "topology" (groups of id
// strings), "modes" (per id an object whose "w", "h", "num" and "den" are whole numbers from 0 to
// 4294967295, 0 where one is missing), "hdr" (per id "on", "off" or null) and "primary" (an id)
// each read as empty where the member is missing or null; other members are passed over. Throws
// SnapshotTextError for anything else.
//
// "origins" (per id an object with signed 32-bit "x" and "y") is left out, and the rest of the
// snapshot serves, when it is not of that shape or describes no desktop Windows can have: origins
// that do not name exactly the displays of the topology, or that break the layout rules of
// origins_form_a_desktop.
DisplaySnapshot parse_snapshot_text(std::string_view text);

}  // namespace display_helper
