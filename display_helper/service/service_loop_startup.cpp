#include "display_helper/service/service_loop_startup.h"

#include <system_error>

#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "logging/logging.h"

namespace display_helper {

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--restore") {
      line.restore_mode = true;
    } else if (arguments[i] == "--no-startup-restore") {
      ++line.deprecated_flags;
    }
  }
  return line;
}

namespace {

std::filesystem::path with_app_folder(const std::filesystem::path& base, bool create) {
  auto folder = base / kAppFolderName;
  if (create) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
  }
  return folder;
}

std::optional<std::filesystem::path> ask(const std::function<std::optional<std::filesystem::path>()>& lookup) {
  if (!lookup) {
    return std::nullopt;
  }
  auto found = lookup();
  if (found && found->empty()) {
    return std::nullopt;
  }
  return found;
}

bool file_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  const auto status = std::filesystem::status(path, ignored);
  return status.type() != std::filesystem::file_type::none && status.type() != std::filesystem::file_type::not_found;
}

void copy_onto(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ignored;
  if (to.has_parent_path()) {
    std::filesystem::create_directories(to.parent_path(), ignored);
  }
  // libstdc++ on Windows takes two existing files for the same one (no inode numbers) and
  // refuses copy_file with overwrite_existing, so the copy goes to a fresh file that then
  // replaces the target; the target is only removed once a complete copy exists.
  auto staged = to;
  staged += ".adopting";
  std::filesystem::remove(staged, ignored);
  std::error_code copy_error;
  if (!std::filesystem::copy_file(from, staged, copy_error) || copy_error) {
    std::filesystem::remove(staged, ignored);
    return;
  }
  std::error_code rename_error;
  std::filesystem::rename(staged, to, rename_error);
  if (rename_error) {
    std::filesystem::remove(to, ignored);
    std::filesystem::rename(staged, to, ignored);
  }
}

std::string printable(const std::filesystem::path& path) {
  try {
    return path_to_utf8(path);
  } catch (const std::exception&) {
    return "<unprintable path>";
  }
}

}  // namespace

std::filesystem::path state_directory(const FolderLookups& lookups) {
  for (const auto* lookup : {&lookups.roaming_app_data, &lookups.app_data_variable, &lookups.temp_folder}) {
    if (auto base = ask(*lookup)) {
      return with_app_folder(*base, true);
    }
  }
  return with_app_folder(".", true);
}

std::vector<std::filesystem::path> candidate_directories(const std::filesystem::path& state_dir,
                                                         const FolderLookups& lookups) {
  std::vector<std::filesystem::path> candidates{state_dir};
  if (auto common = ask(lookups.common_app_data)) {
    auto folder = with_app_folder(*common, false);
    if (folder != state_dir) {
      candidates.push_back(std::move(folder));
    }
  }
  return candidates;
}

void load_startup_exclusions(ServiceState& state, const std::vector<std::filesystem::path>& candidates,
                             const StartupCalls& calls) {
  for (const auto& folder : candidates) {
    const auto file = folder / kStateFileName;
    std::vector<std::string> ids;
    if (calls.load_exclusions(file, ids)) {
      BOOST_LOG(logging::info_logger) << "Loaded snapshot exclusions from ostrilo_state.json (" << ids.size() << ") at "
                                      << printable(file);
      calls.set_exclusions(state, ids);
      return;
    }
  }
}

void adopt_session_snapshots(ServiceState& state, const std::vector<std::filesystem::path>& candidates,
                             const StartupCalls& calls) {
  for (const auto& folder : candidates) {
    const auto current = make_snapshot_paths(folder).current;
    if (file_exists(current) && calls.prepare_session_snapshot(state, current)) {
      BOOST_LOG(logging::info_logger)
          << "Existing current session snapshot detected; will preserve until confirmed restore: "
          << printable(current);
      if (current != state.current_snapshot_path) {
        copy_onto(current, state.current_snapshot_path);
      }
      break;
    }
  }
  for (const auto& folder : candidates) {
    const auto previous = make_snapshot_paths(folder).previous;
    if (file_exists(previous) && calls.prepare_session_snapshot(state, previous)) {
      if (previous != state.previous_snapshot_path) {
        copy_onto(previous, state.previous_snapshot_path);
      }
      break;
    }
  }
}

}  // namespace display_helper
