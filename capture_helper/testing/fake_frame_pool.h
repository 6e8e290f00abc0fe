#pragma once

// A free-threaded Direct3D11CaptureFramePool as the helper meets it: buffers that stay taken until
// their frame is released (to the set of buffers it came from, also across Recreate), FrameArrived
// raised on the delivering thread as on a thread of the capture system, frames that carry the
// item's size as their content size, RO_E_CLOSED once closed, and DXGI_ERROR_DEVICE_REMOVED from
// TryGetNextFrame and Recreate once its device is removed (which then renders no new frame).

#include "capture_helper/testing/fake_capture_parts.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace capture_helper::testing {

// A free-threaded frame pool: `buffers` textures on its device, each frame holding one until it is
// released or closed; FrameArrived handlers are invoked on the thread that delivers.
class FakeFramePool final : public Inspectable<wgc::IDirect3D11CaptureFramePool, wgc::IClosable> {
 public:
  struct Shape {
    wgc::DirectXPixelFormat format;
    INT32 buffers;
    wgc::SizeInt32 size;
  };

  FakeFramePool(Microsoft::WRL::ComPtr<FakeWinrtDevice> device, Shape shape, const CaptureSystemTraits& traits);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE Recreate(wgc::IDirect3DDevice* device, wgc::DirectXPixelFormat format, INT32 buffers,
                                     wgc::SizeInt32 size) override;
  HRESULT STDMETHODCALLTYPE TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) override;
  HRESULT STDMETHODCALLTYPE add_FrameArrived(wgc::IFrameArrivedHandler* handler,
                                             EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) override;
  HRESULT STDMETHODCALLTYPE CreateCaptureSession(wgc::IGraphicsCaptureItem* item,
                                                 wgc::IGraphicsCaptureSession** result) override;
  HRESULT STDMETHODCALLTYPE get_DispatcherQueue(void**) override {
    return unexpected("get_DispatcherQueue", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE Close() override;

  // A new frame into a free buffer, then FrameArrived. False (and no event) while no session of
  // this pool captures or every buffer is taken.
  bool deliver_frame(INT64 system_relative_time);
  // The first half of that: the frame, without the event, for a caller that invokes the handlers.
  bool queue_frame(INT64 system_relative_time);
  // FrameArrived without a new frame: what a second callback for one frame finds.
  HRESULT raise_frame_arrived();
  // Every handler subscribed now, for a caller that invokes them itself.
  [[nodiscard]] std::vector<Microsoft::WRL::ComPtr<wgc::IFrameArrivedHandler>> handlers() const;

  // Runs in TryGetNextFrame once its answer is taken, before it returns: a test holds a callback
  // there, past its shutdown test and past the pool's last use.
  std::function<void()> after_take;

  [[nodiscard]] Shape shape() const;
  [[nodiscard]] std::vector<INT32> recreated() const;
  [[nodiscard]] bool closed() const;
  [[nodiscard]] int handler_count() const;
  // FrameArrived handlers still subscribed when the pool was closed; none before it was.
  [[nodiscard]] std::optional<int> handlers_at_close() const;
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeSession> session() const;
  [[nodiscard]] HRESULT last_invoke_result() const;
  [[nodiscard]] int frames_taken() const;

 private:
  void make_buffers();

  const CaptureSystemTraits& _traits;
  mutable std::mutex _mutex;
  Microsoft::WRL::ComPtr<FakeWinrtDevice> _device;
  Shape _shape;
  struct Queued {
    std::size_t buffer;
    INT64 time;
    wgc::SizeInt32 content_size;
  };

  std::vector<Microsoft::WRL::ComPtr<FakeTexture>> _buffers;
  std::vector<bool> _buffer_taken;
  // Counts the sets of buffers Recreate made: a frame of an earlier set gives back nothing here.
  std::uint64_t _buffer_set = 0;
  std::deque<Queued> _queued;
  std::map<INT64, Microsoft::WRL::ComPtr<wgc::IFrameArrivedHandler>> _handlers;
  INT64 _next_token = 1;
  std::vector<INT32> _recreated;
  bool _closed = false;
  std::optional<int> _handlers_at_close;
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> _item;
  Microsoft::WRL::ComPtr<FakeSession> _session;
  HRESULT _last_invoke_result = S_OK;
  int _frames_taken = 0;
  // Frames outlive the pool's lock and may outlive the pool: they give buffers back through this.
  std::shared_ptr<std::function<void(std::uint64_t, std::size_t)>> _give_back;
};

}  // namespace capture_helper::testing
