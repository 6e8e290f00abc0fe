#include "capture_helper/testing/fake_capture_parts.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace capture_helper::testing {
namespace {

using Microsoft::WRL::ComPtr;

constexpr UINT kItemClosedMessage = WM_APP + 1;

// One Closed event on its way: the item and its subscribers when it was closed.
struct ClosedEvent {
  ComPtr<wgc::IGraphicsCaptureItem> sender;
  std::vector<ComPtr<wgc::IGraphicsCaptureItemClosedHandler>> handlers;
};

LRESULT CALLBACK closed_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != kItemClosedMessage) {
    return DefWindowProcW(window, message, wparam, lparam);
  }
  const std::unique_ptr<ClosedEvent> event(reinterpret_cast<ClosedEvent*>(lparam));
  for (const auto& handler : event->handlers) {
    handler->Invoke(event->sender.Get(), nullptr);
  }
  return 0;
}

// A message-only window of the calling thread, made at its first item; Windows destroys it with
// the thread.
HWND closed_window_of_this_thread() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = closed_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TolvaneStandInCaptureItem";
    RegisterClassW(&window_class);
  });
  thread_local HWND window = CreateWindowExW(0, L"TolvaneStandInCaptureItem", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                             GetModuleHandleW(nullptr), nullptr);
  return window;
}

}  // namespace

// ---- device ----

HRESULT STDMETHODCALLTYPE FakeWinrtDevice::QueryInterface(REFIID iid, void** object) {
  // IUnknown and IInspectable are reachable through several bases, so the cast picks one path.
  // Using the same one each time also keeps the IUnknown pointer identical, which COM uses to
  // compare objects.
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
  // The query runs under the lock, so a Close on another thread cannot release the device halfway
  // through.
  return _device->QueryInterface(iid, object);
}

HRESULT STDMETHODCALLTYPE FakeWinrtDevice::Close() {
  std::lock_guard lock(_mutex);
  // Drops only this wrapper's reference; a caller that already got the Direct3D device keeps a
  // valid one.
  _device.Reset();
  return S_OK;
}

// Null after Close. The pointer carries no reference of its own, so it is good only while
// something else holds the device.
FakeD3D11Device* FakeWinrtDevice::d3d11_device() const {
  std::lock_guard lock(_mutex);
  return dynamic_cast<FakeD3D11Device*>(_device.Get());
}

// ---- item ----

FakeCaptureItem::FakeCaptureItem(wgc::SizeInt32 size) : _size(size), _closed_window(closed_window_of_this_thread()) {}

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
  std::lock_guard lock(_mutex);
  *value = _size;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeCaptureItem::add_Closed(wgc::IGraphicsCaptureItemClosedHandler* handler,
                                                      EventRegistrationToken* token) {
  if (handler == nullptr || token == nullptr) {
    return E_INVALIDARG;
  }
  std::lock_guard lock(_mutex);
  token->value = _next_token++;
  _handlers[token->value] = handler;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeCaptureItem::remove_Closed(EventRegistrationToken token) {
  // An unknown token is no error for a Windows Runtime event.
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItemClosedHandler> removed;
  std::lock_guard lock(_mutex);
  if (const auto found = _handlers.find(token.value); found != _handlers.end()) {
    removed = found->second;
    _handlers.erase(found);
  }
  return S_OK;
}

void FakeCaptureItem::resize(wgc::SizeInt32 size) {
  std::lock_guard lock(_mutex);
  _size = size;
}

HRESULT FakeCaptureItem::close() {
  auto event = std::make_unique<ClosedEvent>();
  event->sender = this;
  {
    std::lock_guard lock(_mutex);
    _closed = true;
    for (const auto& [token, handler] : _handlers) {
      event->handlers.push_back(handler);
    }
  }
  // A thread that has ended (and its window with it) hears nothing.
  if (PostMessageW(_closed_window, kItemClosedMessage, 0, reinterpret_cast<LPARAM>(event.get()))) {
    event.release();
  }
  return S_OK;
}

bool FakeCaptureItem::closed() const {
  std::lock_guard lock(_mutex);
  return _closed;
}

int FakeCaptureItem::handler_count() const {
  std::lock_guard lock(_mutex);
  return static_cast<int>(_handlers.size());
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
  if (FAILED(_surface_result)) {
    *value = nullptr;
    return _surface_result;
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
  if (FAILED(_content_size_result)) {
    return _content_size_result;
  }
  *value = _content_size;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFrame::Close() {
  // The callback is moved out under the lock but run after it is released, so it may call back
  // into this frame without deadlocking.
  std::function<void()> give_back;
  {
    std::lock_guard lock(_mutex);
    _texture.Reset();
    // The exchange leaves null behind, so a second Close, even from another thread, finds nothing
    // to run and the frame is given back once.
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
  // The trailing pair is the multisample description: one sample, quality 0, meaning no
  // multisampling.
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSurface::GetInterface(REFIID iid, void** object) {
  // The query goes to the texture, so the caller gets the texture's own interfaces, not another
  // view of the surface.
  return _texture->QueryInterface(iid, object);
}

// ---- session ----

HRESULT STDMETHODCALLTYPE FakeSession::QueryInterface(REFIID iid, void** object) {
  if (answer<IUnknown>(iid, static_cast<wgc::IGraphicsCaptureSession*>(this), object) ||
      answer<IInspectable>(iid, static_cast<wgc::IGraphicsCaptureSession*>(this), object) ||
      answer<wgc::IGraphicsCaptureSession>(iid, this, object) || answer<wgc::IClosable>(iid, this, object)) {
    return S_OK;
  }
  // The newer interfaces are answered only if the traits enable them. With session3 false, a query
  // for IGraphicsCaptureSession3 falls through to E_NOINTERFACE, as on a system without it.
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
  // Repeated starts succeed and are counted, so a test can notice a session started twice.
  ++_starts;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::get_IsBorderRequired(boolean* value) {
  std::lock_guard lock(_mutex);
  *value = _border_required ? 1 : 0;
  // The value is written even when the session is closed, so callers must go by the result.
  return _closed ? kClosed : S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::put_IsBorderRequired(boolean value) {
  std::lock_guard lock(_mutex);
  if (_closed) {
    return kClosed;
  }
  // A configured failure returns before the assignment, so the previous border setting survives a
  // refused call.
  if (FAILED(_traits.border_result)) {
    return _traits.border_result;
  }
  _border_required = value != 0;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::get_MinUpdateInterval(wgc::TimeSpan* value) {
  std::lock_guard lock(_mutex);
  *value = {_min_update_interval.value_or(0)};
  // A caller sees 0 both for an unset interval and for one set to 0; the min_update_interval
  // accessor tells them apart by returning an empty optional for the first.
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
  // Stored as given, in 100-nanosecond units: 10000 is one millisecond.
  _min_update_interval = value.Duration;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeSession::Close() {
  std::lock_guard lock(_mutex);
  // Closing cannot be undone and may be repeated. The start count and settings stay readable for
  // the test afterwards.
  _closed = true;
  return S_OK;
}

bool FakeSession::capturing() const {
  std::lock_guard lock(_mutex);
  // Needs at least one start and no close: a session started and then closed still has starts() of
  // 1 but is not capturing.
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

}  // namespace capture_helper::testing
