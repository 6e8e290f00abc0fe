#include "capture_helper/testing/fake_capture_system.h"

#include <winstring.h>

#include <algorithm>
#include <utility>

namespace capture_helper::testing {
namespace {

using Microsoft::WRL::ComPtr;

constexpr HRESULT kClassNotRegistered = static_cast<HRESULT>(0x80040154);  // REGDB_E_CLASSNOTREG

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

template <typename Factory>
HRESULT hand_out(ComPtr<Factory> factory, REFIID iid, void** object) {
  return factory->QueryInterface(iid, object);
}

}  // namespace

// ---- device ----

HRESULT STDMETHODCALLTYPE FakeWinrtDevice::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, static_cast<wgc::IDirect3DDevice*>(this), object) ||
      answer<IInspectable>(iid, static_cast<wgc::IDirect3DDevice*>(this), object) ||
      answer<wgc::IDirect3DDevice>(iid, this, object) || answer<wgc::IDirect3DDxgiInterfaceAccess>(iid, this, object) ||
      answer<wgc::IClosable>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeWinrtDevice::GetInterface(REFIID iid, void** object) {
  std::lock_guard lock(_mutex);
  if (!_device) {
    *object = nullptr;
    return kClosed;
  }
  return _device->QueryInterface(iid, object);
}

HRESULT STDMETHODCALLTYPE FakeWinrtDevice::Close() {
  std::lock_guard lock(_mutex);
  _device.Reset();
  return S_OK;
}

FakeD3D11Device* FakeWinrtDevice::d3d11_device() const {
  std::lock_guard lock(_mutex);
  return dynamic_cast<FakeD3D11Device*>(_device.Get());
}

// ---- item ----

HRESULT STDMETHODCALLTYPE FakeCaptureItem::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, this, object) || answer<IInspectable>(iid, this, object) ||
      answer<wgc::IGraphicsCaptureItem>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeCaptureItem::get_Size(wgc::SizeInt32* value) {
  if (value == nullptr) {
    return E_POINTER;
  }
  *value = _size;
  return S_OK;
}

// ---- frame and surface ----

