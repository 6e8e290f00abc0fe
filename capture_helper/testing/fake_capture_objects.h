/*
 * Lets a test drive a capture manager by hand and then read what the manager did. A shared base
 * supplies reference counting and interface queries, and the item and frame answer with fixed
 * values. The frame pool is the centre: the test fills its queue and sets its result codes, the
 * code under test calls it through the ABI, and its public fields record those calls. Those fields
 * have no lock, so the test must not touch them while another thread uses the pool.
 */
#pragma once

// Stand-ins for the capture system's objects at the ABI level, for driving WgcCaptureManager where
// the real Windows.Graphics.Capture is missing.

#include "capture_helper/wgc_abi.h"

#include <wrl/client.h>

#include <atomic>
#include <deque>
#include <vector>

namespace capture_helper::testing {

// Reference counting, QueryInterface for IUnknown, IInspectable and Interface, and the
// IInspectable methods nothing here calls.
template <typename Interface>
class InspectableFake : public Interface {
 public:
  // Unknown interfaces get a null pointer and E_NOINTERFACE, so the caller never sees a stale
  // pointer. On success the caller owns one more reference and must release it.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, __uuidof(IInspectable)) ||
        IsEqualIID(iid, __uuidof(Interface))) {
      *object = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because the object may be gone by the return, when reading
    // the member would be invalid.
    const ULONG left = --_references;
    if (left == 0) {
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  virtual ~InspectableFake() = default;

 private:
  // Starts at 1 for the creator: one AddRef makes it 2, and two Release calls then destroy the
  // object.
  std::atomic<ULONG> _references{1};
};

template <typename Fake>
Microsoft::WRL::ComPtr<Fake> make_fake() {
  Microsoft::WRL::ComPtr<Fake> fake;
  fake.Attach(new Fake());
  return fake;
}

class FakeDevice final : public InspectableFake<wgc::IDirect3DDevice> {
 public:
  HRESULT STDMETHODCALLTYPE Trim() override { return S_OK; }
};

class FakeCaptureItem final : public InspectableFake<wgc::IGraphicsCaptureItem> {
 public:
  HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING*) override { return E_NOTIMPL; }
  // Matches the content size of FakeFrame, so a manager comparing the two sees no resize.
  HRESULT STDMETHODCALLTYPE get_Size(wgc::SizeInt32* value) override {
    *value = {640, 480};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_Closed(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken) override { return E_NOTIMPL; }
};

// A surface that is no DXGI surface: the frame copy stops at its first query.
class FakeSurface final : public InspectableFake<wgc::IDirect3DSurface> {
 public:
  HRESULT STDMETHODCALLTYPE get_Description(wgc::Direct3DSurfaceDescription*) override { return E_NOTIMPL; }
};

// Carries no pixels: time and size are constants, so two frames from the pool cannot be told apart
// by their values.
class FakeFrame final : public InspectableFake<wgc::IDirect3D11CaptureFrame> {
 public:
  HRESULT STDMETHODCALLTYPE get_Surface(wgc::IDirect3DSurface** value) override {
    // Each call makes a new surface. Detach passes its reference to the caller, who must release
    // it.
    auto surface = make_fake<FakeSurface>();
    *value = surface.Detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(wgc::TimeSpan* value) override {
    *value = {123456};
    // Time spans count 100-nanosecond units, so 123456 is 12.3456 milliseconds.
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ContentSize(wgc::SizeInt32* value) override {
    *value = {640, 480};
    return S_OK;
  }
};

// Inherits two COM interfaces, each with its own IUnknown part, so the shared methods are
// overridden again here to give both one implementation.
class FakeFramePool final : public InspectableFake<wgc::IDirect3D11CaptureFramePool>, public wgc::IClosable {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    // The base knows only the pool interface, so IClosable is answered first. The cast matters:
    // the IClosable part sits at a different address from the pool part.
    if (IsEqualIID(iid, __uuidof(wgc::IClosable))) {
      *object = static_cast<wgc::IClosable*>(this);
      AddRef();
      return S_OK;
    }
    return InspectableFake::QueryInterface(iid, object);
  }
  // Both interfaces use the one count in the base, so a reference taken through IClosable also
  // keeps the pool alive.
  ULONG STDMETHODCALLTYPE AddRef() override { return InspectableFake::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return InspectableFake::Release(); }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE Recreate(wgc::IDirect3DDevice*, wgc::DirectXPixelFormat format, INT32 buffers,
                                     wgc::SizeInt32) override {
    // The call is recorded before the result is returned, so refused attempts count too. Buffer
    // counts pile up in order, while the format keeps just the latest value.
    recreated.push_back(buffers);
    recreated_format = format;
    return recreate_result;
  }
  // Frames in `frames` order; true gives a frame, false finds the pool empty.
  HRESULT STDMETHODCALLTYPE TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) override {
    // With frames holding true, false, the first call gives a frame, the second gives null and the
    // third gives null because the queue is empty. All three return S_OK, so callers must test the
    // pointer.
    const bool frame = !frames.empty() && frames.front();
    if (!frames.empty()) {
      frames.pop_front();
    }
    *result = frame ? make_fake<FakeFrame>().Detach() : nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_FrameArrived(wgc::IFrameArrivedHandler* value, EventRegistrationToken* token) override {
    // The ComPtr takes a reference, so the handler stays callable until it is removed or replaced.
    // A test raises a frame event by invoking it.
    handler = value;
    token->value = 42;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) override {
    // The token is recorded but not compared with 42, and the handler is dropped whatever its
    // value; a test checks the token through this list.
    removed_tokens.push_back(token.value);
    handler.Reset();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateCaptureSession(wgc::IGraphicsCaptureItem*, wgc::IGraphicsCaptureSession**) override {
    // Refused by default, which lets a test reach the path where the pool exists but the session
    // does not.
    return create_session_result;
  }
  HRESULT STDMETHODCALLTYPE get_DispatcherQueue(void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing only counts: queued frames and the handler stay, so a test can see both a missing
    // and a repeated close.
    ++closes;
    return S_OK;
  }

  HRESULT recreate_result = S_OK;
  HRESULT create_session_result = E_ACCESSDENIED;
  std::deque<bool> frames;
  std::vector<INT32> recreated;
  wgc::DirectXPixelFormat recreated_format = 0;
  Microsoft::WRL::ComPtr<wgc::IFrameArrivedHandler> handler;
  std::vector<INT64> removed_tokens;
  int closes = 0;
};

}  // namespace capture_helper::testing
