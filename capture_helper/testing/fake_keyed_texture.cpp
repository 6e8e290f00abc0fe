/*
 * Simulates the keyed mutex and the NT handle of a shared Direct3D 11 texture without a GPU. The
 * mutex does not wait: acquire decides at once from its state and the scripted host events, then
 * records the attempt with its result. The texture and its DXGI tear-off answer through one
 * QueryInterface, and the tear-off forwards AcquireSync and ReleaseSync to the mutex. Each texture
 * holds a reference to its device and tells the device when it is destroyed. The mutex state and
 * the list of handle requests have separate locks.
 */
#include "capture_helper/testing/fake_keyed_texture.h"

#include "capture_helper/testing/fake_d3d11.h"

#include <utility>

namespace capture_helper::testing {
namespace {

constexpr DWORD kSharedAccessBits = DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE;

}  // namespace

// ---- keyed mutex ----

HRESULT FakeKeyedMutex::acquire(UINT64 key, DWORD wait_ms) {
  std::lock_guard lock(_mutex);
  HRESULT result = S_OK;
  // A scripted failure comes first and is used up by one call. It leaves the mutex state and any
  // other scripted event as they were, for the next acquire.
  if (_next_acquire_failure != S_OK) {
    result = std::exchange(_next_acquire_failure, S_OK);
  } else if (_abandon_next) {
    // Abandonment passes ownership on although the result is not S_OK, so the caller still has to
    // release. The key asked for is not compared here.
    _abandon_next = false;
    _held = true;
    result = static_cast<HRESULT>(WAIT_ABANDONED);
  } else if (_held) {
    // Held already: nobody releases it during the wait.
    result = static_cast<HRESULT>(WAIT_TIMEOUT);
  } else {
    if (const auto hold = std::exchange(_host_hold_ms, std::nullopt)) {
      // The host gives key 0 back after its hold; a shorter wait ends first.
      _released_key = 0;
      // With a hold of 300 ms and a wait of 200 ms the acquire times out; a hold of 200 ms still
      // fits. The hold is used up either way, so a later acquire of key 0 succeeds.
      if (*hold > wait_ms) {
        result = static_cast<HRESULT>(WAIT_TIMEOUT);
      }
    }
    if (result == S_OK && _released_key != key) {
      result = static_cast<HRESULT>(WAIT_TIMEOUT);
    }
    if (result == S_OK) {
      _held = true;
    }
  }
  _acquires.push_back({key, wait_ms, result});
  return result;
}

HRESULT FakeKeyedMutex::release(UINT64 key) {
  std::lock_guard lock(_mutex);
  _releases.push_back(key);
  // The scripted failure leaves _held set, so a release that failed this way can be tried again.
  // The key is on record already, since failed releases are listed too.
  if (_next_release_failure != S_OK) {
    return std::exchange(_next_release_failure, S_OK);
  }
  if (!_held) {
    return E_FAIL;
  }
  _held = false;
  _released_key = key;
  return S_OK;
}

void FakeKeyedMutex::host_holds_for(DWORD hold_ms) {
  std::lock_guard lock(_mutex);
  _host_hold_ms = hold_ms;
}

void FakeKeyedMutex::host_abandons() {
  std::lock_guard lock(_mutex);
  _abandon_next = true;
}

void FakeKeyedMutex::fail_next_acquire(HRESULT result) {
  std::lock_guard lock(_mutex);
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

bool FakeKeyedMutex::host_can_acquire() const {
  std::lock_guard lock(_mutex);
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
  _device = static_cast<ID3D11Device*>(&device);
}

// The body runs before the members are destroyed, so _device still keeps the device alive for this
// call.
FakeTexture::~FakeTexture() { device().texture_gone(this); }

FakeD3D11Device& FakeTexture::device() const { return *static_cast<FakeD3D11Device*>(_device.Get()); }

HRESULT STDMETHODCALLTYPE FakeTexture::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  // IUnknown gives the same pointer whether asked on the texture or on the tear-off, as COM
  // identity demands. The casts through IDXGIResource1 pick one of the two IDXGIObject bases that
  // DxgiSide inherits.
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

HRESULT STDMETHODCALLTYPE FakeTexture::DxgiSide::CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access,
                                                                    const WCHAR* name, HANDLE* handle) {
  HRESULT result = S_OK;
  if (handle == nullptr) {
    result = E_INVALIDARG;
  } else if ((_texture._desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE) == 0) {
    // Only a resource made with SHARED_NTHANDLE has an NT handle.
    result = E_INVALIDARG;
  } else if (access == 0 || (access & ~kSharedAccessBits) != 0) {
    // DXGI_SHARED_RESOURCE_READ and _WRITE are the only access rights it takes.
    result = E_INVALIDARG;
  } else {
    // A real handle, so whoever receives it owns something to close.
    *handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    result = *handle != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  // Refused requests are recorded as well, with the result they got.
  std::lock_guard lock(_texture._mutex);
  _texture._shared_handle_requests.push_back({access, name != nullptr, attributes != nullptr, result});
  return result;
}

}  // namespace capture_helper::testing
