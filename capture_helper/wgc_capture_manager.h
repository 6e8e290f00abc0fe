#pragma once

// The Windows.Graphics.Capture objects of the run: a free-threaded frame pool on the capture item's
// size and the session feeding it. Every frame is copied into the shared texture under its keyed
// mutex and announced on the frame queue pipe; empty callbacks count as drops and adapt the pool's
// buffer count between 1 and 4.

#include "capture_helper/frame_pool_sizing.h"
#include "capture_helper/helper_clock.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/wgc_abi.h"
#include "ipc/named_pipe.h"

#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace capture_helper {

struct CaptureObjects {
  // Released in reverse: the context first, the device last.
  Microsoft::WRL::ComPtr<wgc::IDirect3DDevice> device;
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> capture_item;
  SharedTexture* shared_texture = nullptr;  // main's
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> context;
  platf::dxgi::INamedPipe* frame_queue_pipe = nullptr;  // main's
};

class WgcCaptureManager {
 public:
  // Makes the first frame pool; the real one is Direct3D11CaptureFramePool::CreateFreeThreaded.
  using FramePoolFactory =
      std::function<HRESULT(wgc::IDirect3DDevice* device, wgc::DirectXPixelFormat format, INT32 buffers,
                            wgc::SizeInt32 size, wgc::IDirect3D11CaptureFramePool** pool)>;
  static FramePoolFactory free_threaded_frame_pools();

  WgcCaptureManager(CaptureObjects objects, std::uint32_t pixel_format, std::int32_t height, std::int32_t width,
                    HelperClock& clock = system_helper_clock(),
                    FramePoolFactory make_frame_pool = free_threaded_frame_pools());
  // Closes the session and the pool, then waits for running callbacks (each bounded by its keyed
  // mutex wait and its send time-out).
  ~WgcCaptureManager();
  WgcCaptureManager(const WgcCaptureManager&) = delete;
  WgcCaptureManager& operator=(const WgcCaptureManager&) = delete;

  bool create_or_recreate_frame_pool(std::uint32_t buffer_count);
  bool create_capture_session();
  void start_capture();

  [[nodiscard]] std::uint32_t buffer_count() const { return _buffer_count; }

  void on_frame_arrived(wgc::IDirect3D11CaptureFramePool* sender);
  void process_frame(wgc::IDirect3DSurface* surface, std::int64_t system_relative_time);

 private:
  HRESULT frame_arrived(IInspectable* sender);
  void adapt_buffer_count();

  std::atomic<bool> _shutting_down{false};
  Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> _frame_pool;
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureSession> _capture_session;
  EventRegistrationToken _frame_arrived_token{};
  std::optional<CaptureObjects> _capture_objects;
  std::uint32_t _buffer_count = 1;
  InFlightGauge _gauge;
  HelperClock& _clock;
  FramePoolFactory _make_frame_pool;
  FramePoolSizing _sizing;
  std::uint32_t _pixel_format;
  std::int32_t _height;
  std::int32_t _width;
  // Overlapping callbacks take turns: one copies through the immediate context and the keyed
  // mutex at a time, one does the drop bookkeeping and any pool recreation at a time.
  std::mutex _copy_mutex;
  std::mutex _bookkeeping_mutex;
};

}  // namespace capture_helper
