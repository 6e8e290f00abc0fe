/*
 * Converts snapshots to and from their JSON text and decides when two of them match. Reading first
 * parses the text into a JSON value, then hands each top-level member to its own reader, which
 * throws SnapshotTextError on a wrong shape. Origins are the exception: unsound ones are dropped
 * and the rest is kept. They are read last, since judging them needs the topology, modes and
 * primary. Writing appends the text by hand, using the names and value forms that the readers
 * accept.
 */
#include "display_helper/snapshots/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_helper/snapshots/desktop_layout.h"

namespace display_helper {

namespace {

using Json = nlohmann::json;

void append_quoted(std::string& text, std::string_view id) {
  text += '"';
  for (const char c : id) {
    if (c == '"' || c == '\\') {
      text += '\\';
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
      // count as below 0x20 and be escaped as a control character.
      text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters and the closing NUL need 7 of these 8 bytes.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      text += escaped;
    } else {
      text += c;
    }
  }
  text += '"';
}

// The null written for an unknown state keeps its display in the map: read_hdr turns it back into
// an entry without a value.
void append_hdr_word(std::string& text, const std::optional<velkor::HdrState>& state) {
  if (!state) {
    text += "null";
  } else if (*state == velkor::HdrState::Enabled) {
    text += "\"on\"";
  } else {
    text += "\"off\"";
  }
}

template <typename Entries, typename AppendValue>
void append_object_entries(std::string& text, const Entries& entries, AppendValue append_value) {
  bool first = true;
  for (const auto& [id, value] : entries) {
    // The comma goes before every entry but the first, since JSON allows none after the last. An
    // empty map appends nothing, and the caller's braces still make a valid object.
    if (!first) {
      text += ',';
    }
    first = false;
    text += "\n    ";
    append_quoted(text, id);
    text += ": ";
    append_value(text, value);
  }
}

// The text as one JSON value. The library's parser ends a text at a NUL byte as if it were the
// end, so a NUL is looked for first: no JSON text holds one, not even inside a string. The parser
// keeps the last of two members of one name; which one was meant cannot be known, so a name that
// stands twice in any object refuses the text.
Json parse_json(std::string_view text) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw SnapshotTextError("not JSON: a NUL byte at offset " + std::to_string(nul));
  }
  // The names met so far in each open object or array (an array's set stays empty).
  std::vector<std::set<std::string>> open;
  // Only noted during the parse and raised after it, so a text that is also malformed is reported
  // as not JSON. The first repeated name is the one kept.
  std::optional<std::string> twice;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // Pushed at each start and popped at each end, so open.back() is always the innermost
        // object when a key arrives. "w" may therefore stand in the entries of both a and b, but
        // not twice in one of them.
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second && !twice) {
          twice = parsed.get<std::string>();
        }
        break;
      case Json::parse_event_t::value:
        break;
    }
    // True keeps the value; false would make the parser discard it.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& error) {
    // Callers have one error type to catch: the library's exceptions do not leave this function.
    throw SnapshotTextError(std::string("not JSON: ") + error.what());
  }
  if (twice) {
    throw SnapshotTextError("the name \"" + *twice + "\" stands twice in one object");
  }
  return value;
}

// The member of that name, or none when it is missing or null.
const Json* member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() || found->is_null() ? nullptr : &*found;
}

velkor::ActiveTopology read_topology(const Json* value) {
  velkor::ActiveTopology topology;
  // A missing or null topology reads as an empty one. Empty groups and repeated ids are kept as
  // they stand; only wrong types are refused.
  if (value == nullptr) {
    return topology;
  }
  if (!value->is_array()) {
    throw SnapshotTextError("\"topology\" is not an array of groups");
  }
  for (const auto& group : *value) {
    if (!group.is_array()) {
      throw SnapshotTextError("a group of \"topology\" is not an array of ids");
    }
    auto& ids = topology.emplace_back();
    for (const auto& id : group) {
      if (!id.is_string()) {
        throw SnapshotTextError("an id in \"topology\" is not a string");
      }
      ids.push_back(id.get<std::string>());
    }
  }
  return topology;
}

