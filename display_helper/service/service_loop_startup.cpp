#include "display_helper/service/service_loop_startup.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <system_error>

#include "display_helper/snapshots/restore_record.h"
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
    } else if (arguments[i] == "--help" || arguments[i] == "-h") {
      line.help = true;
    } else {
      line.unknown.push_back(arguments[i]);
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

std::string printable(const std::filesystem::path& path) {
  try {
    return path_to_utf8(path);
  } catch (const std::exception&) {
    return "<unprintable path>";
  }
}

// True when `to` now holds a complete copy of `from`. libstdc++ on Windows takes two existing
// files for the same one (no inode numbers) and refuses copy_file with overwrite_existing, so the
// copy goes to a fresh file that then replaces the target. Whatever fails on the way, the target
// is never left without a complete file of its own (an old one is only moved aside until the
// copy is in its place), and a copy that cannot be moved into place stays where it was staged.
bool copy_onto(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ignored;
  if (to.has_parent_path()) {
    std::filesystem::create_directories(to.parent_path(), ignored);
  }
  auto staged = to;
  staged += ".adopting";
  std::filesystem::remove(staged, ignored);
  std::error_code error;
  if (!std::filesystem::copy_file(from, staged, error) || error) {
    std::filesystem::remove(staged, ignored);
    BOOST_LOG(logging::warning_logger) << "Session snapshot could not be copied for adoption (" << error.message()
                                       << "); it stays at " << printable(from);
    return false;
  }
  std::filesystem::rename(staged, to, error);
  if (error && std::filesystem::is_regular_file(to, ignored)) {
    auto aside = to;
    aside += ".replaced";
    std::filesystem::remove(aside, ignored);
    std::filesystem::rename(to, aside, error);
    if (!error) {
      std::filesystem::rename(staged, to, error);
      if (error) {
        std::filesystem::rename(aside, to, ignored);
      } else {
        std::filesystem::remove(aside, ignored);
      }
    }
  }
  if (error) {
    BOOST_LOG(logging::warning_logger) << "Session snapshot could not be moved into place; the copy stays at "
                                       << printable(staged) << " and the snapshot at " << printable(from) << " ("
                                       << error.message() << "): " << printable(to);
    return false;
  }
  return true;
}

// Beside an adopted copy whose source could not be removed (a user-mode helper reading the
// LocalSystem folder): the source's last-write time at adoption, so that the same file is not
// adopted again at every start, after its restore was confirmed and the copy moved on.
std::filesystem::path adoption_record(const std::filesystem::path& target) {
  auto record = target;
  record += ".adopted";
  return record;
}

std::optional<std::int64_t> write_time_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(time.time_since_epoch().count());
}

bool adopted_before(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::ifstream in(adoption_record(target), std::ios::binary);
  std::int64_t recorded = 0;
  const auto written = write_time_of(source);
  return in >> recorded && written && *written <= recorded;
}

bool remove_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return !ec;
}

// The source goes; where it cannot, its write time is recorded beside the target so that the same
// file is passed over at the next start.
void drop_source(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::optional<std::int64_t> written, const StartupCalls& calls) {
  if (calls.remove_adopted ? calls.remove_adopted(source) : remove_file(source)) {
    remove_file(adoption_record(target));
    return;
  }
  BOOST_LOG(logging::warning_logger) << "Adopted session snapshot could not be removed; it is not adopted again "
                                        "until it changes: "
                                     << printable(source);
  if (written) {
    std::ofstream(adoption_record(target), std::ios::binary | std::ios::trunc) << *written;
  }
}

// Adopting moves: the source goes once the complete copy is in place. False when it is not.
bool move_onto(const std::filesystem::path& source, const std::filesystem::path& target, const StartupCalls& calls) {
  const auto written = write_time_of(source);
  if (!copy_onto(source, target)) {
    return false;
  }
  drop_source(source, target, written, calls);
  return true;
}

