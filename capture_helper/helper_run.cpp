#include "capture_helper/helper_run.h"

#include "capture_helper/capture_messages.h"
#include "capture_helper/hresult_error.h"
#include "logging/logging.h"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace capture_helper {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConfigWait{5000};
constexpr milliseconds kConfigPoll{10};
constexpr int kItemRetries = 8;
constexpr milliseconds kItemRetryPause{250};
constexpr milliseconds kConnectWait{5000};
constexpr milliseconds kConnectPoll{50};

constexpr int kExitFailure = exit_status(ExitCode::failure);

const char* yes_no(bool value) { return value ? "YES" : "NO"; }

// Every way out of the run releases the capture objects before the pipes they write to.
class BackendRelease {
 public:
  explicit BackendRelease(CaptureBackend& backend) : _backend(backend) {}
  ~BackendRelease() { _backend.release(); }
  BackendRelease(const BackendRelease&) = delete;
  BackendRelease& operator=(const BackendRelease&) = delete;

 private:
  CaptureBackend& _backend;
};

// Tests `ready` at once, then after every pause, until it holds or `limit` has passed on the steady
// clock. A count of pauses would run long: each sleep lasts at least one timer tick, 15.6 ms by
// default on Windows.
template <typename Ready>
bool poll_until(Ready ready, milliseconds limit, milliseconds pause, HelperClock& clock) {
  const std::int64_t deadline = clock.steady_now_ns() + std::chrono::nanoseconds(limit).count();
  // The condition is tested before the time, so one that became true during the last sleep still
  // counts as success.
  while (!ready()) {
    const std::int64_t left_ns = deadline - clock.steady_now_ns();
    if (left_ns <= 0) {
      return false;
    }
    // Rounded up, because cutting a remainder below 1 ms down to zero would make the loop spin
    // until the deadline. With a 10 ms pause and 3.2 ms left it sleeps for 4 ms, tests `ready`
    // once more and then gives up.
    clock.sleep_for(std::min(pause, std::chrono::ceil<milliseconds>(std::chrono::nanoseconds(left_ns))));
  }
  return true;
}

// Makes one attempt at once, relying on the caller having selected and queried the monitor, then
// up to eight more. The pauses add up to at most 8 x 250 ms = 2 s, on top of the time the backend
// calls take.
bool create_capture_item_with_retries(CaptureBackend& backend, const ConfigData& config, HelperClock& clock) {
  if (backend.create_capture_item()) {
    return true;
  }
  for (int attempt = 1; attempt <= kItemRetries; ++attempt) {
    clock.sleep_for(kItemRetryPause);
    // Selected and queried again on each retry, so that a display change since the last attempt is
    // picked up. A failure here uses up the attempt but does not end the loop.
    if (!backend.select_monitor(config)) {
      BOOST_LOG(logging::warning_logger) << "GraphicsCaptureItem retry " << attempt << "/" << kItemRetries
                                         << ": monitor selection failed";
      continue;
    }
    if (!backend.query_monitor_info()) {
      BOOST_LOG(logging::warning_logger) << "GraphicsCaptureItem retry " << attempt << "/" << kItemRetries
                                         << ": failed to query monitor info";
      continue;
    }
    if (backend.create_capture_item()) {
      BOOST_LOG(logging::info_logger) << "GraphicsCaptureItem created after retry " << attempt << "/" << kItemRetries;
      return true;
    }
  }
  return false;
}

