#pragma once

// What the FrameArrived callbacks work with: the frame pool, the capture objects, the copy into the
// shared texture under its keyed mutex, the notice to the host and the drop bookkeeping. The
// capture manager and the FrameArrived delegate own it jointly: nothing documented makes Close or
// remove_FrameArrived wait for an invocation the capture system has already taken, so a callback
// may arrive after the manager is gone and must then find the shutdown flag set here, not freed
// memory.

#include "capture_helper/frame_pool_sizing.h"
#include "capture_helper/helper_clock.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/wgc_abi.h"
#include "ipc/named_pipe.h"

#include <wrl/client.h>

#include <atomic>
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

// Format and size of the frame pool, those of the shared texture.
struct PoolShape {
  wgc::DirectXPixelFormat format;
  wgc::SizeInt32 size;
};

class FrameRelay {
 public:
  FrameRelay(CaptureObjects objects, PoolShape shape, HelperClock& clock);
  FrameRelay(const FrameRelay&) = delete;
  FrameRelay& operator=(const FrameRelay&) = delete;

  // The FrameArrived handler: counted in flight before it tests the shutdown flag, so a wait for
  // the callbacks covers every one that passed the test.
  HRESULT frame_arrived(IInspectable* sender);
  void on_frame_arrived(wgc::IDirect3D11CaptureFramePool* sender);
  void process_frame(wgc::IDirect3DSurface* surface, std::int64_t system_relative_time);

  // Main thread, before any callback: the first pool and its buffer count.
  void adopt_frame_pool(Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> pool, std::uint32_t buffers);
  // Recreate of the pool held; false without one, after shutdown began, or when Recreate fails.
  bool recreate_frame_pool(std::uint32_t buffers);
  [[nodiscard]] Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> frame_pool() const;
  [[nodiscard]] std::uint32_t buffer_count() const;
  [[nodiscard]] const std::optional<CaptureObjects>& capture_objects() const { return _capture_objects; }
  [[nodiscard]] const PoolShape& shape() const { return _shape; }

  // Shutdown, in this order. True the first time only.
  bool begin_shutdown();
  // Returns once no callback runs; each is bounded by its keyed-mutex wait and its send.
  void wait_for_callbacks();
  // No callback sees the pool once shutdown has begun: it leaves here for the manager to close.
  Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> take_frame_pool();
  void release_capture_objects();

 private:
  bool recreate_locked(std::uint32_t buffers);
  void adapt_buffer_count();

  std::atomic<bool> _shutting_down{false};
  InFlightGauge _gauge;
  HelperClock& _clock;
  const PoolShape _shape;
  // The pool, its buffer count and the drop bookkeeping: one callback (or the manager) at a time.
  mutable std::mutex _pool_mutex;
  Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> _frame_pool;
  std::uint32_t _buffer_count = 1;
  FramePoolSizing _sizing;
  // The immediate context, the keyed mutex and the notice: one callback at a time.
  std::mutex _copy_mutex;
  // Touched by callbacks only between their shutdown test and their end.
  std::optional<CaptureObjects> _capture_objects;
};

}  // namespace capture_helper
