/*
 * Plays a shared Direct3D 11 texture whose keyed mutex really blocks its callers. AcquireSync and
 * ReleaseSync arrive on the DXGI tear-off, register a use of the immediate context, test for
 * device removal and then go on to FakeKeyedMutex. That class keeps the held flag, the last
 * released key and the host's scripted hold under one lock, and records the calls that reach it. A
 * release wakes the waiters, whereas the end of a host hold is noticed by the acquirers
 * themselves, from the time.
 */
#include "capture_helper/testing/fake_keyed_texture.h"

#include "capture_helper/testing/fake_d3d11.h"

#include <algorithm>
#include <utility>

namespace capture_helper::testing {
namespace {

// DXGI_SHARED_RESOURCE_READ and _WRITE, and the generic rights beside them.
constexpr DWORD kSharedAccessRights = DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE | GENERIC_ALL |
                                      GENERIC_EXECUTE | GENERIC_WRITE | GENERIC_READ;

}  // namespace

// ---- keyed mutex ----

HRESULT FakeKeyedMutex::acquire(UINT64 key, DWORD wait_ms) {
  std::unique_lock lock(_mutex);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  HRESULT result = S_OK;
  if (_next_acquire_failure != S_OK) {
    // A scripted failure is used up by one call and answers at once, without touching the mutex
    // state.
    result = std::exchange(_next_acquire_failure, S_OK);
  } else if (_abandoned) {
    // WAIT_ABANDONED and WAIT_TIMEOUT are positive as HRESULTs, so FAILED() is false for both.
    // Callers have to compare with S_OK.
    result = static_cast<HRESULT>(WAIT_ABANDONED);
  } else {
    // Others can read this count only while wait_until has let go of the lock, so an acquire that
    // succeeds at once never shows in waiting().
    ++_waiting;
    for (;;) {
      const Clock::time_point now = Clock::now();
      // No timer ends the host's hold; the next pass after its end does. With a 50 ms hold,
      // acquire(0, 200) sleeps to the 50 ms mark, clears the hold here and takes the key, while
      // acquire(0, 20) times out first.
      if (_host_holds_until && now >= *_host_holds_until) {
        _host_holds_until.reset();
        _released_key = 0;
      }
      // Tested before the deadline, so a wait of 0 ms still takes a free mutex. The key has to
      // match: after release(1), acquire(0) stalls although nobody holds it.
      if (!_held && !_host_holds_until && _released_key == key) {
        _held = true;
        break;
      }
      if (now >= deadline) {
        result = static_cast<HRESULT>(WAIT_TIMEOUT);
        break;
      }
      // Woken by a release, or by the end of the host's hold when that comes first.
      _released.wait_until(lock, _host_holds_until ? std::min(deadline, *_host_holds_until) : deadline);
    }
    --_waiting;
  }
  _acquires.push_back({key, wait_ms, result});
  return result;
}

HRESULT FakeKeyedMutex::release(UINT64 key) {
  std::lock_guard lock(_mutex);
  // Recorded before any test, so releases() also lists keys whose release failed.
  _releases.push_back(key);
  if (_next_release_failure != S_OK) {
    // The mutex stays as it was: a holder whose release fails this way still holds it.
    return std::exchange(_next_release_failure, S_OK);
  }
  if (!_held) {
    return E_FAIL;
  }
  _held = false;
  _released_key = key;
  // Waiters may want different keys; waking just one could pick a waiter that this key does not
  // suit.
  _released.notify_all();
  return S_OK;
}

void FakeKeyedMutex::host_holds_for(DWORD hold_ms) {
  std::lock_guard lock(_mutex);
  _host_holds_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_ms);
}

void FakeKeyedMutex::host_abandons() {
  std::lock_guard lock(_mutex);
  _host_holds_until.reset();
  _abandoned = true;
  _released.notify_all();
}

void FakeKeyedMutex::fail_next_acquire(HRESULT result) {
  std::lock_guard lock(_mutex);
  // S_OK stands for nothing scripted, so passing it cancels a pending failure.
  _next_acquire_failure = result;
}

void FakeKeyedMutex::fail_next_release(HRESULT result) {
  std::lock_guard lock(_mutex);
  _next_release_failure = result;
}

bool FakeKeyedMutex::held_by_helper() const {
  std::lock_guard lock(_mutex);
  return _held;
}

bool FakeKeyedMutex::held_by_host() const {
  std::lock_guard lock(_mutex);
  // Compares with the time itself, because an ended hold stays stored until an acquire clears it.
  return _host_holds_until && std::chrono::steady_clock::now() < *_host_holds_until;
}

int FakeKeyedMutex::waiting() const {
  std::lock_guard lock(_mutex);
  return _waiting;
}

bool FakeKeyedMutex::host_can_acquire() const {
  std::lock_guard lock(_mutex);
  // After release(1) this is false though the mutex is free; release(0) makes it true.
  return !_held && _released_key == 0;
}

