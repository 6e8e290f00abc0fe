/*
 * Answers the calls a capture client makes on Windows.Graphics.Capture, from activation to the
 * item and pool objects. activation_factory matches the class name and hands out a small factory,
 * which holds a plain reference to the FakeCaptureSystem and calls back into make_item, make_pool
 * or property_present; the system must therefore outlive its factories. Those three check their
 * input, apply the failures set in traits and keep what they made or were asked, for pool(),
 * item() and api_queries() to show. _mutex guards these records; traits and winrt_device_result
 * are plain public fields, so set them while no other thread is calling.
 */
#include "capture_helper/testing/fake_capture_system.h"

#include <winstring.h>

#include <algorithm>
#include <utility>

namespace capture_helper::testing {
namespace {

using Microsoft::WRL::ComPtr;

constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154);  // REGDB_E_CLASSNOTREG

// Copies by the reported length, not up to a terminator, so embedded nulls survive. A null HSTRING
// is the Windows Runtime's empty string and gives an empty one here.
std::wstring text_of(HSTRING text) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(text, &length);
  return raw == nullptr ? std::wstring() : std::wstring(raw, length);
}

class FakeItemInterop final : public RefCounted<wgc::IGraphicsCaptureItemInterop> {
 public:
  explicit FakeItemInterop(FakeCaptureSystem& system) : _system(system) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (answer<IUnknown>(iid, this, object) || answer<wgc::IGraphicsCaptureItemInterop>(iid, this, object)) {
      return S_OK;
    }
    return no_interface(object);
  }
  HRESULT STDMETHODCALLTYPE CreateForWindow(HWND, REFIID, void**) override {
    return unexpected("CreateForWindow", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid, void** result) override {
    if (result == nullptr) {
      return E_POINTER;
    }
    *result = nullptr;
    // This check makes the cast below valid: make_item writes an IGraphicsCaptureItem pointer, so
    // no other iid may get through.
    if (!IsEqualIID(iid, __uuidof(wgc::IGraphicsCaptureItem))) {
      return E_NOINTERFACE;
    }
    return _system.make_item(monitor, reinterpret_cast<wgc::IGraphicsCaptureItem**>(result));
  }

 private:
  FakeCaptureSystem& _system;
};

class FakeFramePoolStatics final : public Inspectable<wgc::IDirect3D11CaptureFramePoolStatics2> {
 public:
  explicit FakeFramePoolStatics(FakeCaptureSystem& system) : _system(system) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (answer<IUnknown>(iid, this, object) || answer<IInspectable>(iid, this, object) ||
        answer<wgc::IDirect3D11CaptureFramePoolStatics2>(iid, this, object)) {
      return S_OK;
    }
    return no_interface(object);
  }
  HRESULT STDMETHODCALLTYPE CreateFreeThreaded(wgc::IDirect3DDevice* device, wgc::DirectXPixelFormat format,
                                               INT32 buffers, wgc::SizeInt32 size,
                                               wgc::IDirect3D11CaptureFramePool** result) override {
    if (result == nullptr) {
      return E_POINTER;
    }
    HRESULT hr = S_OK;
    auto pool = _system.make_pool(device, {format, buffers, size}, hr);
    *result = pool ? ComPtr<wgc::IDirect3D11CaptureFramePool>(pool).Detach() : nullptr;
    return hr;
  }

 private:
  FakeCaptureSystem& _system;
};

