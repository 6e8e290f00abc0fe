// tolvane_display_helper: owns the display configuration while the Tolvane host streams, and
// puts it back afterwards (also at logon, started with --restore by the logon task).

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display_helper/edges/display_event_pump.h"
#include "display_helper/edges/log_bridge.h"
#include "display_helper/edges/logon_task.h"
#include "display_helper/restore/apply_handler_win.h"
#include "display_helper/service/command_worker_bindings_restore.h"
#include "display_helper/service/console_session.h"
#include "display_helper/service/exit_codes.h"
#include "display_helper/service/service_loop.h"
#include "display_helper/service/service_loop_startup.h"
#include "display_helper/service/service_loop_startup_win.h"
#include "display_helper/service/single_instance_win.h"
#include "display_helper/service/system_snapshot_folder_win.h"
#include "display_helper/service/usage.h"
#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/snapshot_apply.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/control_protocol.h"
#include "display_helper/state/display_stack.h"
#include "display_helper/state/service_state.h"
#include "ipc/anonymous_pipe_factory.h"
#include "ipc/framed_pipe.h"
#include "ipc/held_pipe_name.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"

namespace {

using namespace display_helper;

struct SnapshotDirectory {
  std::filesystem::path folder;
  // Set when the LocalSystem folder was refused and the state folder serves instead.
  std::optional<SnapshotFolderSetup> refused;
};

SnapshotDirectory snapshot_directory(const FolderLookups& lookups, const std::filesystem::path& state_dir) {
  if (platf::dxgi::is_running_as_system()) {
    if (auto common = lookups.common_app_data ? lookups.common_app_data() : std::nullopt) {
      auto folder = *common / kAppFolderName;
      const auto setup = prepare_system_snapshot_folder(folder);
      if (setup == SnapshotFolderSetup::ready) {
        return {folder, std::nullopt};
      }
      return {state_dir, setup};
    }
  }
  return {state_dir, std::nullopt};
}

// Exit code 3 comes before logging is up: logging starts for this one line, so that it reaches
// the console and a session log of its own.
void report_exit_3(InstanceClaim claim, const InstanceNames& names, const SingleInstanceMutex& instance) {
  const auto log_path = state_directory(windows_folder_lookups()) / kLogFileName;
  const auto log_guard = logging::init(2, log_path);
  if (claim == InstanceClaim::no_mutex) {
    BOOST_LOG(logging::error_logger) << no_mutex_line(logging::wide_to_utf8(names.mutex), instance.failure());
  } else {
    BOOST_LOG(logging::warning_logger) << kAnotherInstanceLine;
  }
  logging::log_flush();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const CommandLine command_line = parse_command_line(arguments);
  if (command_line.help) {
    // Before the mutex and the pipe: asking for the usage must not start, or stop, a helper.
    std::fputs(kUsageText, stdout);
    std::fflush(stdout);
    return exit_status(ExitCode::ended);
  }
  if (command_line.restore_mode) {
    detach_console();
  }

  const InstanceNames names;
  // Held by the main thread until main returns: going, it lets a helper that waits to take over
  // have the displays.
  DisplaysClaim displays(names, command_line.restore_mode);
  const auto claim = displays.claim();
  if (claim == InstanceClaim::another_instance || claim == InstanceClaim::no_mutex) {
    report_exit_3(claim, names, displays.mutex());
    return exit_status(ExitCode::another_instance);
  }

  const FolderLookups lookups = windows_folder_lookups();
  const auto state_dir = state_directory(lookups);
  const auto snapshot_dir = snapshot_directory(lookups, state_dir);
  const auto log_path = state_dir / kLogFileName;
  const SnapshotPaths snapshot_paths = make_snapshot_paths(snapshot_dir.folder);
  const auto candidates = candidate_directories(state_dir, lookups);

  auto log_guard = logging::init(2, log_path);
  // Logged once the sink exists, so the line reaches the session log instead of being lost.
  for (int i = 0; i < command_line.deprecated_flags; ++i) {
    BOOST_LOG(logging::info_logger) << "--no-startup-restore is deprecated and ignored.";
  }
  if (!command_line.unknown.empty()) {
    BOOST_LOG(logging::warning_logger) << unknown_arguments_line(command_line.unknown);
  }
  if (const auto refusal = displays.takeover_refusal()) {
    BOOST_LOG(logging::warning_logger) << "A helper the host starts cannot take over from this restore: " << *refusal;
  }
  if (snapshot_dir.refused) {
    BOOST_LOG(logging::error_logger) << "Snapshot folder under common application data refused ("
                                     << (*snapshot_dir.refused == SnapshotFolderSetup::is_link
                                             ? "it is a link or reparse point"
                                             : "its access list cannot be set")
                                     << "); keeping snapshots in " << path_to_utf8(snapshot_dir.folder);
  }

  check_snapshot_folder(snapshot_dir.folder);
  check_console_session(windows_session_calls());

  // The control pipe's name stays this helper's from the first wait for a host until the helper
  // ends; every factory serves that name from it, the fallback included.
  std::shared_ptr<platf::dxgi::HeldPipeName> control_name;
  PipeFactoryMaker holding_factory;
  std::unique_ptr<platf::dxgi::IAsyncPipeFactory> pipe_factory;
  if (command_line.restore_mode) {
    BOOST_LOG(logging::info_logger) << "Display helper started in restore mode (--restore flag)";
  } else {
    control_name = std::make_shared<platf::dxgi::HeldPipeName>(platf::dxgi::HeldPipeCalls::system(kControlPipeName));
    holding_factory = [control_name]() -> std::unique_ptr<platf::dxgi::IAsyncPipeFactory> {
      return std::make_unique<platf::dxgi::HeldNamePipeFactory>(kControlPipeName, control_name,
                                                                std::make_unique<platf::dxgi::NamedPipeFactory>());
    };
    pipe_factory = std::make_unique<platf::dxgi::FramedPipeFactory>(std::make_unique<platf::dxgi::AnonymousPipeFactory>(
        holding_factory, [] { return platf::dxgi::generate_guid(); }));
  }

  // After logging::init, which puts the logging module's plain forwarding back in place.
  DisplayDeviceLogBridge::install();

  std::atomic<bool> running{true};
  int exit_code = exit_status(ExitCode::ended);
  {
    // The operations outlive the state: a delayed re-apply that the state's destructor joins may
    // still call them. The pump goes before the state, on every way out of this block: its
    // callbacks reach into the state, and a paused restore poll leaves it running.
    const auto pump = std::make_shared<DisplayEventPump>();
    HelperPlatform platform = make_windows_helper_platform();
    platform.create_restore_task = create_restore_task;
    platform.delete_restore_tasks = delete_restore_tasks;
    platform.start_event_pump = [pump](std::function<void(const char*)> callback) { pump->start(std::move(callback)); };
    platform.stop_event_pump = [pump] { pump->stop(); };
    RestoreOperations operations(std::move(platform));

    ServiceState state(real_display_stack_factory());
    state.golden_snapshot_path = snapshot_paths.golden;
    state.current_snapshot_path = snapshot_paths.current;
    state.previous_snapshot_path = snapshot_paths.previous;
    state.restore_record_path = snapshot_paths.restore_record;
    state.event_pump = pump;
    struct PumpStopper {
      std::shared_ptr<DisplayEventPump> pump;
      ~PumpStopper() { pump->stop(); }
    } const pump_stopper{pump};

    StartupCalls startup;
    startup.load_exclusions = load_snapshot_exclusions;
    startup.set_exclusions = [](ServiceState& s, const std::vector<std::string>& ids) {
      set_snapshot_exclusions(s, ids);
    };
    startup.prepare_session_snapshot = prepare_session_snapshot;
    load_startup_exclusions(state, candidates, startup);
    adopt_session_snapshots(state, candidates, startup);
    if (claim == InstanceClaim::took_over) {
      accept_handed_over_restore(state);
    }

    if (command_line.restore_mode) {
      run_restore_mode(state, operations, running, {}, [&displays] { return displays.takeover_requested(); });
      return exit_status(ExitCode::ended);
    }

    running = true;
    state.running_flag = &running;
    ServiceLoop loop(
        state, operations, running,
        make_control_pipe_source(*pipe_factory,
                                 [&] { return std::make_unique<platf::dxgi::FramedPipeFactory>(holding_factory()); }),
        {}, [&control_name] { return control_name->claim() == platf::dxgi::PipeNameClaim::served_elsewhere; });
    exit_code = loop.run();
    BOOST_LOG(logging::info_logger) << "Display settings helper shutting down";
    logging::log_flush();
  }
  pipe_factory.reset();
  return exit_code;
}
