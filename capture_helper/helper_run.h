#pragma once

// The capture helper's run from the argument check to shutdown, over seams: the pipes come from a
// factory, the process tuning from SystemSetup, everything Direct3D and Windows.Graphics.Capture
// from a CaptureBackend, the pauses from a HelperClock. `main` only adds logging and the real parts.

#include "capture_helper/config_data.h"
#include "capture_helper/exit_codes.h"
#include "capture_helper/helper_clock.h"
#include "capture_helper/system_setup.h"
#include "ipc/async_named_pipe.h"
#include "ipc/named_pipe.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace capture_helper {

struct CaptureSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;

  virtual bool create_device(const AdapterLuid& adapter) = 0;
  virtual bool create_winrt_device() = 0;
  virtual bool select_monitor(const ConfigData& config) = 0;
  virtual bool query_monitor_info() = 0;
  // Replaces a capture item made before; logs its own failure.
  virtual bool create_capture_item() = 0;
  // Throws HresultError.
  virtual CaptureSize capture_item_size() = 0;
  // The texture, its keyed mutex and its NT handle; none after the failing step's log line.
  virtual std::optional<std::uint64_t> create_shared_texture(CaptureSize size, std::uint32_t pixel_format) = 0;
  // The frame queue pipe outlives the manager (it is released by `release`).
  virtual void make_capture_manager(std::uint32_t pixel_format, CaptureSize size,
                                    platf::dxgi::INamedPipe& frame_queue_pipe) = 0;
  virtual bool create_frame_pool(std::uint32_t buffers) = 0;
  virtual bool create_capture_session() = 0;
  virtual bool setup_desktop_switch_hook() = 0;
  virtual void start_capture() = 0;
  // Why the running capture ended by itself (a lost device, a closed item, a new size, an abandoned
  // keyed mutex, a capture system that fails for good); none while it runs. Asked by the main
  // loop on every pass, which is also where a device removed on a still screen is noticed.
  virtual CaptureEnd poll_capture_end() = 0;
  // Drains the thread's message queue; false with `quit` set after WM_QUIT, true when empty. The
  // desktop-switch hook and the capture item's Closed event arrive only through it.
  virtual bool pump_pending_messages(bool& quit) = 0;
  // The capture manager, the shared texture, the capture item and the device, in this order.
  virtual void release() = 0;

 protected:
  CaptureBackend() = default;
  CaptureBackend(const CaptureBackend&) = default;
  CaptureBackend& operator=(const CaptureBackend&) = default;
};

struct HelperServices {
  platf::dxgi::IAsyncPipeFactory& pipe_factory;
  SystemSetup& system_setup;
  ConfigIntake& config_intake;
  // Read by the desktop-switch hook; set before the communication pipe starts.
  std::weak_ptr<platf::dxgi::AsyncNamedPipe>& weak_communication_pipe;
  CaptureBackend& backend;
  HelperClock& clock;
};

// Starts the communication pipe with the configuration intake as its message callback.
bool setup_pipe_callbacks(platf::dxgi::AsyncNamedPipe& pipe, ConfigIntake& intake);

// args[0] is the program's path. Returns the exit code (exit_codes.h); set-up failures that are
// raised rather than returned are logged and end with ExitCode::failure as well.
int run_capture_helper(const std::vector<std::string>& args, HelperServices& services);

}  // namespace capture_helper
