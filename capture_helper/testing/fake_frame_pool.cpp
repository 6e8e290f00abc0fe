/*
 * Stands in for a capture frame pool: it lends textures out as frames and takes each one back when
 * its frame lets go. queue_frame marks a free buffer as taken and queues its index,
 * raise_frame_arrived invokes the subscribed handlers, and TryGetNextFrame turns the oldest queued
 * entry into a frame carrying a callback that returns the buffer. No frame is queued until
 * CreateCaptureSession has made a session and that session is capturing. One mutex guards the
 * shared state, while handlers and after_take run outside it so that they can call back into the
 * pool.
 */
#include "capture_helper/testing/fake_frame_pool.h"

#include <algorithm>

namespace capture_helper::testing {

using Microsoft::WRL::ComPtr;

bool device_removed(const FakeWinrtDevice& device) {
  const FakeD3D11Device* d3d11 = device.d3d11_device();
  // A device without a D3D11 side counts as not removed; make_buffers then makes no textures for
  // it.
  return d3d11 != nullptr && FAILED(d3d11->removed_reason());
}

// ---- frame pool ----

FakeFramePool::FakeFramePool(ComPtr<FakeWinrtDevice> device, Shape shape, const CaptureSystemTraits& traits)
    : _traits(traits), _device(std::move(device)), _shape(shape) {
  // The pool holds the only lasting shared owner and frames hold weak pointers, so a frame
  // released after the pool is gone finds the pointer expired.
  _give_back =
      std::make_shared<std::function<void(std::uint64_t, std::size_t)>>([this](std::uint64_t set, std::size_t buffer) {
        std::lock_guard lock(_mutex);
        // An index alone is ambiguous across Recreate. A frame of set 1 holding buffer 0 that is
        // released once set 2 exists must not free buffer 0 of set 2, which another frame may
        // hold.
        if (set == _buffer_set && buffer < _buffer_taken.size()) {
          _buffer_taken[buffer] = false;
        }
      });
  make_buffers();
}

void FakeFramePool::make_buffers() {
  ++_buffer_set;
  _buffers.clear();
  // Queued entries are indices into the old buffers, so they have to go together with them.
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
  // Sized by the textures made, not by the count asked for: without a D3D11 device the list is
  // empty and queue_frame finds nothing free.
  _buffer_taken.assign(_buffers.size(), false);
}

HRESULT STDMETHODCALLTYPE FakeFramePool::QueryInterface(REFIID iid, void** object) {
  // Both interfaces derive from IInspectable, so the cast names one base. COM identity needs the
  // same IUnknown pointer for every query.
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
  // The cast gives null for a null device and for one of another type; both end as E_INVALIDARG.
  ComPtr<FakeWinrtDevice> winrt(dynamic_cast<FakeWinrtDevice*>(device));
  if (!winrt || buffers < 1 || size.Width < 1 || size.Height < 1) {
    return E_INVALIDARG;
  }
  // Noted before the scripted failure and the removal test, so recreated() also lists attempts
  // that fail there, but not calls refused as closed or invalid.
  _recreated.push_back(buffers);
  if (FAILED(_traits.recreate_result)) {
    return _traits.recreate_result;
  }
  // Buffers are textures of the device: a removed one makes none.
  if (device_removed(*winrt.Get())) {
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  // Frames handed out before keep their textures; the queue starts over with the new buffers.
  _device = winrt;
  // Device and shape have to be in place first, since make_buffers reads both.
  _shape = {format, buffers, size};
  make_buffers();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::TryGetNextFrame(wgc::IDirect3D11CaptureFrame** result) {
  if (result == nullptr) {
    return E_POINTER;
  }
  *result = nullptr;
  // Stays S_OK when the queue is empty, with a null frame: the caller has to test the pointer as
  // well as the result.
  HRESULT answer = S_OK;
  {
    std::lock_guard lock(_mutex);
    // Counts calls, not frames: failed calls and those that find an empty queue are included.
    ++_frames_taken;
    if (_closed) {
      answer = kClosed;
    } else if (device_removed(*_device.Get())) {
      answer = DXGI_ERROR_DEVICE_REMOVED;
    } else if (FAILED(_traits.next_frame_result)) {
      answer = _traits.next_frame_result;
    } else if (!_queued.empty()) {
      const Queued next = _queued.front();
      // Leaving the queue does not free the buffer. Its taken mark stays until the frame gives it
      // back.
      _queued.pop_front();
      std::weak_ptr<std::function<void(std::uint64_t, std::size_t)>> give_back = _give_back;
      // Copied now, because Recreate may raise _buffer_set before the frame is released.
      const std::uint64_t set = _buffer_set;
      *result = make_fake<FakeFrame>(
                    _buffers[next.buffer], next.time, next.content_size,
                    [give_back, set, next] {
                      if (auto alive = give_back.lock()) {
                        (*alive)(set, next.buffer);
                      }
                    },
                    _traits.content_size_result, _traits.surface_result)
                    .Detach();
    }
  }
  // Called without the lock, so it may block or use the pool. It runs after failed answers too.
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
  // Tokens count up from 1 and are not reused, so an old token cannot remove a later handler.
  token->value = _next_token++;
  _handlers[token->value] = handler;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::remove_FrameArrived(EventRegistrationToken token) {
  // An unknown token is no error for a Windows Runtime event.
  ComPtr<wgc::IFrameArrivedHandler> removed;
  std::lock_guard lock(_mutex);
  if (const auto found = _handlers.find(token.value); found != _handlers.end()) {
    // `removed` is declared before the lock and so destroyed after it: if this was the last
    // reference, the handler's destructor runs outside the mutex.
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
  // Kept so that queue_frame can read the item's size and closed state for each frame. A second
  // call replaces item and session, and queue_frame then looks at the new session alone.
  _item = item;
  _session = make_fake<FakeSession>(_traits);
  *result = ComPtr<wgc::IGraphicsCaptureSession>(_session).Detach();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeFramePool::Close() {
  std::map<INT64, ComPtr<wgc::IFrameArrivedHandler>> handlers;
  {
    std::lock_guard lock(_mutex);
    if (!_closed) {
      // Only the first Close counts; a second would find the map emptied and overwrite the number
      // with 0.
      _handlers_at_close = static_cast<int>(_handlers.size());
    }
    _closed = true;
    _queued.clear();
    // Swapped into a local that outlives the lock, so the handlers are released outside it.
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
  auto* item = dynamic_cast<FakeCaptureItem*>(_item.Get());
  // A removed device renders nothing new: the screen looks still from here.
  if (_closed || !_session || !_session->capturing() || (item != nullptr && item->closed()) ||
      device_removed(*_device.Get())) {
    return false;
  }
  // With 2 buffers, two unreleased frames take both, whether still queued or already handed out,
  // and a third is refused until one is given back.
  const auto free = std::find(_buffer_taken.begin(), _buffer_taken.end(), false);
  if (free == _buffer_taken.end()) {
    return false;
  }
  // Rendered at the item's size now; the buffer keeps the pool's.
  wgc::SizeInt32 content = _shape.size;
  // _item is not null here: CreateCaptureSession refuses a null item and sets it along with the
  // session tested above. The pool's size stands if get_Size writes nothing.
  _item->get_Size(&content);
  *free = true;
  _queued.push_back({static_cast<std::size_t>(free - _buffer_taken.begin()), system_relative_time, content});
  return true;
}

HRESULT FakeFramePool::raise_frame_arrived() {
  HRESULT result = S_OK;
  // Walks a copy, so a handler may unsubscribe or take frames during the call. One removed by an
  // earlier handler in this round is still invoked. The last handler's result is kept, or S_OK
  // when there are none.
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
  // The map is ordered by token, so handlers come out in the order they subscribed.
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

std::optional<int> FakeFramePool::handlers_at_close() const {
  std::lock_guard lock(_mutex);
  return _handlers_at_close;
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

}  // namespace capture_helper::testing
