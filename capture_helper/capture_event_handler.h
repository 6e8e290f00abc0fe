#pragma once

// The delegates the helper hands Windows.Graphics.Capture: FrameArrived of the free-threaded frame
// pool, raised on the capture system's thread-pool threads (several at once), and Closed of the
// capture item, which is reported to come through the message loop of the thread that made the
// item: the main thread, whose loop must therefore pump messages. Either may be invoked and let go
// of on a thread other than the one that subscribed, so a delegate is agile and counts its
// references atomically; what it works with must stay alive for as long as it does.

#include "capture_helper/wgc_abi.h"

#include <wrl/client.h>

#include <atomic>
#include <functional>

namespace capture_helper {

// A TypedEventHandler<Sender, Object> delegate; `Interface` carries its IID.
template <typename Interface>
class CaptureEventHandler final : public Interface {
 public:
  using Callback = std::function<HRESULT(IInspectable* sender)>;
  using EventInterface = Interface;

  // Starts with one reference, owned by the caller.
  explicit CaptureEventHandler(Callback callback) : _callback(std::move(callback)) {}
  // The toolchain's ComPtr::Attach adds a reference of its own; this takes over the first one.
  static Microsoft::WRL::ComPtr<CaptureEventHandler> make(Callback callback) {
    Microsoft::WRL::ComPtr<CaptureEventHandler> handler;
    *handler.GetAddressOf() = new CaptureEventHandler(std::move(callback));
    return handler;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(Interface)) ||
        IsEqualIID(iid, __uuidof(IAgileObject))) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return _references.fetch_add(1) + 1; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = _references.fetch_sub(1) - 1;
    if (left == 0) {
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable*) override {
    return _callback ? _callback(sender) : S_OK;
  }

 private:
  ~CaptureEventHandler() = default;

  std::atomic<ULONG> _references{1};
  Callback _callback;
};

using FrameArrivedHandler = CaptureEventHandler<wgc::IFrameArrivedHandler>;
using CaptureItemClosedHandler = CaptureEventHandler<wgc::IGraphicsCaptureItemClosedHandler>;

}  // namespace capture_helper
