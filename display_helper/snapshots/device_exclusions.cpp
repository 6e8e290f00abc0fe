/*
 * Reads the device ids to keep out of snapshots from a state file, stores them on the service
 * state and compares single ids against such lists. Loading hands ids back as they were written;
 * set_snapshot_exclusions is the step that normalises them and drops blanks and repeats, so a
 * loaded list goes through it before its ids are compared. The stored list is replaced and copied
 * under one mutex, while is_device_allowed works on sets its caller supplies and needs no lock.
 */
#include "display_helper/snapshots/device_exclusions.h"

#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>

#include "display_helper/state/service_state.h"
#include "display_settings/types/json_nesting.h"
#include "logging/logging.h"

namespace display_helper {

namespace {

// A fixed set of characters, independent of the locale; bytes of non-ASCII text match none of them
// and are kept.
bool is_id_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> ids_of_array(const nlohmann::json& array) {
  std::vector<std::string> ids;
  for (const auto& element : array) {
    if (element.is_string()) {
      ids.push_back(element.get<std::string>());
    } else if (element.is_object()) {
      // A text "device_id" wins, and the continue keeps the same object from adding its "id" as
      // well. One of another type falls through: {"device_id": 5, "id": "x"} yields "x".
      const auto device_id = element.find("device_id");
      if (device_id != element.end() && device_id->is_string()) {
        ids.push_back(device_id->get<std::string>());
        continue;
      }
      const auto id = element.find("id");
      if (id != element.end() && id->is_string()) {
        ids.push_back(id->get<std::string>());
      }
    }
  }
  return ids;
}

std::string read_whole_file(std::ifstream& in) {
  std::string text;
  char block[4096];
  // The last, short block makes read() fail but still leaves its bytes counted in gcount(). A
  // 5000-byte file gives 4096 bytes, then 904 from a failed read, then 0, which ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

}  // namespace

std::vector<std::string> parse_device_list(const nlohmann::json& value) {
  if (value.is_array()) {
    return ids_of_array(value);
  }
  if (!value.is_object()) {
    return {};
  }
  // "devices" is consulted when "exclude_devices" is absent, not when it has the wrong type:
  // {"exclude_devices": null, "devices": ["x"]} gives an empty list.
  auto member = value.find("exclude_devices");
  if (member == value.end()) {
    member = value.find("devices");
  }
  if (member == value.end() || !member->is_array()) {
    return {};
  }
  return ids_of_array(*member);
}

bool load_snapshot_exclusions(const std::filesystem::path& path, std::vector<std::string>& ids) {
  ids.clear();
  try {
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable path from throwing, so it ends in a
    // plain false without the warning logged below.
    if (path.empty() || !std::filesystem::exists(std::filesystem::status(path, ec)) || ec) {
      return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return false;
    }
    const std::string text = read_whole_file(in);
    const auto root = velkor::parseBoundedJson(text, false);
    if (root.is_discarded() || !root.is_object()) {
      return false;
    }
    const auto state_root = root.find("root");
    if (state_root == root.end() || !state_root->is_object()) {
      return false;
    }
    const auto list = state_root->find("snapshot_exclude_devices");
    if (list == state_root->end()) {
      return false;
    }
    ids = parse_device_list(*list);
    // An array counts as a named list even when no id came out of it, so [] returns true. The
    // object form has to yield an id: {"devices": []} returns false. Either way, false goes with
    // an empty ids.
    return !ids.empty() || list->is_array();
  } catch (const std::exception& e) {
    ids.clear();
    BOOST_LOG(logging::warning_logger) << "Failed to parse ostrilo_state.json for snapshot exclusions: " << e.what();
    return false;
  } catch (...) {
    ids.clear();
    return false;
  }
}

void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids) {
  // The set sorts and removes repeats after normalising, so " {A} " and "{a}" become one "{a}".
  // This runs before the lock is taken, which is then held just for the assignment.
  std::set<std::string> normalised;
  for (const auto& id : ids) {
    auto value = normalize_device_id(id);
    if (!value.empty()) {
      normalised.insert(std::move(value));
    }
  }
  std::lock_guard lock(state.exclusions_mutex);
  state.snapshot_exclusions.assign(normalised.begin(), normalised.end());
}

std::vector<std::string> copy_snapshot_exclusions(ServiceState& state) {
  std::lock_guard lock(state.exclusions_mutex);
  return state.snapshot_exclusions;
}

std::string normalize_device_id(std::string_view id) {
  std::size_t begin = 0;
  std::size_t end = id.size();
  // For an id of blanks alone, begin reaches end here, the second loop does not run and the result
  // is empty; set_snapshot_exclusions drops such ids.
  while (begin < end && is_id_space(id[begin])) {
    ++begin;
  }
  while (end > begin && is_id_space(id[end - 1])) {
    --end;
  }
  std::string result(id.substr(begin, end - begin));
  for (auto& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

bool is_device_allowed(std::string_view id, const std::set<std::string>& present,
                       const std::set<std::string>& excluded) {
  const auto normalised = normalize_device_id(id);
  if (!present.contains(normalised)) {
    return false;
  }
  return excluded.empty() || !excluded.contains(normalised);
}

std::string join_device_ids(const std::set<std::string>& ids) {
  std::string joined;
  bool first = true;
  for (const auto& id : ids) {
    if (!first) {
      joined += ", ";
    }
    first = false;
    joined += id;
  }
  return joined;
}

}  // namespace display_helper