// The target holds a snapshot written after the source: a stale copy must not replace it.
bool superseded_by_target(const std::filesystem::path& source, const std::filesystem::path& target) {
  const auto source_time = write_time_of(source);
  const auto target_time = file_exists(target) ? write_time_of(target) : std::nullopt;
  return source_time && target_time && *target_time > *source_time;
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
  // The first usable file of the kind; gives the folder it was found in.
  const auto adopt = [&](std::filesystem::path SnapshotPaths::*kind,
                         const std::filesystem::path& target) -> std::optional<std::filesystem::path> {
    for (const auto& folder : candidates) {
      const auto source = make_snapshot_paths(folder).*kind;
      if (!file_exists(source)) {
        continue;
      }
      const bool foreign = source != target;
      if (foreign && adopted_before(source, target)) {
        // Adopted at an earlier start and unchanged since: its layout was already restored or
        // is still waiting in the copy, and a stale copy must not replace what came after.
        continue;
      }
      if (foreign && superseded_by_target(source, target)) {
        BOOST_LOG(logging::info_logger) << "Session snapshot older than the one in place is not adopted: "
                                        << printable(source);
        drop_source(source, target, write_time_of(source), calls);
        continue;
      }
      if (!calls.prepare_session_snapshot(state, source)) {
        continue;
      }
      if (foreign && !move_onto(source, target, calls)) {
        // Nothing is in place to restore from yet: nothing is owed for it until a start moves it.
        return std::nullopt;
      }
      return folder;
    }
    return std::nullopt;
  };
  const auto current_from = adopt(&SnapshotPaths::current, state.current_snapshot_path);
  adopt(&SnapshotPaths::previous, state.previous_snapshot_path);

  bool owed = false;
  if (current_from) {
    const auto paths = make_snapshot_paths(*current_from);
    // A folder without a record is one of a helper that kept none: its current snapshot was
    // always taken as owed, and nothing tells otherwise.
    owed = read_restore_record(paths.restore_record) != RestoreRecord::settled;
    if (owed) {
      BOOST_LOG(logging::info_logger)
          << "Existing current session snapshot detected; will preserve until confirmed restore: "
          << printable(paths.current);
    } else {
      BOOST_LOG(logging::info_logger) << "Existing current session snapshot detected; no stream changed the displays "
                                         "since it was taken, so no restore is owed and the next SnapshotOnly "
                                         "replaces it: "
                                      << printable(paths.current);
    }
  }
  // The previous one outlives every confirmed session restore and owes nothing by itself; the
  // record tells when a stream's change is still owed with only it or the golden one left.
  if (!owed && read_restore_record(state.restore_record_path) == RestoreRecord::owed &&
      (file_exists(state.previous_snapshot_path) || file_exists(state.golden_snapshot_path))) {
    owed = true;
    BOOST_LOG(logging::info_logger) << "A stream's change of the displays is still owed a restore (the snapshot "
                                       "folder's record says so); keeping the snapshots until one is confirmed.";
  }
  if (current_from && make_snapshot_paths(*current_from).restore_record != state.restore_record_path) {
    // The record travels with the file it speaks for.
    write_restore_record(state.restore_record_path, owed);
  }
  if (owed) {
    state.restore.inherit();
  }
}

bool check_snapshot_folder(const std::filesystem::path& folder) {
  const auto probe = folder / "display_write_check.tmp";
  const bool writable = write_folder_file(probe, "");
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  if (!writable) {
    BOOST_LOG(logging::error_logger) << "The snapshot folder " << printable(folder)
                                     << " cannot be written: SnapshotOnly and ExportGolden will fail, and a restore "
                                        "after a crash or at logon needs it; within this run a Revert or a lost "
                                        "host puts back the layout read before the stream's first change.";
  }
  return writable;
}

InstanceClaim claim_displays(bool restore_mode, const InstanceCalls& calls) {
  switch (calls.claim()) {
    case InstanceCheck::Acquired:
      return InstanceClaim::sole;
    case InstanceCheck::Failed:
      return InstanceClaim::no_mutex;
    case InstanceCheck::AnotherInstance:
      break;
  }
  if (restore_mode || !calls.ask_restore_helper_to_end || !calls.ask_restore_helper_to_end()) {
    return InstanceClaim::another_instance;
  }
  return calls.wait_for_mutex && calls.wait_for_mutex(kTakeoverWait) ? InstanceClaim::took_over
                                                                     : InstanceClaim::another_instance;
}

std::string no_mutex_line(const std::string& mutex_name, std::uint32_t error) {
  return "The single-instance mutex " + mutex_name + " could not be made (error " + std::to_string(error) +
         "); this one ends (exit code 3).";
}

void accept_handed_over_restore(ServiceState& state) {
  // A helper that kept no record left its files as always owed; with a record, start-up has read
  // what it says already. Either way only this helper's own folder counts: a helper that keeps its
  // snapshots elsewhere (LocalSystem's) cannot serve the other's files, which stay owed to that
  // user's next restore.
  if (!state.restore.owed() && read_restore_record(state.restore_record_path) == RestoreRecord::none &&
      (file_exists(state.current_snapshot_path) || file_exists(state.previous_snapshot_path) ||
       file_exists(state.golden_snapshot_path))) {
    state.restore.inherit();
    // Written down, so the next helper over this folder (after a Stop, a crash or a reboot) still
    // owes it: without a current snapshot, a folder with no record owes nothing at start-up.
    write_restore_record(state.restore_record_path, true);
  }
  if (state.restore.owed()) {
    BOOST_LOG(logging::info_logger) << "Took over the displays from a restore-mode helper that was waiting; its "
                                       "restore is owed here until one is confirmed.";
  } else {
    BOOST_LOG(logging::info_logger) << "Took over the displays from a restore-mode helper that was waiting; this "
                                       "helper's snapshot folder owes no restore, so what that helper waited for "
                                       "stays owed to its own files.";
  }
}

}  // namespace display_helper
