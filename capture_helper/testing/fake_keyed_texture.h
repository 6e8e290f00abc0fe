#pragma once

// A Direct3D 11 texture of the stand-in device with the keyed mutex and NT handle a shared texture
// has on Windows: the mutex hands out a key only as it was last released and stalls whoever asks
// meanwhile, the handle comes only for a SHARED_NTHANDLE texture and only for the rights
// CreateSharedHandle takes.

#include "capture_helper/testing/com_fake.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <vector>

namespace capture_helper::testing {

class FakeD3D11Device;

// The keyed mutex of a shared texture: created released with key 0; AcquireSync(key) stalls the
// caller until the mutex is free and was last released with that key, and answers WAIT_TIMEOUT
// when that does not happen within the wait (real time: a GPU wait, not the helper's clock);
// ReleaseSync fails with E_FAIL unless the caller holds it. Once its owner ended holding it, the
// texture and the mutex are no longer consistent: every AcquireSync answers WAIT_ABANDONED and
// hands out nothing, until both are made again. The host's part is scripted.
class FakeKeyedMutex {
 public:
  struct Acquire {
    UINT64 key;
    DWORD wait_ms;
    HRESULT result;
  };

  HRESULT acquire(UINT64 key, DWORD wait_ms);
  HRESULT release(UINT64 key);

  // The host takes key 0 now and gives it back, released with key 0, `hold_ms` later (real time):
  // an acquirer meanwhile stalls until then or until its own wait ends.
  void host_holds_for(DWORD hold_ms);
  // The host ended while it held key 0: from now on every acquire answers WAIT_ABANDONED.
  void host_abandons();
  void fail_next_acquire(HRESULT result);
  void fail_next_release(HRESULT result);

  [[nodiscard]] bool held_by_helper() const;
  // The host holds key 0 now (host_holds_for, before the hold ends).
  [[nodiscard]] bool held_by_host() const;
  // Acquirers stalled now, waiting for their key.
  [[nodiscard]] int waiting() const;
  // Released with key 0, so the host can take it.
  [[nodiscard]] bool host_can_acquire() const;
  [[nodiscard]] std::vector<Acquire> acquires() const;
  [[nodiscard]] std::vector<UINT64> releases() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _released;
  int _waiting = 0;
  bool _held = false;
  UINT64 _released_key = 0;
  // When the host gives key 0 back; none while it holds nothing.
  std::optional<std::chrono::steady_clock::time_point> _host_holds_until;
  bool _abandoned = false;
  HRESULT _next_acquire_failure = S_OK;
  HRESULT _next_release_failure = S_OK;
  std::vector<Acquire> _acquires;
  std::vector<UINT64> _releases;
};

// A 2D texture of a FakeD3D11Device. IDXGIKeyedMutex (only with SHARED_KEYEDMUTEX) and
// IDXGIResource1 live on a tear-off that shares its count: ID3D11Resource and IDXGIResource declare
// SetEvictionPriority with different results, so one C++ object cannot carry both.
class FakeTexture final : public RefCounted<ID3D11Texture2D> {
 public:
  struct SharedHandleRequest {
    DWORD access;
    bool named;
    bool with_security_attributes;
    HRESULT result;
  };

  FakeTexture(FakeD3D11Device& device, const D3D11_TEXTURE2D_DESC& desc);
  ~FakeTexture() override;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
  void STDMETHODCALLTYPE GetType(D3D11_RESOURCE_DIMENSION* dimension) override {
    *dimension = D3D11_RESOURCE_DIMENSION_TEXTURE2D;
  }
  void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = _desc; }
  CAPTURE_FAKE_WITHOUT_PRIVATE_DATA
  void STDMETHODCALLTYPE SetEvictionPriority(UINT) override { unexpected("SetEvictionPriority"); }
  UINT STDMETHODCALLTYPE GetEvictionPriority() override { return unexpected<UINT>("GetEvictionPriority", 0); }
  [[nodiscard]] const D3D11_TEXTURE2D_DESC& desc() const { return _desc; }
  [[nodiscard]] FakeD3D11Device& device() const;
  [[nodiscard]] bool keyed() const { return (_desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX) != 0; }
  FakeKeyedMutex& keyed_mutex() { return _keyed_mutex; }
  [[nodiscard]] std::vector<SharedHandleRequest> shared_handle_requests() const;

 private:
  class DxgiSide final : public IDXGIKeyedMutex, public IDXGIResource1 {
   public:
    explicit DxgiSide(FakeTexture& texture) : _texture(texture) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
      return _texture.QueryInterface(iid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return _texture.AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return _texture.Release(); }
    HRESULT STDMETHODCALLTYPE GetDevice(REFIID iid, void** device) override;
    // Both queue their wait or signal on the device's immediate context, so each is a use of it.
    HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 key, DWORD wait_ms) override;
    HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 key) override;
    HRESULT STDMETHODCALLTYPE GetUsage(DXGI_USAGE* usage) override;
    HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access, const WCHAR* name,
                                                 HANDLE* handle) override;
    CAPTURE_FAKE_WITHOUT_PRIVATE_DATA
    HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return unexpected<HRESULT>("GetParent", E_NOTIMPL); }
    HRESULT STDMETHODCALLTYPE GetSharedHandle(HANDLE*) override {
      return unexpected<HRESULT>("GetSharedHandle", E_NOTIMPL);
    }
    HRESULT STDMETHODCALLTYPE SetEvictionPriority(UINT) override {
      return unexpected<HRESULT>("SetEvictionPriority", E_NOTIMPL);
    }
    HRESULT STDMETHODCALLTYPE GetEvictionPriority(UINT*) override {
      return unexpected<HRESULT>("GetEvictionPriority", E_NOTIMPL);
    }
    HRESULT STDMETHODCALLTYPE CreateSubresourceSurface(UINT, IDXGISurface2**) override {
      return unexpected<HRESULT>("CreateSubresourceSurface", E_NOTIMPL);
    }

   private:
    FakeTexture& _texture;
  };

  Microsoft::WRL::ComPtr<ID3D11Device> _device;
  D3D11_TEXTURE2D_DESC _desc;
  FakeKeyedMutex _keyed_mutex;
  DxgiSide _dxgi{*this};
  mutable std::mutex _mutex;
  std::vector<SharedHandleRequest> _shared_handle_requests;
};

}  // namespace capture_helper::testing
