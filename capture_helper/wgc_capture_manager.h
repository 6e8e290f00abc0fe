#pragma once

// The Windows.Graphics.Capture objects of the run: a free-threaded frame pool on the capture item's
// size and the session feeding it. Every frame is copied into the shared texture under its keyed
// mutex and announced on the frame queue pipe (FrameRelay); empty callbacks count as drops and
// adapt the pool's buffer count between 1 and 4. A lost device, the item's Closed event, a frame of
// another size, an abandoned keyed mutex or a capture system that fails for good ends the capture
// (poll_capture_end), which the main thread turns into its shutdown.

#include "capture_helper/capture_platform.h"
#include "capture_helper/device_loss_watch.h"
#include "capture_helper/frame_relay.h"
#include "capture_helper/helper_clock.h"

#include <memory>

namespace capture_helper {

class WgcCaptureManager {
 public:
  WgcCaptureManager(CaptureObjects objects, std::uint32_t pixel_format, std::int32_t height, std::int32_t width,
                    HelperClock& clock = system_helper_clock(), CapturePlatform& platform = windows_capture_platform());
  // Closes the session, waits for running callbacks (each bounded by its keyed-mutex wait and its
  // send time-out), then unsubscribes and closes the pool and unsubscribes from the item. A
  // callback that arrives later finds the shutdown flag in the state it shares with the delegates
  // and does nothing.
  ~WgcCaptureManager();
  WgcCaptureManager(const WgcCaptureManager&) = delete;
  WgcCaptureManager& operator=(const WgcCaptureManager&) = delete;

  bool create_or_recreate_frame_pool(std::uint32_t buffer_count);
  bool create_capture_session();
  void start_capture();

  [[nodiscard]] std::uint32_t buffer_count() const { return _relay->buffer_count(); }
  [[nodiscard]] CaptureEnd capture_end() const { return _relay->capture_end(); }
  // Main thread, on every pass of its loop: ends the capture on a device removed while no frame
  // comes, then tells why the capture ended (none while it runs).
  CaptureEnd poll_capture_end();
  // What the delegates share with the manager, for tests that watch it outlive the manager.
  [[nodiscard]] std::weak_ptr<FrameRelay> relay() const { return _relay; }

  void on_frame_arrived(wgc::IDirect3D11CaptureFramePool* sender) { _relay->on_frame_arrived(sender); }
  void process_frame(wgc::IDirect3DSurface* surface, std::int64_t system_relative_time) {
    _relay->process_frame(surface, system_relative_time);
  }

 private:
  void set_border_off();
  void set_min_update_interval();

  std::shared_ptr<FrameRelay> _relay;
  DeviceLossWatch _device_watch;
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureSession> _capture_session;
  EventRegistrationToken _frame_arrived_token{};
  EventRegistrationToken _item_closed_token{};
  CapturePlatform& _platform;
  const std::uint32_t _pixel_format;
};

}  // namespace capture_helper