template <typename ReadEntry>
void for_each_entry(const Json* value, const char* key, ReadEntry read_entry) {
  if (value == nullptr) {
    return;
  }
  if (!value->is_object()) {
    throw SnapshotTextError(std::string("\"") + key + "\" is not an object");
  }
  // Names are unique here because parse_json refuses repeats, so the emplace calls of the readers
  // never drop an entry.
  for (const auto& [id, entry] : value->items()) {
    read_entry(id, entry);
  }
}

std::uint32_t read_mode_field(const Json& entry, const char* field, const std::string& id) {
  const auto found = entry.find(field);
  if (found == entry.end()) {
    // A missing field becomes 0, but a null one is refused by the number test below, unlike a null
    // member at the top level.
    return 0;
  }
  // The type is tested before the value is fetched: -1 is stored as signed and 1920.0 as floating
  // point, so both fail. Comparing in 64 bits catches 4294967296, which the cast would turn into
  // 0.
  if (!found->is_number_unsigned() || found->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    throw SnapshotTextError(std::string("\"") + field + "\" of the \"modes\" entry of \"" + id +
                            "\" is not a whole number from 0 to 4294967295");
  }
  return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

velkor::DeviceDisplayModeMap read_modes(const Json* value) {
  velkor::DeviceDisplayModeMap modes;
  for_each_entry(value, "modes", [&](const std::string& id, const Json& entry) {
    if (!entry.is_object()) {
      throw SnapshotTextError("the \"modes\" entry of \"" + id + "\" is not an object");
    }
    velkor::DisplayMode mode;
    mode.resolution.width = read_mode_field(entry, "w", id);
    mode.resolution.height = read_mode_field(entry, "h", id);
    mode.refresh_rate.numerator = read_mode_field(entry, "num", id);
    mode.refresh_rate.denominator = read_mode_field(entry, "den", id);
    modes.emplace(id, mode);
  });
  return modes;
}

velkor::HdrStateMap read_hdr(const Json* value) {
  velkor::HdrStateMap states;
  for_each_entry(value, "hdr", [&](const std::string& id, const Json& entry) {
    std::optional<velkor::HdrState> state;
    // Comparing a JSON value of another type with a string is simply false, so numbers and objects
    // fall through to the error, as does "ON".
    if (entry == "on") {
      state = velkor::HdrState::Enabled;
    } else if (entry == "off") {
      state = velkor::HdrState::Disabled;
    } else if (!entry.is_null()) {
      throw SnapshotTextError("the \"hdr\" entry of \"" + id + "\" is not \"on\", \"off\" or null");
    }
    states.emplace(id, state);
  });
  return states;
}

std::string read_primary(const Json* value) {
  if (value == nullptr) {
    // A missing primary and an empty text both read as an empty id, which is also what
    // snapshot_text writes for none.
    return {};
  }
  if (!value->is_string()) {
    throw SnapshotTextError("\"primary\" is not an id");
  }
  return value->get<std::string>();
}

std::optional<std::int32_t> read_coordinate(const Json& entry, const char* field) {
  const auto found = entry.find(field);
  if (found == entry.end() || !found->is_number_integer()) {
    return std::nullopt;
  }
  // The parser stores 0 and above as unsigned and negatives as signed, so each kind is checked
  // against its own end of the range: 2147483648 fails here, while -2147483648 passes below.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }
  const auto value = found->get<std::int64_t>();
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// None unless every entry holds a sound "x" and "y": a damaged origin never costs the rest of the
// snapshot, only the origins.
std::optional<DisplayOrigins> read_origins(const Json* value) {
  // A wrong type gives no origins instead of an error, unlike the other readers. An empty object
  // is different: it gives origins that are present but hold no entry.
  if (value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  DisplayOrigins origins;
  for (const auto& [id, entry] : value->items()) {
    if (!entry.is_object()) {
      return std::nullopt;
    }
    const auto x = read_coordinate(entry, "x");
    const auto y = read_coordinate(entry, "y");
    if (!x || !y) {
      return std::nullopt;
    }
    origins.emplace(id, velkor::Point{*x, *y});
  }
  return origins;
}

bool names_the_topology(const DisplayOrigins& origins, const velkor::ActiveTopology& topology) {
  // The set merges an id that stands in several groups. Equal sizes plus every id found means the
  // same ids on both sides: topology a, b against origins a, c has equal sizes but fails on b.
  std::set<std::string> ids;
  for (const auto& group : topology) {
    ids.insert(group.begin(), group.end());
  }
  return ids.size() == origins.size() &&
         std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return origins.contains(id); });
}

}  // namespace