class FakeApiInformation final : public Inspectable<wgc::IApiInformationStatics> {
 public:
  explicit FakeApiInformation(FakeCaptureSystem& system) : _system(system) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (answer<IUnknown>(iid, this, object) || answer<IInspectable>(iid, this, object) ||
        answer<wgc::IApiInformationStatics>(iid, this, object)) {
      return S_OK;
    }
    return no_interface(object);
  }
  HRESULT STDMETHODCALLTYPE IsTypePresent(HSTRING, boolean*) override { return unexpected("IsTypePresent", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE IsMethodPresent(HSTRING, HSTRING, boolean*) override {
    return unexpected("IsMethodPresent", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE IsMethodPresentWithArity(HSTRING, HSTRING, UINT32, boolean*) override {
    return unexpected("IsMethodPresentWithArity", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE IsEventPresent(HSTRING, HSTRING, boolean*) override {
    return unexpected("IsEventPresent", E_NOTIMPL);
  }
  // The one query that is answered. An absent property is a successful call with a result of 0,
  // not a failed one.
  HRESULT STDMETHODCALLTYPE IsPropertyPresent(HSTRING type, HSTRING property, boolean* result) override {
    if (result == nullptr) {
      return E_POINTER;
    }
    *result = _system.property_present(text_of(type), text_of(property)) ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IsReadOnlyPropertyPresent(HSTRING, HSTRING, boolean*) override {
    return unexpected("IsReadOnlyPropertyPresent", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE IsWriteablePropertyPresent(HSTRING, HSTRING, boolean*) override {
    return unexpected("IsWriteablePropertyPresent", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE IsEnumNamedValuePresent(HSTRING, HSTRING, boolean*) override {
    return unexpected("IsEnumNamedValuePresent", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajor(HSTRING, UINT16, boolean*) override {
    return unexpected("IsApiContractPresentByMajor", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajorAndMinor(HSTRING, UINT16, UINT16, boolean*) override {
    return unexpected("IsApiContractPresentByMajorAndMinor", E_NOTIMPL);
  }

 private:
  FakeCaptureSystem& _system;
};

// QueryInterface takes the caller's reference and the ComPtr drops its own on return. A factory
// asked for an interface it lacks is thus destroyed here, and the caller gets the error from
// QueryInterface.
template <typename Factory>
HRESULT hand_out(ComPtr<Factory> factory, REFIID iid, void** object) {
  return factory->QueryInterface(iid, object);
}

}  // namespace

// ---- the system ----

HRESULT FakeCaptureSystem::activation_factory(const wchar_t* class_name, REFIID iid, void** factory) {
  *factory = nullptr;
  const std::wstring name = class_name;
  if (name == wgc::kGraphicsCaptureItemClass) {
    return hand_out(make_fake<FakeItemInterop>(*this), iid, factory);
  }
  if (name == wgc::kFramePoolClass) {
    return hand_out(make_fake<FakeFramePoolStatics>(*this), iid, factory);
  }
  // With api_information off the name falls through to the answer for an unknown class.
  if (name == wgc::kApiInformationClass && traits.api_information) {
    return hand_out(make_fake<FakeApiInformation>(*this), iid, factory);
  }
  return kClassNotRegistered;
}

HRESULT FakeCaptureSystem::create_winrt_device(IDXGIDevice* device, IInspectable** winrt_device) {
  if (device == nullptr || winrt_device == nullptr) {
    return E_INVALIDARG;
  }
  if (FAILED(winrt_device_result)) {
    *winrt_device = nullptr;
    return winrt_device_result;
  }
  *winrt_device = static_cast<wgc::IDirect3DDevice*>(make_fake<FakeWinrtDevice>(ComPtr<IDXGIDevice>(device)).Detach());
  return S_OK;
}

// Returns null and sets result on failure. On success the pool is also kept in _pools, which never
// shrinks, so it lives as long as the system even after the client releases it.
ComPtr<FakeFramePool> FakeCaptureSystem::make_pool(wgc::IDirect3DDevice* device, FakeFramePool::Shape shape,
                                                   HRESULT& result) {
  // dynamic_cast turns both a null device and one of another class into null. A closed
  // FakeWinrtDevice has no Direct3D device left and is refused by the same test.
  ComPtr<FakeWinrtDevice> winrt(dynamic_cast<FakeWinrtDevice*>(device));
  if (!winrt || winrt->d3d11_device() == nullptr || shape.buffers < 1 || shape.size.Width < 1 ||
      shape.size.Height < 1) {
    result = E_INVALIDARG;
    return nullptr;
  }
  // The pool's buffers are textures of the device: a removed one makes none.
  if (FAILED(winrt->d3d11_device()->removed_reason())) {
    result = DXGI_ERROR_DEVICE_REMOVED;
    return nullptr;
  }
  auto pool = make_fake<FakeFramePool>(winrt, shape, traits);
  std::lock_guard lock(_mutex);
  _pools.push_back(pool);
  result = S_OK;
  return pool;
}

HRESULT FakeCaptureSystem::make_item(HMONITOR monitor, wgc::IGraphicsCaptureItem** item) {
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  // An invalid handle is refused before the attempt is counted, so it uses up none of the failures
  // set in traits.
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) {
    return E_INVALIDARG;
  }
  {
    std::lock_guard lock(_mutex);
    // The old count is compared: with item_failures at 2, attempts 0 and 1 fail and the third call
    // goes on. The count is never reset, so calls made before item_failures is raised count
    // against it too.
    if (_item_attempts++ < traits.item_failures) {
      return E_FAIL;
    }
  }
  // Monitor rectangles are in virtual desktop coordinates, so the edges are subtracted: left 1920
  // and right 4480 give a width of 2560.
  const wgc::SizeInt32 size{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
  // Must run on the thread whose message loop is to deliver Closed, since the item is tied to the
  // thread that makes it.
  auto made = make_fake<FakeCaptureItem>(size);
  {
    std::lock_guard lock(_mutex);
    _item = made;
  }
  *item = made.Detach();
  return S_OK;
}

bool FakeCaptureSystem::property_present(const std::wstring& type, const std::wstring& property) {
  std::lock_guard lock(_mutex);
  // Recorded whatever the answer will be, so absent properties show up in api_queries() too.
  _api_queries.push_back(type + L"." + property);
  return traits.reports_min_update_interval && type == wgc::kCaptureSessionClass && property == L"MinUpdateInterval";
}

ComPtr<FakeFramePool> FakeCaptureSystem::pool() const {
  std::lock_guard lock(_mutex);
  return _pools.empty() ? nullptr : _pools.back();
}

ComPtr<FakeCaptureItem> FakeCaptureSystem::item() const {
  std::lock_guard lock(_mutex);
  return _item;
}

// Counts the pools that were made; refused make_pool calls leave no trace here.
int FakeCaptureSystem::pools_created() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_pools.size());
}

std::vector<std::wstring> FakeCaptureSystem::api_queries() const {
  std::lock_guard lock(_mutex);
  return _api_queries;
}

}  // namespace capture_helper::testing
