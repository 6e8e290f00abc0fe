#pragma once

// The small objects of Windows.Graphics.Capture as the helper meets them, at the ABI: the Windows
// Runtime device over a Direct3D device, a capture item, a frame and its surface, and a session. A
// closed object answers RO_E_CLOSED, as the documentation says; what a Windows version lacks is set
// in CaptureSystemTraits.

#include "capture_helper/testing/com_fake.h"
#include "capture_helper/testing/fake_d3d11.h"
#include "capture_helper/wgc_abi.h"

#include <functional>
#include <map>
#include <optional>

namespace capture_helper::testing {

inline constexpr HRESULT kClosed = static_cast<HRESULT>(0x80000013);  // RO_E_CLOSED

// What differs between Windows versions and machines.
struct CaptureSystemTraits {
  bool session3 = true;                     // IsBorderRequired (Windows 10 2104 and later)
  bool session5 = true;                     // MinUpdateInterval (Windows 11 24H2 and later)
  bool reports_min_update_interval = true;  // ApiInformation's answer for the property
  bool api_information = true;              // the ApiInformation class can be activated
  HRESULT border_result = S_OK;
  HRESULT min_update_interval_result = S_OK;
  HRESULT create_session_result = S_OK;
  HRESULT recreate_result = S_OK;
  // What a failing capture system answers the frame calls with, from now on.
  HRESULT next_frame_result = S_OK;
  HRESULT content_size_result = S_OK;
  HRESULT surface_result = S_OK;
  // CreateForMonitor fails this many times before it succeeds.
  int item_failures = 0;
};

// The IInspectable part nothing calls, over RefCounted.
template <typename... Interfaces>
class Inspectable : public RefCounted<Interfaces...> {
 public:
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return unexpected("GetIids", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override {
    return unexpected("GetRuntimeClassName", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return unexpected("GetTrustLevel", E_NOTIMPL); }
};

class FakeWinrtDevice final
    : public Inspectable<wgc::IDirect3DDevice, wgc::IDirect3DDxgiInterfaceAccess, wgc::IClosable> {
 public:
  explicit FakeWinrtDevice(Microsoft::WRL::ComPtr<IDXGIDevice> device) : _device(std::move(device)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE Trim() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE Close() override;

  // The Direct3D device under it; null once closed.
  [[nodiscard]] FakeD3D11Device* d3d11_device() const;

 private:
  mutable std::mutex _mutex;
  Microsoft::WRL::ComPtr<IDXGIDevice> _device;
};

// A monitor's capture item. Its size is the monitor's, which a mode or orientation change alters;
// when the monitor goes away nothing captures it any more and the item raises Closed through the
// message queue of the thread that made it: subscribers hear it only while that thread pumps
// messages (as the capture sample's maintainers report of Windows), never on the closing thread.
class FakeCaptureItem final : public Inspectable<wgc::IGraphicsCaptureItem> {
 public:
  // Made on the thread whose message loop will carry its Closed event.
  explicit FakeCaptureItem(wgc::SizeInt32 size);

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING*) override { return unexpected("get_DisplayName", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE get_Size(wgc::SizeInt32* value) override;
  HRESULT STDMETHODCALLTYPE add_Closed(wgc::IGraphicsCaptureItemClosedHandler* handler,
                                       EventRegistrationToken* token) override;
  HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) override;

  // The monitor takes another mode: frames from now on carry the new size.
  void resize(wgc::SizeInt32 size);
  // The monitor goes away, from any thread: Closed is queued for the thread that made the item.
  HRESULT close();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] int handler_count() const;

 private:
  mutable std::mutex _mutex;
  wgc::SizeInt32 _size;
  // The making thread's window that Closed is posted to.
  HWND _closed_window;
  bool _closed = false;
  std::map<INT64, Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItemClosedHandler>> _handlers;
  INT64 _next_token = 1;
};

// One buffer's frame. Releasing or closing it gives the buffer back to its pool. Its content size
// is the size the monitor was rendered at, which the buffer's need not be.
class FakeFrame final : public Inspectable<wgc::IDirect3D11CaptureFrame, wgc::IClosable> {
 public:
  // `content_size_result` and `surface_result`: what its calls answer when they fail.
  FakeFrame(Microsoft::WRL::ComPtr<FakeTexture> texture, INT64 time, wgc::SizeInt32 content_size,
            std::function<void()> give_back, HRESULT content_size_result = S_OK, HRESULT surface_result = S_OK)
      : _texture(std::move(texture)),
        _time(time),
        _content_size(content_size),
        _give_back(std::move(give_back)),
        _content_size_result(content_size_result),
        _surface_result(surface_result) {}
  ~FakeFrame() override { Close(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE get_Surface(wgc::IDirect3DSurface** value) override;
  HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(wgc::TimeSpan* value) override;
  HRESULT STDMETHODCALLTYPE get_ContentSize(wgc::SizeInt32* value) override;
  HRESULT STDMETHODCALLTYPE Close() override;

 private:
  std::mutex _mutex;
  Microsoft::WRL::ComPtr<FakeTexture> _texture;
  INT64 _time;
  wgc::SizeInt32 _content_size;
  std::function<void()> _give_back;
  const HRESULT _content_size_result;
  const HRESULT _surface_result;
};

// A frame's surface: IDirect3DDxgiInterfaceAccess hands out the buffer's texture.
class FakeSurface final : public Inspectable<wgc::IDirect3DSurface, wgc::IDirect3DDxgiInterfaceAccess> {
 public:
  explicit FakeSurface(Microsoft::WRL::ComPtr<FakeTexture> texture) : _texture(std::move(texture)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE get_Description(wgc::Direct3DSurfaceDescription* value) override;
  HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** object) override;

 private:
  Microsoft::WRL::ComPtr<FakeTexture> _texture;
};

class FakeSession final : public Inspectable<wgc::IGraphicsCaptureSession, wgc::IGraphicsCaptureSession3,
                                             wgc::IGraphicsCaptureSession5, wgc::IClosable> {
 public:
  explicit FakeSession(const CaptureSystemTraits& traits) : _traits(traits) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE StartCapture() override;
  HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean* value) override;
  HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) override;
  HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(wgc::TimeSpan* value) override;
  HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(wgc::TimeSpan value) override;
  HRESULT STDMETHODCALLTYPE Close() override;

  [[nodiscard]] bool capturing() const;
  [[nodiscard]] bool closed() const;
  [[nodiscard]] bool border_required() const;
  // In 100 ns ticks; none until set.
  [[nodiscard]] std::optional<INT64> min_update_interval() const;
  [[nodiscard]] int starts() const;

 private:
  const CaptureSystemTraits _traits;
  mutable std::mutex _mutex;
  bool _closed = false;
  int _starts = 0;
  bool _border_required = true;
  std::optional<INT64> _min_update_interval;
};

}  // namespace capture_helper::testing
