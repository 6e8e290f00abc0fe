#pragma once

// Displays the host wants kept out of every snapshot, and how device ids are compared: with that
// list and wherever else the host names a display (the Apply's ids). Ids are UUID texts, whose
// letters carry no meaning in either case, so they are compared in a normalised form (trimmed,
// ASCII lower case): the host, the state file and the display-settings library do not agree on
// letter case or stray blanks.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace display_helper {

class ServiceState;

// The device ids named by a JSON value: an array of id texts or of objects with "device_id" /
// "id", or an object holding such an array under "exclude_devices" (else "devices"). Anything
// else gives an empty list. Not normalised; may hold duplicates and empty texts. Never throws.
std::vector<std::string> parse_device_list(const nlohmann::json& value);

// Reads root.snapshot_exclude_devices of a state file into `ids` (emptied first). True when the
// file names its exclusion list, an explicitly empty array included.
bool load_snapshot_exclusions(const std::filesystem::path& path, std::vector<std::string>& ids);

// Replaces state.snapshot_exclusions with the normalised, non-empty, sorted, unique ids.
void set_snapshot_exclusions(ServiceState& state, const std::vector<std::string>& ids);

// A copy of state.snapshot_exclusions, taken under exclusions_mutex.
std::vector<std::string> copy_snapshot_exclusions(ServiceState& state);

// White space (space, \t, \n, \v, \f, \r) trimmed at both ends, A-Z lowered; nothing else.
std::string normalize_device_id(std::string_view id);

// Whether the normalised id is present and, when `excluded` is not empty, not excluded. Both sets
// hold normalised ids.
bool is_device_allowed(std::string_view id, const std::set<std::string>& present,
                       const std::set<std::string>& excluded);

// The ids in set order joined with ", ".
std::string join_device_ids(const std::set<std::string>& ids);

}  // namespace display_helper
