#pragma once

// What the FrameArrived callbacks work with: the frame pool, the capture objects, the copy into the
// shared texture under its keyed mutex, the notice to the host and the drop bookkeeping. The
// capture manager and the delegates own it jointly: nothing documented makes Close or
// remove_FrameArrived wait for an invocation the capture system has already taken, so a callback
// may arrive after the manager is gone and must then find the shutdown flag set here, not freed
// memory.
//
// A capture that can no longer serve the host ends here: a lost device (seen by a frame call, or by
// the main loop while no frame comes), a closed capture item, a frame of another size than the
// pool's, an abandoned keyed mutex, or a capture system that fails for good (frame calls, a pool
// that cannot be made again). The first such cause is logged once and kept; from then on
// callbacks do nothing, and the main thread shuts down with the cause's exit code.

#include "capture_helper/exit_codes.h"
#include "capture_helper/frame_call_failures.h"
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
#include <string>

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
  // The capture item's Closed handler; nothing once shutdown has begun.
  void capture_item_closed();
  // The main loop found the device removed (`how`), with `reason` from GetDeviceRemovedReason.
  void device_lost_noticed(const std::string& how, HRESULT reason);

  // Main thread, before any callback: the first pool and its buffer count.
  void adopt_frame_pool(Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> pool, std::uint32_t buffers);
  // Recreate of the pool held; false without one, after shutdown began, or when Recreate fails.
  bool recreate_frame_pool(std::uint32_t buffers);
  [[nodiscard]] Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> frame_pool() const;
  [[nodiscard]] std::uint32_t buffer_count() const;
  [[nodiscard]] const std::optional<CaptureObjects>& capture_objects() const { return _capture_objects; }
  [[nodiscard]] const PoolShape& shape() const { return _shape; }
  // The Direct3D device of the capture objects' context; null without one.
  [[nodiscard]] Microsoft::WRL::ComPtr<ID3D11Device> d3d11_device() const { return _d3d11_device; }
  // Why the capture ended by itself; none while it runs.
  [[nodiscard]] CaptureEnd capture_end() const { return _end.get(); }

  // Shutdown, in this order. True the first time only.
  bool begin_shutdown();
  // Returns once no callback runs; each is bounded by its keyed-mutex wait and its send.
  void wait_for_callbacks();
  // No callback sees the pool once shutdown has begun: it leaves here for the manager to close.
  Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> take_frame_pool();
  void release_capture_objects();

  // For tests: runs in every callback between its count and its shutdown test. Set before capture.
  void set_counted_in_hook(std::function<void()> hook) { _counted_in_hook = std::move(hook); }

 private:
  void leave_callback();
  // False, after what the failure calls for, when a frame call failed.
  bool frame_call_answered(std::string_view call, HRESULT hr);
  void adapt_buffer_count();
  bool recreate_locked(std::uint32_t buffers);
  // The result of CopyResource, which reports nothing itself: the device's removed reason.
  [[nodiscard]] HRESULT device_removed_reason() const;
  void end_on_device_loss(const std::string& how, HRESULT reason);
  void end_on_size_change(const wgc::SizeInt32& content);
  void end_on_capture_failure(const std::string& why);

  std::atomic<bool> _shutting_down{false};
  CaptureEndLatch _end;
  InFlightGauge _gauge;
  // Woken by the last callback to leave once shutdown has begun.
  ClockSignal _callbacks_left;
  HelperClock& _clock;
  const PoolShape _shape;
  // The pool, its buffer count and the drop bookkeeping: one callback (or the manager) at a time.
  mutable std::mutex _pool_mutex;
  Microsoft::WRL::ComPtr<wgc::IDirect3D11CaptureFramePool> _frame_pool;
  std::uint32_t _buffer_count = 1;
  FramePoolSizing _sizing;
  FrameCallFailures _frame_calls;
  // The immediate context, the keyed mutex (whose calls run on that context) and the notice: one
  // callback at a time.
  std::mutex _copy_mutex;
  // Touched by callbacks only between their shutdown test and their end.
  std::optional<CaptureObjects> _capture_objects;
  // Its own reference: GetDeviceRemovedReason is a call on the device, which any thread may make,
  // while the immediate context is one callback's at a time.
  Microsoft::WRL::ComPtr<ID3D11Device> _d3d11_device;
  std::function<void()> _counted_in_hook;
};

}  // namespace capture_helper
