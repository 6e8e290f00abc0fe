#include "display_helper/snapshots/snapshot.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

namespace display_helper {

namespace {

constexpr auto npos = std::string_view::npos;

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void append_hdr_word(std::string& text, const std::optional<velkor::HdrState>& state) {
  if (!state) {
    text += "null";
  } else if (*state == velkor::HdrState::Enabled) {
    text += "\"on\"";
  } else {
    text += "\"off\"";
  }
}

std::string read_primary(std::string_view text) {
  const auto rest = find_json_key(text, "primary");
  const auto open = rest.find('"');
  if (open == npos) {
    return {};
  }
  const auto close = rest.find('"', open + 1);
  if (close == npos) {
    return {};
  }
  return std::string(rest.substr(open + 1, close - open - 1));
}

velkor::ActiveTopology read_topology(std::string_view text) {
  velkor::ActiveTopology topology;
  const auto rest = find_json_key(text, "topology");
  auto p = rest.find('[');
  if (p == npos) {
    return topology;
  }
  ++p;
  while (p < rest.size() && rest[p] != ']') {
    const auto open = rest.find_first_of("[]", p);
    if (open == npos || rest[open] == ']') {
      break;
    }
    std::vector<std::string> group;
    p = open + 1;
    bool group_closed = false;
    while (!group_closed) {
      if (p >= rest.size()) {
        topology.push_back(std::move(group));
        return topology;
      }
      const char c = rest[p];
      if (c == ']') {
        ++p;
        group_closed = true;
      } else if (c == '"') {
        const auto close = rest.find('"', p + 1);
        if (close != npos) {
          group.emplace_back(rest.substr(p + 1, close - p - 1));
          p = close + 1;
        } else {
          // An unfinished id: the group ends at its bracket without it.
          const auto bracket = rest.find(']', p);
          p = bracket == npos ? rest.size() : bracket + 1;
          group_closed = true;
        }
      } else {
        ++p;
      }
    }
    topology.push_back(std::move(group));
  }
  return topology;
}

// Walks the `"id": value` entries of the object stored under `key`. `read_value` gets the
// entry's id and the position just past its closing quote, and returns where the next entry may
// start; npos ends the walk, as does any unfinished id.
template <typename ReadValue>
void for_each_object_entry(std::string_view text, std::string_view key, ReadValue read_value) {
  const auto rest = find_json_key(text, key);
  auto p = rest.find('{');
  if (p == npos) {
    return;
  }
  ++p;
  while (p < rest.size() && rest[p] != '}') {
    const auto key_open = rest.find_first_of("\"}", p);
    if (key_open == npos || rest[key_open] == '}') {
      return;
    }
    const auto key_close = rest.find('"', key_open + 1);
    if (key_close == npos) {
      return;
    }
    p = read_value(rest, std::string(rest.substr(key_open + 1, key_close - key_open - 1)), key_close + 1);
  }
}

// A signed 32-bit number after the quoted field and its colon (blanks, then an optional sign,
// then digits); none when the field, its colon or its digits are missing or it does not fit.
std::optional<std::int32_t> parse_origin_coordinate(std::string_view entry, std::string_view quoted_field) {
  const auto name = entry.find(quoted_field);
  const auto colon = name == npos ? npos : entry.find(':', name);
  if (colon == npos) {
    return std::nullopt;
  }
  auto p = colon + 1;
  while (p < entry.size() && is_c_space(entry[p])) {
    ++p;
  }
  const bool negative = p < entry.size() && entry[p] == '-';
  if (p < entry.size() && (entry[p] == '+' || entry[p] == '-')) {
    ++p;
  }
  if (p >= entry.size() || entry[p] < '0' || entry[p] > '9') {
    return std::nullopt;
  }
  std::int64_t magnitude = 0;
  for (; p < entry.size() && entry[p] >= '0' && entry[p] <= '9'; ++p) {
    magnitude = magnitude * 10 + (entry[p] - '0');
    if (magnitude > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
      return std::nullopt;
    }
  }
  const auto value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

bool names_the_topology(const DisplayOrigins& origins, const velkor::ActiveTopology& topology) {
  std::set<std::string> ids;
  for (const auto& group : topology) {
    ids.insert(group.begin(), group.end());
  }
  return ids.size() == origins.size() &&
         std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return origins.contains(id); });
}

template <typename Entries, typename AppendValue>
void append_object_entries(std::string& text, const Entries& entries, AppendValue append_value) {
  bool first = true;
  for (const auto& [id, value] : entries) {
    if (!first) {
      text += ',';
    }
    first = false;
    text += "\n    \"";
    text += id;
    text += "\": ";
    append_value(text, value);
  }
}

}  // namespace

