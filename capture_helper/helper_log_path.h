#pragma once

// Where the helper's log goes: "tolvane_wgc_helper.log" in the per-user roaming "Tolvane" folder,
// else directly after the temporary path, else bare in the working directory.

#include <filesystem>
#include <optional>

namespace capture_helper {

inline constexpr const char* kHelperLogName = "tolvane_wgc_helper.log";

// `roaming_dir` empty: not available. `temp_path` as GetTempPathW returned it (trailing separator
// included), none when that failed.
std::filesystem::path helper_log_path_from(const std::filesystem::path& roaming_dir,
                                           const std::optional<std::filesystem::path::string_type>& temp_path);

}  // namespace capture_helper