// `step` names the set-up step running, for the line of a failure raised inside it.
int run_steps(const std::vector<std::string>& args, HelperServices& services, std::string_view& step) {
  if (args.size() < 3) {
    BOOST_LOG(logging::error_logger) << "Usage: " << (args.empty() ? std::string() : args[0])
                                     << " <pipe_name_guid> <frame_queue_pipe_name_guid>";
    return kExitFailure;
  }
  const std::string pipe_name = args[1];
  const std::string frame_queue_pipe_name = args[2];
  BOOST_LOG(logging::info_logger) << "Using pipe name: " << pipe_name;
  BOOST_LOG(logging::info_logger) << "Using frame queue pipe name: " << frame_queue_pipe_name;

  SystemSetup& setup = services.system_setup;
  step = "process set-up";
  if (!setup.initialize()) {
    BOOST_LOG(logging::error_logger) << "System initialization failed (" << setup.failed_steps() << "), exiting...";
    return kExitFailure;
  }
  BOOST_LOG(logging::info_logger) << "DPI awareness set: " << yes_no(setup.dpi_awareness_set());
  BOOST_LOG(logging::info_logger) << "Thread priority set: " << yes_no(setup.thread_priority_set());
  BOOST_LOG(logging::info_logger) << "GPU scheduling priority set: " << yes_no(setup.gpu_priority_set());
  BOOST_LOG(logging::info_logger) << "MMCSS characteristics set: " << yes_no(setup.mmcss_set());
  BOOST_LOG(logging::info_logger) << "Starting Windows Graphics Capture helper process...";

  step = "pipes";
  auto communication_client = services.pipe_factory.create_client(pipe_name);
  std::unique_ptr<platf::dxgi::INamedPipe> frame_queue_pipe =
      services.pipe_factory.create_client(frame_queue_pipe_name);
  auto communication_pipe = std::make_shared<platf::dxgi::AsyncNamedPipe>(std::move(communication_client));
  services.weak_communication_pipe = communication_pipe;
  if (!setup_pipe_callbacks(*communication_pipe, services.config_intake)) {
    BOOST_LOG(logging::error_logger) << "Failed to start communication pipe";
    return kExitFailure;
  }
  // Every frame notice goes through this pipe; without it the capture would announce nothing.
  if (!frame_queue_pipe) {
    BOOST_LOG(logging::error_logger) << "Failed to open frame queue pipe";
    return kExitFailure;
  }

  CaptureBackend& backend = services.backend;
  const BackendRelease release_capture_first(backend);

  const ConfigIntake& intake = services.config_intake;
  step = "configuration";
  if (!poll_until([&] { return intake.received(); }, kConfigWait, kConfigPoll, services.clock)) {
    BOOST_LOG(logging::error_logger) << "Timed out waiting for config data from main process (" << kConfigWait.count()
                                     << "ms)";
    return kExitFailure;
  }
  const ConfigData config = services.config_intake.data();

  step = "device";
  if (!backend.create_device(config.adapter_luid)) {
    BOOST_LOG(logging::error_logger) << "D3D11 device initialization failed (Direct3D 11 device), exiting...";
    return kExitFailure;
  }
  if (!backend.create_winrt_device()) {
    BOOST_LOG(logging::error_logger) << "D3D11 device initialization failed (Windows Runtime device), exiting...";
    return kExitFailure;
  }
  step = "monitor";
  if (!backend.select_monitor(config)) {
    BOOST_LOG(logging::error_logger) << "Monitor selection failed, exiting...";
    return kExitFailure;
  }
  if (!backend.query_monitor_info()) {
    BOOST_LOG(logging::error_logger) << "Failed to get monitor info, exiting...";
    return kExitFailure;
  }
  step = "capture item";
  if (!create_capture_item_with_retries(backend, config, services.clock)) {
    BOOST_LOG(logging::error_logger) << "Failed to create GraphicsCaptureItem after retries";
    return kExitFailure;
  }

  step = "capture item size";
  const CaptureSize size = backend.capture_item_size();
  const std::uint32_t pixel_format = pixel_format_for(config);
  step = "shared texture";
  const auto shared_handle = backend.create_shared_texture(size, pixel_format);
  if (!shared_handle) {
    return kExitFailure;
  }
  const auto handle_message = encode_shared_handle_message(*shared_handle, static_cast<std::uint32_t>(size.width),
                                                           static_cast<std::uint32_t>(size.height));
  BOOST_LOG(logging::info_logger) << describe_shared_handle_message(*shared_handle);

  step = "host connection";
  BOOST_LOG(logging::info_logger) << "Waiting for main process to connect...";
  if (!poll_until([&] { return communication_pipe->is_connected(); }, kConnectWait, kConnectPoll, services.clock)) {
    BOOST_LOG(logging::error_logger) << "Timed out waiting for main process to connect (" << kConnectWait.count()
                                     << "ms)";
    return kExitFailure;
  }
  BOOST_LOG(logging::info_logger) << "Connected! Sending duplicated handle data...";
  communication_pipe->send(handle_message);
  BOOST_LOG(logging::info_logger) << "Duplicated handle data sent successfully to main process";

  step = "frame pool";
  backend.make_capture_manager(pixel_format, size, *frame_queue_pipe);
  if (!backend.create_frame_pool(1)) {
    BOOST_LOG(logging::error_logger) << "Failed to create frame pool";
    return kExitFailure;
  }
  step = "capture session";
  if (!backend.create_capture_session()) {
    BOOST_LOG(logging::error_logger) << "Failed to create capture session";
    return kExitFailure;
  }
  // Without the hook the helper still captures; only the secure-desktop notice is lost.
  backend.setup_desktop_switch_hook();
  step = "capture start";
  backend.start_capture();
  step = "capture";

  // The pump is what delivers WM_QUIT, the desktop-switch hook and the capture item's Closed: all
  // three come only while this thread retrieves its messages.
  bool quit = false;
  CaptureEnd ended = CaptureEnd::none;
  while (communication_pipe->is_connected() && !quit && (ended = backend.poll_capture_end()) == CaptureEnd::none &&
         backend.pump_pending_messages(quit)) {
    services.clock.sleep_for(milliseconds(1));
  }

  // A capture that ended by itself goes down the same way as one the host ended, with the cause's
  // own exit code, so the host can start capture again.
  if (ended == CaptureEnd::none) {
    BOOST_LOG(logging::info_logger) << "Main process disconnected, shutting down...";
  } else {
    BOOST_LOG(logging::info_logger) << "Capture ended, shutting down with exit code "
                                    << exit_status(exit_code_for(ended)) << "...";
  }
  communication_pipe->stop();
  logging::log_flush();
  BOOST_LOG(logging::info_logger) << "WGC Helper process terminated";
  return exit_status(exit_code_for(ended));
}

}  // namespace

bool setup_pipe_callbacks(platf::dxgi::AsyncNamedPipe& pipe, ConfigIntake& intake) {
  // The callback holds `intake` by reference, so the intake must outlive the pipe's use of it;
  // `main` passes one with static storage.
  return pipe.start([&intake](std::span<const std::uint8_t> bytes) { intake.on_config_message(bytes); },
                    // The pipe logs its own errors; a broken pipe shows in is_connected.
                    [](const std::string&) {}, {});
}

int run_capture_helper(const std::vector<std::string>& args, HelperServices& services) {
  std::string_view step = "start";
  try {
    return run_steps(args, services, step);
  } catch (const HresultError& error) {
    BOOST_LOG(logging::error_logger) << "Set-up failed (" << step << "): " << hresult_hex(error.code()) << " - "
                                     << error.what();
  } catch (const std::exception& error) {
    BOOST_LOG(logging::error_logger) << "Set-up failed (" << step << "): " << error.what();
  }
  return kExitFailure;
}

}  // namespace capture_helper