bool operator==(const DisplaySnapshot& lhs, const DisplaySnapshot& rhs) {
  return lhs.topology == rhs.topology && lhs.modes == rhs.modes && lhs.hdr_states == rhs.hdr_states &&
         lhs.primary_device == rhs.primary_device && (!lhs.origins || !rhs.origins || *lhs.origins == *rhs.origins);
}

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
      text += '"';
      text += group[i];
      text += '"';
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
  text += "\n  },\n  \"primary\": \"";
  text += snapshot.primary_device;
  text += '"';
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
  DisplaySnapshot snapshot;
  snapshot.primary_device = read_primary(text);
  snapshot.topology = read_topology(text);
  read_snapshot_modes(text, snapshot);
  read_snapshot_hdr(text, snapshot);
  read_snapshot_origins(text, snapshot);
  if (snapshot.origins && !names_the_topology(*snapshot.origins, snapshot.topology)) {
    // Cut short or edited: origins that do not name exactly the displays of the topology could
    // never match a capture, and the snapshot would never restore.
    snapshot.origins.reset();
  }
  return snapshot;
}

std::string_view find_json_key(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += '"';
  needle += key;
  needle += '"';
  const auto at = text.find(needle);
  if (at == npos) {
    return {};
  }
  const auto colon = text.find(':', at);
  if (colon == npos) {
    return {};
  }
  return text.substr(colon + 1);
}

void read_snapshot_modes(std::string_view text, DisplaySnapshot& snapshot) {
  snapshot.modes.clear();
  for_each_object_entry(text, "modes", [&](std::string_view rest, std::string id, std::size_t after_id) {
    const auto entry_open = rest.find('{', after_id);
    if (entry_open == npos) {
      return npos;
    }
    const auto entry_close = rest.find('}', entry_open);
    if (entry_close == npos) {
      return npos;
    }
    const auto entry = rest.substr(entry_open, entry_close - entry_open);
    velkor::DisplayMode mode;
    mode.resolution.width = parse_unsigned(entry, "\"w\"");
    mode.resolution.height = parse_unsigned(entry, "\"h\"");
    mode.refresh_rate.numerator = parse_unsigned(entry, "\"num\"");
    mode.refresh_rate.denominator = parse_unsigned(entry, "\"den\"");
    snapshot.modes.emplace(std::move(id), mode);
    return entry_close + 1;
  });
}

void read_snapshot_hdr(std::string_view text, DisplaySnapshot& snapshot) {
  snapshot.hdr_states.clear();
  for_each_object_entry(text, "hdr", [&](std::string_view rest, std::string id, std::size_t after_id) {
    const auto colon = rest.find(':', after_id);
    if (colon == npos) {
      return npos;
    }
    auto value = colon + 1;
    while (value < rest.size() && (rest[value] == ' ' || rest[value] == '"')) {
      ++value;
    }
    const auto word = rest.substr(value);
    std::optional<velkor::HdrState> state;
    if (word.starts_with("on")) {
      state = velkor::HdrState::Enabled;
    } else if (word.starts_with("off")) {
      state = velkor::HdrState::Disabled;
    }
    snapshot.hdr_states.emplace(std::move(id), state);
    const auto next = rest.find_first_of(",}", value);
    if (next == npos) {
      return npos;
    }
    return rest[next] == ',' ? next + 1 : next;
  });
}

void read_snapshot_origins(std::string_view text, DisplaySnapshot& snapshot) {
  snapshot.origins.reset();
  const auto rest = find_json_key(text, "origins");
  if (rest.find('{') == npos) {
    return;
  }
  DisplayOrigins origins;
  bool sound = true;
  for_each_object_entry(text, "origins", [&](std::string_view entries, std::string id, std::size_t after_id) {
    const auto entry_open = entries.find('{', after_id);
    const auto entry_close = entry_open == npos ? npos : entries.find('}', entry_open);
    if (entry_close == npos) {
      sound = false;
      return npos;
    }
    const auto entry = entries.substr(entry_open, entry_close - entry_open);
    const auto x = parse_origin_coordinate(entry, "\"x\"");
    const auto y = parse_origin_coordinate(entry, "\"y\"");
    if (!x || !y) {
      sound = false;
      return npos;
    }
    origins.emplace(std::move(id), velkor::Point{*x, *y});
    return entry_close + 1;
  });
  if (sound) {
    snapshot.origins = std::move(origins);
  }
}

std::uint32_t parse_unsigned(std::string_view text, std::string_view quoted_field) {
  const auto name = text.find(quoted_field);
  if (name == npos) {
    return 0;
  }
  const auto colon = text.find(':', name);
  if (colon == npos) {
    return 0;
  }
  // Written out rather than std::stoul: unsigned long is 32 bits on Windows and 64 on Linux, and
  // a file must read the same on both.
  auto p = colon + 1;
  while (p < text.size() && is_c_space(text[p])) {
    ++p;
  }
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  if (p >= text.size() || text[p] < '0' || text[p] > '9') {
    throw std::invalid_argument("parse_unsigned: no digits after " + std::string(quoted_field));
  }
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[p] - '0');
    if (magnitude > std::numeric_limits<std::uint32_t>::max()) {
      overflow = true;
      magnitude = std::numeric_limits<std::uint32_t>::max() + std::uint64_t{1};
    }
  }
  if (overflow) {
    throw std::out_of_range("parse_unsigned: value out of range after " + std::string(quoted_field));
  }
  const auto value = static_cast<std::uint32_t>(magnitude);
  // A minus sign wraps, as the C conversion does for unsigned results.
  return negative ? static_cast<std::uint32_t>(0u - value) : value;
}

}  // namespace display_helper
