#pragma once

// The FrameArrived delegate of a free-threaded frame pool: the pool calls it on its own worker
// threads, so it is agile and counts its references atomically.

#include "capture_helper/wgc_abi.h"

#include <wrl/client.h>

#include <atomic>
#include <functional>

namespace capture_helper {

class FrameArrivedHandler final : public wgc::IFrameArrivedHandler {
 public:
  using Callback = std::function<HRESULT(IInspectable* sender)>;

  // Starts with one reference, owned by the caller.
  explicit FrameArrivedHandler(Callback callback) : _callback(std::move(callback)) {}
  // The toolchain's ComPtr::Attach adds a reference of its own; this takes over the first one.
  static Microsoft::WRL::ComPtr<FrameArrivedHandler> make(Callback callback) {
    Microsoft::WRL::ComPtr<FrameArrivedHandler> handler;
    *handler.GetAddressOf() = new FrameArrivedHandler(std::move(callback));
    return handler;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable* args) override;

 private:
  ~FrameArrivedHandler() = default;

  std::atomic<ULONG> _references{1};
  Callback _callback;
};

}  // namespace capture_helper