// Origins count only when both sides have them, so a snapshot without any equals two others whose
// origins differ. Equality is thus not transitive and cannot serve for grouping or as a key; code
// that cares about origins must compare them separately.
bool operator==(const DisplaySnapshot& lhs, const DisplaySnapshot& rhs) {
  return lhs.topology == rhs.topology && lhs.modes == rhs.modes && lhs.hdr_states == rhs.hdr_states &&
         lhs.primary_device == rhs.primary_device && (!lhs.origins || !rhs.origins || *lhs.origins == *rhs.origins);
}

// Both must be empty: modes without a topology, or the reverse, are not an empty capture.
bool is_empty_capture(const DisplaySnapshot& snapshot) { return snapshot.topology.empty() && snapshot.modes.empty(); }

std::string snapshot_text(const DisplaySnapshot& snapshot) {
  std::string text = "{\n  \"topology\": [";
  for (std::size_t g = 0; g < snapshot.topology.size(); ++g) {
    if (g > 0) {
      text += ',';
    }
    text += '[';
    const auto& group = snapshot.topology[g];
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i > 0) {
        text += ',';
      }
      append_quoted(text, group[i]);
    }
    text += ']';
  }
  text += "],\n  \"modes\": {";
  append_object_entries(text, snapshot.modes, [](std::string& out, const velkor::DisplayMode& mode) {
    out += "{ \"w\": " + std::to_string(mode.resolution.width);
    out += ", \"h\": " + std::to_string(mode.resolution.height);
    out += ", \"num\": " + std::to_string(mode.refresh_rate.numerator);
    out += ", \"den\": " + std::to_string(mode.refresh_rate.denominator);
    out += " }";
  });
  text += "\n  },\n  \"hdr\": {";
  append_object_entries(text, snapshot.hdr_states, append_hdr_word);
  text += "\n  },\n  \"primary\": ";
  append_quoted(text, snapshot.primary_device);
  // Absent origins leave the member out, while present but empty ones write an empty object, so
  // the reader can tell the two apart.
  if (snapshot.origins) {
    text += ",\n  \"origins\": {";
    append_object_entries(text, *snapshot.origins, [](std::string& out, const velkor::Point& origin) {
      out += "{ \"x\": " + std::to_string(origin.x);
      out += ", \"y\": " + std::to_string(origin.y);
      out += " }";
    });
    text += "\n  }";
  }
  text += "\n}";
  return text;
}

DisplaySnapshot parse_snapshot_text(std::string_view text) {
  const Json file = parse_json(text);
  // An array or a bare number can be valid JSON, but the member lookups below need an object.
  if (!file.is_object()) {
    throw SnapshotTextError("the text is not a JSON object");
  }
  DisplaySnapshot snapshot;
  snapshot.topology = read_topology(member(file, "topology"));
  snapshot.modes = read_modes(member(file, "modes"));
  snapshot.hdr_states = read_hdr(member(file, "hdr"));
  snapshot.primary_device = read_primary(member(file, "primary"));
  // Names are checked before the layout, because origins_form_a_desktop looks up each display of
  // the topology with at() and would throw std::out_of_range, not SnapshotTextError, for one
  // without an origin.
  snapshot.origins = read_origins(member(file, "origins"));
  // Cut short or edited: origins that name other displays, or that place them where no desktop
  // can stand, could never match a capture, and the snapshot would never restore.
  if (snapshot.origins &&
      (!names_the_topology(*snapshot.origins, snapshot.topology) || !origins_form_a_desktop(snapshot))) {
    // Without origins the snapshot can still match a capture, since equality then skips them.
    snapshot.origins.reset();
  }
  return snapshot;
}

}  // namespace display_helper
