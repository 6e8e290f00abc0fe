/*
 * Implements a COM delegate that forwards each invocation to a stored function and deletes itself
 * when its last reference is released.
 */
#include "capture_helper/frame_arrived_handler.h"

namespace capture_helper {

HRESULT STDMETHODCALLTYPE FrameArrivedHandler::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  // IAgileObject is a marker without methods, so the same pointer can answer for it.
  if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(wgc::IFrameArrivedHandler)) ||
      IsEqualIID(iid, __uuidof(IAgileObject))) {
    *object = static_cast<wgc::IFrameArrivedHandler*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE FrameArrivedHandler::AddRef() { return _references.fetch_add(1) + 1; }

ULONG STDMETHODCALLTYPE FrameArrivedHandler::Release() {
  const ULONG left = _references.fetch_sub(1) - 1;
  if (left == 0) {
    delete this;
  }
  // The count comes from the local copy, since the object may already be deleted.
  return left;
}

HRESULT STDMETHODCALLTYPE FrameArrivedHandler::Invoke(IInspectable* sender, IInspectable*) {
  // An empty callback counts as success.
  if (!_callback) {
    return S_OK;
  }
  return _callback(sender);
}

}  // namespace capture_helper