std::vector<FakeKeyedMutex::Acquire> FakeKeyedMutex::acquires() const {
  std::lock_guard lock(_mutex);
  return _acquires;
}

std::vector<UINT64> FakeKeyedMutex::releases() const {
  std::lock_guard lock(_mutex);
  return _releases;
}

// ---- texture ----

FakeTexture::FakeTexture(FakeD3D11Device& device, const D3D11_TEXTURE2D_DESC& desc) : _desc(desc) {
  // The texture holds a reference to its device, which keeps the device alive until the destructor
  // has reported to it.
  _device = static_cast<ID3D11Device*>(&device);
}

FakeTexture::~FakeTexture() { device().texture_gone(this); }

FakeD3D11Device& FakeTexture::device() const { return *static_cast<FakeD3D11Device*>(_device.Get()); }

HRESULT STDMETHODCALLTYPE FakeTexture::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  // The DXGI interfaces are answered from the tear-off, but IUnknown always from the texture, so
  // both sides show one COM identity. The casts through IDXGIResource1 choose between two copies
  // of the shared DXGI bases.
  if (answer<IUnknown>(iid, static_cast<ID3D11Texture2D*>(this), object) ||
      answer<ID3D11DeviceChild>(iid, this, object) || answer<ID3D11Resource>(iid, this, object) ||
      answer<ID3D11Texture2D>(iid, this, object) ||
      answer<IDXGIObject>(iid, static_cast<IDXGIResource1*>(&_dxgi), object) ||
      answer<IDXGIDeviceSubObject>(iid, static_cast<IDXGIResource1*>(&_dxgi), object) ||
      answer<IDXGIResource>(iid, &_dxgi, object) || answer<IDXGIResource1>(iid, &_dxgi, object)) {
    return S_OK;
  }
  if (keyed() && answer<IDXGIKeyedMutex>(iid, &_dxgi, object)) {
    return S_OK;
  }
  return no_interface(object);
}

void STDMETHODCALLTYPE FakeTexture::GetDevice(ID3D11Device** device) {
  *device = _device.Get();
  // The caller receives its own reference and has to release it.
  _device->AddRef();
}

std::vector<FakeTexture::SharedHandleRequest> FakeTexture::shared_handle_requests() const {
  std::lock_guard lock(_mutex);
  return _shared_handle_requests;
}

HRESULT STDMETHODCALLTYPE FakeTexture::DxgiSide::GetDevice(REFIID iid, void** device) {
  return _texture._device->QueryInterface(iid, device);
}

HRESULT STDMETHODCALLTYPE FakeTexture::DxgiSide::GetUsage(DXGI_USAGE* usage) {
  *usage = DXGI_USAGE_SHADER_INPUT | DXGI_USAGE_RENDER_TARGET_OUTPUT;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE FakeTexture::DxgiSide::AcquireSync(UINT64 key, DWORD wait_ms) {
  FakeD3D11Device& device = _texture.device();
  // Lives until the return, so a stalled acquire counts as a use of the context for its whole
  // wait.
  const FakeImmediateContext::Use use(device.context(), "AcquireSync");
  // Answered before the mutex is asked, so a call on a removed device neither waits nor appears in
  // acquires().
  if (FAILED(device.removed_reason())) {
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  return _texture._keyed_mutex.acquire(key, wait_ms);
}

HRESULT STDMETHODCALLTYPE FakeTexture::DxgiSide::ReleaseSync(UINT64 key) {
  FakeD3D11Device& device = _texture.device();
  const FakeImmediateContext::Use use(device.context(), "ReleaseSync");
  if (FAILED(device.removed_reason())) {
    return DXGI_ERROR_DEVICE_REMOVED;
  }
  return _texture._keyed_mutex.release(key);
}

HRESULT STDMETHODCALLTYPE FakeTexture::DxgiSide::CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access,
                                                                    const WCHAR* name, HANDLE* handle) {
  HRESULT result = S_OK;
  // Zero needs its own test, since the mask test lets it pass. When the call is refused, *handle
  // is left unwritten.
  if (handle == nullptr || (_texture._desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) == 0 || access == 0 ||
      (access & ~kSharedAccessRights) != 0) {
    // Only a resource made with SHARED_NTHANDLE has an NT handle, and only for these rights.
    result = DXGI_ERROR_INVALID_CALL;
  } else if (FAILED(_texture.device().removed_reason())) {
    result = DXGI_ERROR_DEVICE_REMOVED;
  } else {
    // A real handle, so whoever receives it owns something to close.
    *handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    result = *handle != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  std::lock_guard lock(_texture._mutex);
  // Refused requests are recorded too. For name and attributes only their presence is kept, so the
  // record holds no pointer into the caller's memory.
  _texture._shared_handle_requests.push_back({access, name != nullptr, attributes != nullptr, result});
  return result;
}

}  // namespace capture_helper::testing