HRESULT STDMETHODCALLTYPE FakeFrame::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, static_cast<wgc::IDirect3D11CaptureFrame*>(this), object) ||
      answer<IInspectable>(iid, static_cast<wgc::IDirect3D11CaptureFrame*>(this), object) ||
      answer<wgc::IDirect3D11CaptureFrame>(iid, this, object) || answer<wgc::IClosable>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeFrame::get_Surface(wgc::IDirect3DSurface** value) {
  std::lock_guard lock(_mutex);
  if (!_texture) {
    return kClosed;
  }
  *value = make_fake<FakeSurface>(_texture).Detach();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFrame::get_SystemRelativeTime(wgc::TimeSpan* value) {
  std::lock_guard lock(_mutex);
  if (!_texture) {
    return kClosed;
  }
  *value = {_time};
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFrame::get_ContentSize(wgc::SizeInt32* value) {
  std::lock_guard lock(_mutex);
  if (!_texture) {
    return kClosed;
  }
  *value = {static_cast<INT32>(_texture->desc().Width), static_cast<INT32>(_texture->desc().Height)};
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFrame::Close() {
  std::function<void()> give_back;
  {
    std::lock_guard lock(_mutex);
    _texture.Reset();
    give_back = std::exchange(_give_back, nullptr);
  }
  if (give_back) {
    give_back();
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSurface::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, static_cast<wgc::IDirect3DSurface*>(this), object) ||
      answer<IInspectable>(iid, static_cast<wgc::IDirect3DSurface*>(this), object) ||
      answer<wgc::IDirect3DSurface>(iid, this, object) ||
      answer<wgc::IDirect3DDxgiInterfaceAccess>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeSurface::get_Description(wgc::Direct3DSurfaceDescription* value) {
  const auto& desc = _texture->desc();
  *value = {static_cast<INT32>(desc.Width), static_cast<INT32>(desc.Height), static_cast<INT32>(desc.Format), {1, 0}};
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSurface::GetInterface(REFIID iid, void** object) {
  return _texture->QueryInterface(iid, object);
}

// ---- session ----

HRESULT STDMETHODCALLTYPE FakeSession::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, static_cast<wgc::IGraphicsCaptureSession*>(this), object) ||
      answer<IInspectable>(iid, static_cast<wgc::IGraphicsCaptureSession*>(this), object) ||
      answer<wgc::IGraphicsCaptureSession>(iid, this, object) || answer<wgc::IClosable>(iid, this, object)) {
    return S_OK;
  }
  if ((_traits.session3 && answer<wgc::IGraphicsCaptureSession3>(iid, this, object)) ||
      (_traits.session5 && answer<wgc::IGraphicsCaptureSession5>(iid, this, object))) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeSession::StartCapture() {
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  ++_starts;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::get_IsBorderRequired(boolean* value) {
  std::lock_guard lock(_mutex);
  *value = _border_required ? 1 : 0;
  return _closed ? kClosed : S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::put_IsBorderRequired(boolean value) {
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  if (FAILED(_traits.border_result)) {
    return _traits.border_result;
  }
  _border_required = value != 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::get_MinUpdateInterval(wgc::TimeSpan* value) {
  std::lock_guard lock(_mutex);
  *value = {_min_update_interval.value_or(0)};
  return _closed ? kClosed : S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::put_MinUpdateInterval(wgc::TimeSpan value) {
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  if (FAILED(_traits.min_update_interval_result)) {
    return _traits.min_update_interval_result;
  }
  _min_update_interval = value.Duration;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::Close() {
  std::lock_guard lock(_mutex);
  _closed = true;
  return S_OK;
}

bool FakeSession::capturing() const {
  std::lock_guard lock(_mutex);
  return _starts > 0 && !_closed;
}

bool FakeSession::closed() const {
  std::lock_guard lock(_mutex);
  return _closed;
}

bool FakeSession::border_required() const {
  std::lock_guard lock(_mutex);
  return _border_required;
}

std::optional<INT64> FakeSession::min_update_interval() const {
  std::lock_guard lock(_mutex);
  return _min_update_interval;
}

int FakeSession::starts() const {
  std::lock_guard lock(_mutex);
  return _starts;
}

// ---- frame pool ----

FakeFramePool::FakeFramePool(ComPtr<FakeWinrtDevice> device, Shape shape, const CaptureSystemTraits& traits)
    : _traits(traits), _device(std::move(device)), _shape(shape) {
  _give_back = std::make_shared<std::function<void(std::size_t)>>([this](std::size_t buffer) {
    std::lock_guard lock(_mutex);
    if (buffer < _buffer_taken.size()) {
      _buffer_taken[buffer] = false;
    }
  });
  make_buffers();
}

void FakeFramePool::make_buffers() {
  _buffers.clear();
  _queued.clear();
  FakeD3D11Device* d3d11 = _device->d3d11_device();
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(_shape.size.Width);
  desc.Height = static_cast<UINT>(_shape.size.Height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = static_cast<DXGI_FORMAT>(_shape.format);
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  for (INT32 i = 0; i < _shape.buffers && d3d11 != nullptr; ++i) {
    ComPtr<ID3D11Texture2D> texture;
    d3d11->CreateTexture2D(&desc, nullptr, &texture);
    _buffers.push_back(static_cast<FakeTexture*>(texture.Get()));
  }
  _buffer_taken.assign(_buffers.size(), false);
}

HRESULT STDMETHODCALLTYPE FakeFramePool::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, static_cast<wgc::IDirect3D11CaptureFramePool*>(this), object) ||
      answer<IInspectable>(iid, static_cast<wgc::IDirect3D11CaptureFramePool*>(this), object) ||
      answer<wgc::IDirect3D11CaptureFramePool>(iid, this, object) || answer<wgc::IClosable>(iid, this, object)) {
    return S_OK;
  }
  return no_interface(object);
}

HRESULT STDMETHODCALLTYPE FakeFramePool::Recreate(wgc::IDirect3DDevice* device, wgc::DirectXPixelFormat format,
                                                  INT32 buffers, wgc::SizeInt32 size) {
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  ComPtr<FakeWinrtDevice> winrt(dynamic_cast<FakeWinrtDevice*>(device));
  if (!winrt || buffers < 1 || size.Width < 1 || size.Height < 1) {
    return E_INVALIDARG;
  }
  _recreated.push_back(buffers);
  if (FAILED(_traits.recreate_result)) {
    return _traits.recreate_result;
  }
  // Frames handed out before keep their textures; the queue starts over with the new buffers.
  _device = winrt;
  _shape = {format, buffers, size};
  make_buffers();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) {
  if (result == nullptr) {
    return E_POINTER;
  }
  *result = nullptr;
  HRESULT answer = S_OK;
  {
    std::lock_guard lock(_mutex);
    ++_frames_taken;
    if (_closed) {
      answer = kClosed;
    } else if (!_queued.empty()) {
      const auto [buffer, time] = _queued.front();
      _queued.pop_front();
      std::weak_ptr<std::function<void(std::size_t)>> give_back = _give_back;
      const std::size_t index = buffer;
      *result = make_fake<FakeFrame>(_buffers[buffer], time, [give_back, index] {
                  if (auto alive = give_back.lock()) {
                    (*alive)(index);
                  }
                }).Detach();
    }
  }
  if (after_take) {
    after_take();
  }
  return answer;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::add_FrameArrived(wgc::IFrameArrivedHandler* handler,
                                                          EventRegistrationToken* token) {
  if (handler == nullptr || token == nullptr) {
    return E_INVALIDARG;
  }
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  token->value = _next_token++;
  _handlers[token->value] = handler;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::remove_FrameArrived(EventRegistrationToken token) {
  // An unknown token is no error for a Windows Runtime event.
  ComPtr<wgc::IFrameArrivedHandler> removed;
  std::lock_guard lock(_mutex);
  if (const auto found = _handlers.find(token.value); found != _handlers.end()) {
    removed = found->second;
    _handlers.erase(found);
  }
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::CreateCaptureSession(wgc::IGraphicsCaptureItem* item,
                                                              wgc::IGraphicsCaptureSession** result) {
  if (result == nullptr) {
    return E_POINTER;
  }
  *result = nullptr;
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  if (item == nullptr) {
    return E_INVALIDARG;
  }
  if (FAILED(_traits.create_session_result)) {
    return _traits.create_session_result;
  }
  _session = make_fake<FakeSession>(_traits);
  *result = ComPtr<wgc::IGraphicsCaptureSession>(_session).Detach();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::Close() {
  std::map<INT64, ComPtr<wgc::IFrameArrivedHandler>> handlers;
  {
    std::lock_guard lock(_mutex);
    _closed = true;
    _queued.clear();
    handlers.swap(_handlers);
  }
  return S_OK;
}

bool FakeFramePool::deliver_frame(INT64 system_relative_time) {
  if (!queue_frame(system_relative_time)) {
    return false;
  }
  raise_frame_arrived();
  return true;
}

bool FakeFramePool::queue_frame(INT64 system_relative_time) {
  std::lock_guard lock(_mutex);
  if (_closed || !_session || !_session->capturing()) {
    return false;
  }
  const auto free = std::find(_buffer_taken.begin(), _buffer_taken.end(), false);
  if (free == _buffer_taken.end()) {
    return false;
  }
  *free = true;
  _queued.emplace_back(static_cast<std::size_t>(free - _buffer_taken.begin()), system_relative_time);
  return true;
}

HRESULT FakeFramePool::raise_frame_arrived() {
  HRESULT result = S_OK;
  for (const auto& handler : handlers()) {
    result = handler->Invoke(static_cast<wgc::IDirect3D11CaptureFramePool*>(this), nullptr);
  }
  std::lock_guard lock(_mutex);
  _last_invoke_result = result;
  return result;
}

std::vector<ComPtr<wgc::IFrameArrivedHandler>> FakeFramePool::handlers() const {
  std::lock_guard lock(_mutex);
  std::vector<ComPtr<wgc::IFrameArrivedHandler>> all;
  for (const auto& [token, handler] : _handlers) {
    all.push_back(handler);
  }
  return all;
}

FakeFramePool::Shape FakeFramePool::shape() const {
  std::lock_guard lock(_mutex);
  return _shape;
}

std::vector<INT32> FakeFramePool::recreated() const {
  std::lock_guard lock(_mutex);
  return _recreated;
}

bool FakeFramePool::closed() const {
  std::lock_guard lock(_mutex);
  return _closed;
}

int FakeFramePool::handler_count() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_handlers.size());
}

ComPtr<FakeSession> FakeFramePool::session() const {
  std::lock_guard lock(_mutex);
  return _session;
}

HRESULT FakeFramePool::last_invoke_result() const {
  std::lock_guard lock(_mutex);
  return _last_invoke_result;
}

int FakeFramePool::frames_taken() const {
  std::lock_guard lock(_mutex);
  return _frames_taken;
}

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
  if (name == wgc::kApiInformationClass && traits.api_information) {
    return hand_out(make_fake<FakeApiInformation>(*this), iid, factory);
  }
  return kClassNotRegistered;
}

HRESULT FakeCaptureSystem::create_winrt_device(IDXGIDevice* device, IInspectable** winrt_device) {
  if (device == nullptr || winrt_device == nullptr) {
    return E_INVALIDARG;
  }
  *winrt_device = static_cast<wgc::IDirect3DDevice*>(make_fake<FakeWinrtDevice>(ComPtr<IDXGIDevice>(device)).Detach());
  return S_OK;
}

ComPtr<FakeFramePool> FakeCaptureSystem::make_pool(wgc::IDirect3DDevice* device, FakeFramePool::Shape shape,
                                                   HRESULT& result) {
  ComPtr<FakeWinrtDevice> winrt(dynamic_cast<FakeWinrtDevice*>(device));
  if (!winrt || winrt->d3d11_device() == nullptr || shape.buffers < 1 || shape.size.Width < 1 ||
      shape.size.Height < 1) {
    result = E_INVALIDARG;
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
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) {
    return E_INVALIDARG;
  }
  {
    std::lock_guard lock(_mutex);
    if (_item_attempts++ < traits.item_failures) {
      return E_FAIL;
    }
  }
  const wgc::SizeInt32 size{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
  *item = make_fake<FakeCaptureItem>(size).Detach();
  return S_OK;
}

bool FakeCaptureSystem::property_present(const std::wstring& type, const std::wstring& property) {
  std::lock_guard lock(_mutex);
  _api_queries.push_back(type + L"." + property);
  return traits.reports_min_update_interval && type == wgc::kCaptureSessionClass && property == L"MinUpdateInterval";
}

ComPtr<FakeFramePool> FakeCaptureSystem::pool() const {
  std::lock_guard lock(_mutex);
  return _pools.empty() ? nullptr : _pools.back();
}

int FakeCaptureSystem::pools_created() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_pools.size());
}

std::vector<std::wstring> FakeCaptureSystem::api_queries() const {
  std::lock_guard lock(_mutex);
  return _api_queries;
}

}  // namespace capture_helper::testing
