#pragma once

// The start-up decisions of the display helper that need no Windows call of their own: the
// command line, the state folder fallbacks, the candidate folders, and taking over the
// exclusions and session snapshots an earlier run left behind. The folder lookups come in
// through a table so every fallback can be driven.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace display_helper {

class ServiceState;

inline constexpr const char* kAppFolderName = "Tolvane";
inline constexpr const char* kLogFileName = "tolvane_display_helper.log";
inline constexpr const char* kStateFileName = "ostrilo_state.json";

struct CommandLine {
  bool restore_mode{false};
  int deprecated_flags{0};           // occurrences of "--no-startup-restore"
  bool help{false};                  // "--help" or "-h": print the usage and end
  std::vector<std::string> unknown;  // every other argument, in order; ignored, with a warning
};

// Every argument after the program name is compared exactly.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

struct FolderLookups {
  std::function<std::optional<std::filesystem::path>()> roaming_app_data;
  std::function<std::optional<std::filesystem::path>()>
      app_data_variable;  // the APPDATA variable, when set and not empty
  std::function<std::optional<std::filesystem::path>()> temp_folder;
  std::function<std::optional<std::filesystem::path>()> common_app_data;
};

// The first lookup that answers, then the working directory, with "Tolvane" appended and the
// folder created (creation errors ignored).
std::filesystem::path state_directory(const FolderLookups& lookups);

// The state directory, then common application data + "Tolvane" (not created); the later of two
// equal paths is dropped.
std::vector<std::filesystem::path> candidate_directories(const std::filesystem::path& state_dir,
                                                         const FolderLookups& lookups);

struct StartupCalls {
  std::function<bool(const std::filesystem::path& state_file, std::vector<std::string>& ids)> load_exclusions;
  std::function<void(ServiceState& state, const std::vector<std::string>& ids)> set_exclusions;
  std::function<bool(ServiceState& state, const std::filesystem::path& snapshot)> prepare_session_snapshot;
  // Removes an adopted source; false when it could not. Empty: the file system's own removal.
  std::function<bool(const std::filesystem::path& source)> remove_adopted;
};

// The first state file that names its exclusions wins.
void load_startup_exclusions(ServiceState& state, const std::vector<std::filesystem::path>& candidates,
                             const StartupCalls& calls);

// The first usable current and previous session snapshot among the candidates are moved onto the
// state's own paths (overwriting), so the restore finds them: copied, then the source removed.
// A source older than the snapshot already at the state's path is not adopted but dropped. A
// source that cannot be removed is recorded beside the target and not adopted again until it
// changes. Copy errors are ignored. An adopted current snapshot makes a restore owed.
void adopt_session_snapshots(ServiceState& state, const std::vector<std::filesystem::path>& candidates,
                             const StartupCalls& calls);

// A file can be made in the snapshot folder (and is removed again); else an Error line names the
// folder: SnapshotOnly and ExportGolden will fail, and only the layout kept in memory serves a
// restore within this run.
bool check_snapshot_folder(const std::filesystem::path& folder);

// ---- One helper at a time ----

enum class InstanceCheck : std::uint8_t {
  Acquired,         // this helper now holds the single-instance mutex
  AnotherInstance,  // another helper holds it (or it exists and refuses this one)
  Failed,           // no mutex could be made: the name may be held by an object of another kind
};

// How a starting helper came to drive the displays, or why it may not.
enum class InstanceClaim : std::uint8_t {
  sole,
  took_over,         // a restore-mode helper that was waiting handed the displays over
  no_mutex,          // ends with exit code 3: without the mutex nothing keeps a second helper away
  another_instance,  // ends with exit code 3
};

// The platform side of claiming the displays.
struct InstanceCalls {
  std::function<InstanceCheck()> claim;
  // Asks a restore-mode helper that holds the mutex to end; false when there is none this helper
  // may ask.
  std::function<bool()> ask_restore_helper_to_end;
  // Waits at most `bound` until the mutex is this helper's; true when it is.
  std::function<bool(std::chrono::milliseconds bound)> wait_for_mutex;
};

// Long enough for a restore-mode helper to cancel an attempt in flight, stop its threads and end.
inline constexpr std::chrono::milliseconds kTakeoverWait{20000};

// A helper the host starts (service mode) takes the displays over from a restore-mode helper
// that waits for a display or a snapshot: the logon restore must never block every stream. A
// restore-mode helper never takes over: whatever holds the mutex owns the displays.
InstanceClaim claim_displays(bool restore_mode, const InstanceCalls& calls);

// The line that exit code 3 writes, to the console and the log.
inline constexpr const char* kAnotherInstanceLine =
    "Another display helper instance holds the displays; this one ends (exit code 3).";

// The line of exit code 3 when the single-instance mutex of that name could not be made, naming
// the error CreateMutexW gave.
std::string no_mutex_line(const std::string& mutex_name, std::uint32_t error);

// After a takeover: the restore the restore-mode helper owed is owed here when this helper's own
// snapshot folder holds it (its record says so, or it keeps snapshots but no record).
void accept_handed_over_restore(ServiceState& state);

}  // namespace display_helper
