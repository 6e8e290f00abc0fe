#pragma once

// Naming, listing and pruning of session log files.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace logging::detail {

inline constexpr std::size_t kept_older_sessions = 29;
inline constexpr std::size_t max_listed_sessions = 30;

using session_file = std::pair<std::string, std::filesystem::path>;

// stem "-" YYYYMMDD-HHMMSS "-" mmm, in local time.
std::string session_base_name(const std::string& stem, std::chrono::system_clock::time_point start);

// Where the session logs of the configured log file (UTF-8) go.
std::filesystem::path session_folder_for(const std::string& log_file);

// Removes every file of the oldest sessions until at most `keep` sessions are left; `listed` is sorted.
void prune_sessions(const std::vector<session_file>& listed, std::size_t keep);

// The listed files grouped by session id, ids ascending, files in listed order.
std::vector<std::vector<std::filesystem::path>> group_by_session(const std::vector<session_file>& listed);

}  // namespace logging::detail
