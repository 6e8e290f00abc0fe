#pragma once

// The real capture side of the run: the Direct3D 11 device, the monitor and its capture item, the
// shared texture and the capture manager, each created once and released in reverse.

#include "capture_helper/device_manager.h"
#include "capture_helper/helper_run.h"
#include "capture_helper/monitor_selector.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/wgc_capture_manager.h"

#include <memory>

namespace capture_helper {

// Drains the calling thread's queue; false with `quit` set when it dispatched WM_QUIT.
bool pump_pending_messages(bool& quit);

class WinCaptureBackend final : public CaptureBackend {
 public:
  explicit WinCaptureBackend(CapturePlatform& platform = windows_capture_platform(),
                             HelperClock& clock = system_helper_clock());
  ~WinCaptureBackend() override;

  bool create_device(const AdapterLuid& adapter) override;
  bool create_winrt_device() override;
  bool select_monitor(const ConfigData& config) override;
  bool query_monitor_info() override;
  bool create_capture_item() override;
  CaptureSize capture_item_size() override;
  std::optional<std::uint64_t> create_shared_texture(CaptureSize size, std::uint32_t pixel_format) override;
  void make_capture_manager(std::uint32_t pixel_format, CaptureSize size,
                            platf::dxgi::INamedPipe& frame_queue_pipe) override;
  bool create_frame_pool(std::uint32_t buffers) override;
  bool create_capture_session() override;
  bool setup_desktop_switch_hook() override;
  void start_capture() override;
  CaptureEnd poll_capture_end() override;
  bool pump_pending_messages(bool& quit) override;
  void release() override;

 private:
  CapturePlatform& _platform;
  HelperClock& _clock;
  std::unique_ptr<DeviceManager> _device_manager;
  std::unique_ptr<MonitorSelector> _monitor_selector;
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> _capture_item;
  std::unique_ptr<SharedTexture> _shared_texture;
  std::unique_ptr<WgcCaptureManager> _capture_manager;
};

}  // namespace capture_helper
