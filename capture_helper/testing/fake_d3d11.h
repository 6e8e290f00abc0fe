#pragma once

// Direct3D 11 and DXGI as the capture helper meets them, for the machines Wine stands for without
// a keyed mutex or an NT shared handle: the adapters, the documented rules of D3D11CreateDevice and
// CreateTexture2D, and devices whose textures (fake_keyed_texture.h) and immediate context
// (fake_d3d11_context.h) behave as documented. Every method the helper has no use for is an
// unexpected call.

#include "capture_helper/testing/com_fake.h"
#include "capture_helper/testing/fake_d3d11_context.h"
#include "capture_helper/testing/fake_d3d11_device4.h"
#include "capture_helper/testing/fake_keyed_texture.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace capture_helper::testing {

// An adapter is identified by its address when a device is created on it, so the object in
// FakeD3D11::adapters must be the one the caller enumerated.
class FakeDxgiAdapter final : public RefCounted<IDXGIAdapter1> {
 public:
  FakeDxgiAdapter(LUID luid, std::wstring description) : _luid(luid), _description(std::move(description)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override;
  // Fills in only the description and the LUID. Memory sizes, vendor and device ids and flags read
  // as zero, so code that chooses an adapter by them sees no difference between these.
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override;
  CAPTURE_FAKE_WITHOUT_PRIVATE_DATA
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return unexpected<HRESULT>("GetParent", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT, IDXGIOutput**) override {
    return unexpected<HRESULT>("EnumOutputs", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override {
    return unexpected<HRESULT>("CheckInterfaceSupport", E_NOTIMPL);
  }
  // Reads the LUID directly, so it works even while desc_result makes GetDesc1 fail.
  [[nodiscard]] LUID luid() const { return _luid; }
  // GetDesc1 fails with this when set.
  HRESULT desc_result = S_OK;

 private:
  // Together with the description, fixed at construction, so both can be read without a lock.
  LUID _luid;
  std::wstring _description;
};

// Enumerates a list fixed at construction. Each adapter handed out is the shared object, not a
// copy, so pointers from two factories made from the same list compare equal.
class FakeDxgiFactory final : public RefCounted<IDXGIFactory1> {
 public:
  // Takes the vector by value: adapters added to FakeD3D11 later do not show up in a factory that
  // already exists, though changes to a listed adapter's desc_result do.
  explicit FakeDxgiFactory(std::vector<Microsoft::WRL::ComPtr<FakeDxgiAdapter>> adapters)
      : _adapters(std::move(adapters)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  // Forwards to EnumAdapters1, so both calls give the same order and the same end of list.
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) override;
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override;
  // The list cannot change during the factory's life, so the answer is constant and a caller is
  // never told to make a new factory.
  WINBOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }
  CAPTURE_FAKE_WITHOUT_PRIVATE_DATA
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return unexpected<HRESULT>("GetParent", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE MakeWindowAssociation(HWND, UINT) override {
    return unexpected<HRESULT>("MakeWindowAssociation", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE GetWindowAssociation(HWND*) override {
    return unexpected<HRESULT>("GetWindowAssociation", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateSwapChain(IUnknown*, DXGI_SWAP_CHAIN_DESC*, IDXGISwapChain**) override {
    return unexpected<HRESULT>("CreateSwapChain", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateSoftwareAdapter(HMODULE, IDXGIAdapter**) override {
    return unexpected<HRESULT>("CreateSoftwareAdapter", E_NOTIMPL);
  }

 private:
  // The shared references keep the adapters alive for as long as the factory, even if FakeD3D11's
  // own list is cleared.
  std::vector<Microsoft::WRL::ComPtr<FakeDxgiAdapter>> _adapters;
};

// A device on one adapter. CreateTexture2D holds the documented rules on sizes, usage and the
// sharing flags; IDXGIDevice takes the GPU thread priority in its documented range; once removed,
// it answers as a lost device does, and signals the events registered with
// ID3D11Device4::RegisterDeviceRemovedEvent (Windows 10), which it offers unless told otherwise.
class FakeD3D11Device final : public RefCounted<ID3D11Device4, IDXGIDevice> {
 public:
  FakeD3D11Device(Microsoft::WRL::ComPtr<FakeDxgiAdapter> adapter, D3D_FEATURE_LEVEL level, UINT flags,
                  bool offers_device4 = true)
      : _adapter(std::move(adapter)), _level(level), _flags(flags), _offers_device4(offers_device4) {}
  ~FakeD3D11Device() override;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* data,
                                            ID3D11Texture2D** texture) override;
  void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** context) override;
  D3D_FEATURE_LEVEL STDMETHODCALLTYPE GetFeatureLevel() override { return _level; }
  UINT STDMETHODCALLTYPE GetCreationFlags() override { return _flags; }
  HRESULT STDMETHODCALLTYPE GetAdapter(IDXGIAdapter** adapter) override;
  HRESULT STDMETHODCALLTYPE SetGPUThreadPriority(INT priority) override;
  HRESULT STDMETHODCALLTYPE GetGPUThreadPriority(INT* priority) override;
  HRESULT STDMETHODCALLTYPE CreateBuffer(const D3D11_BUFFER_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                         ID3D11Buffer**) override {
    return unexpected<HRESULT>("CreateBuffer", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateTexture1D(const D3D11_TEXTURE1D_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                            ID3D11Texture1D**) override {
    return unexpected<HRESULT>("CreateTexture1D", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateTexture3D(const D3D11_TEXTURE3D_DESC*, const D3D11_SUBRESOURCE_DATA*,
                                            ID3D11Texture3D**) override {
    return unexpected<HRESULT>("CreateTexture3D", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView(ID3D11Resource*, const D3D11_SHADER_RESOURCE_VIEW_DESC*,
                                                     ID3D11ShaderResourceView**) override {
    return unexpected<HRESULT>("CreateShaderResourceView", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateUnorderedAccessView(ID3D11Resource*, const D3D11_UNORDERED_ACCESS_VIEW_DESC*,
                                                      ID3D11UnorderedAccessView**) override {
    return unexpected<HRESULT>("CreateUnorderedAccessView", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView(ID3D11Resource*, const D3D11_RENDER_TARGET_VIEW_DESC*,
                                                   ID3D11RenderTargetView**) override {
    return unexpected<HRESULT>("CreateRenderTargetView", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilView(ID3D11Resource*, const D3D11_DEPTH_STENCIL_VIEW_DESC*,
                                                   ID3D11DepthStencilView**) override {
    return unexpected<HRESULT>("CreateDepthStencilView", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC*, UINT, const void*, SIZE_T,
                                              ID3D11InputLayout**) override {
    return unexpected<HRESULT>("CreateInputLayout", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateVertexShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11VertexShader**) override {
    return unexpected<HRESULT>("CreateVertexShader", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateGeometryShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                 ID3D11GeometryShader**) override {
    return unexpected<HRESULT>("CreateGeometryShader", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateGeometryShaderWithStreamOutput(const void*, SIZE_T, const D3D11_SO_DECLARATION_ENTRY*,
                                                                 UINT, const UINT*, UINT, UINT, ID3D11ClassLinkage*,
                                                                 ID3D11GeometryShader**) override {
    return unexpected<HRESULT>("CreateGeometryShaderWithStreamOutput", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreatePixelShader(const void*, SIZE_T, ID3D11ClassLinkage*, ID3D11PixelShader**) override {
    return unexpected<HRESULT>("CreatePixelShader", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateHullShader(const void*, SIZE_T, ID3D11ClassLinkage*, ID3D11HullShader**) override {
    return unexpected<HRESULT>("CreateHullShader", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateDomainShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                               ID3D11DomainShader**) override {
    return unexpected<HRESULT>("CreateDomainShader", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateComputeShader(const void*, SIZE_T, ID3D11ClassLinkage*,
                                                ID3D11ComputeShader**) override {
    return unexpected<HRESULT>("CreateComputeShader", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateClassLinkage(ID3D11ClassLinkage**) override {
    return unexpected<HRESULT>("CreateClassLinkage", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateBlendState(const D3D11_BLEND_DESC*, ID3D11BlendState**) override {
    return unexpected<HRESULT>("CreateBlendState", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateDepthStencilState(const D3D11_DEPTH_STENCIL_DESC*,
                                                    ID3D11DepthStencilState**) override {
    return unexpected<HRESULT>("CreateDepthStencilState", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateRasterizerState(const D3D11_RASTERIZER_DESC*, ID3D11RasterizerState**) override {
    return unexpected<HRESULT>("CreateRasterizerState", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateSamplerState(const D3D11_SAMPLER_DESC*, ID3D11SamplerState**) override {
    return unexpected<HRESULT>("CreateSamplerState", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateQuery(const D3D11_QUERY_DESC*, ID3D11Query**) override {
    return unexpected<HRESULT>("CreateQuery", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreatePredicate(const D3D11_QUERY_DESC*, ID3D11Predicate**) override {
    return unexpected<HRESULT>("CreatePredicate", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateCounter(const D3D11_COUNTER_DESC*, ID3D11Counter**) override {
    return unexpected<HRESULT>("CreateCounter", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CreateDeferredContext(UINT, ID3D11DeviceContext**) override {
    return unexpected<HRESULT>("CreateDeferredContext", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE OpenSharedResource(HANDLE, REFIID, void**) override {
    return unexpected<HRESULT>("OpenSharedResource", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CheckFormatSupport(DXGI_FORMAT, UINT*) override {
    return unexpected<HRESULT>("CheckFormatSupport", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CheckMultisampleQualityLevels(DXGI_FORMAT, UINT, UINT*) override {
    return unexpected<HRESULT>("CheckMultisampleQualityLevels", E_NOTIMPL);
  }
  void STDMETHODCALLTYPE CheckCounterInfo(D3D11_COUNTER_INFO*) override { unexpected("CheckCounterInfo"); }
  HRESULT STDMETHODCALLTYPE CheckCounter(const D3D11_COUNTER_DESC*, D3D11_COUNTER_TYPE*, UINT*, LPSTR, UINT*, LPSTR,
                                         UINT*, LPSTR, UINT*) override {
    return unexpected<HRESULT>("CheckCounter", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CheckFeatureSupport(D3D11_FEATURE, void*, UINT) override {
    return unexpected<HRESULT>("CheckFeatureSupport", E_NOTIMPL);
  }
  CAPTURE_FAKE_WITHOUT_PRIVATE_DATA
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override { return removed_reason(); }
  HRESULT STDMETHODCALLTYPE SetExceptionMode(UINT) override {
    return unexpected<HRESULT>("SetExceptionMode", E_NOTIMPL);
  }
  UINT STDMETHODCALLTYPE GetExceptionMode() override { return unexpected<UINT>("GetExceptionMode", 0); }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return unexpected<HRESULT>("GetParent", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE CreateSurface(const DXGI_SURFACE_DESC*, UINT, DXGI_USAGE, const DXGI_SHARED_RESOURCE*,
                                          IDXGISurface**) override {
    return unexpected<HRESULT>("CreateSurface", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE QueryResourceResidency(IUnknown* const*, DXGI_RESIDENCY*, UINT) override {
    return unexpected<HRESULT>("QueryResourceResidency", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE RegisterDeviceRemovedEvent(HANDLE event, DWORD* cookie) override;
  void STDMETHODCALLTYPE UnregisterDeviceRemoved(DWORD cookie) override;
  CAPTURE_FAKE_DEVICE4_WITHOUT_THE_REST
  [[nodiscard]] FakeDxgiAdapter* adapter() const { return _adapter.Get(); }
  FakeImmediateContext& context() { return _context; }
  [[nodiscard]] std::vector<D3D11_TEXTURE2D_DESC> texture_requests() const;
  [[nodiscard]] std::optional<INT> gpu_thread_priority() const;
  // The last texture made with a keyed mutex, while something holds it.
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeTexture> shared_texture() const;
  void texture_gone(FakeTexture* texture);

  // The device goes away (a driver update, an adapter switch, a GPU reset): from now on its calls
  // answer DXGI_ERROR_DEVICE_REMOVED, copies do nothing, GetDeviceRemovedReason tells `reason`
  // (DXGI_ERROR_DEVICE_HUNG, _DEVICE_REMOVED, _DEVICE_RESET or _DRIVER_INTERNAL_ERROR) and every
  // registered device-removed event is signalled.
  void remove(HRESULT reason);
  // S_OK while the device serves.
  [[nodiscard]] HRESULT removed_reason() const { return _removed_reason.load(); }
  // Device-removed events registered now.
  [[nodiscard]] std::size_t removed_events() const;

  // SetGPUThreadPriority answers this for a priority in range (positive ones may need a privilege).
  HRESULT gpu_thread_priority_result = S_OK;

 private:
  Microsoft::WRL::ComPtr<FakeDxgiAdapter> _adapter;
  D3D_FEATURE_LEVEL _level;
  UINT _flags;
  FakeImmediateContext _context{*this};
  const bool _offers_device4;
  std::atomic<HRESULT> _removed_reason{S_OK};
  mutable std::mutex _mutex;
  // Duplicates of the registered events, by cookie: the caller may close its own handle first.
  std::map<DWORD, HANDLE> _removed_event_handles;
  DWORD _next_cookie = 1;
  std::vector<D3D11_TEXTURE2D_DESC> _texture_requests;
  // Empty until the first accepted priority.
  std::optional<INT> _gpu_thread_priority;
  // Not owned: a texture holds its device, not the other way round.
  FakeTexture* _shared_texture = nullptr;
};

// The machine's adapters and D3D11CreateDevice as documented: an explicit adapter needs
// D3D_DRIVER_TYPE_UNKNOWN, no adapter needs a driver type; the device gets the first feature level
// of the list the adapter supports (up to 11_1).
class FakeD3D11 {
 public:
  // One create_device call as it was made, with the outcome. Accepted and refused calls are both
  // kept, in order, so a test can follow a caller that retries with other arguments.
  struct DeviceRequest {
    // Adds no reference and is meant for comparison. It may point to an adapter that has since
    // been released, so it should not be dereferenced without another owner.
    IDXGIAdapter* adapter;
    D3D_DRIVER_TYPE driver_type;
    UINT flags;
    // A copy of the caller's list; empty when none was passed, in which case the device gets 11_0.
    std::vector<D3D_FEATURE_LEVEL> levels;
    // The final result, after argument checks, the injected device_result and the choice of level.
    HRESULT result;
  };

  // One adapter, "Stand-in adapter", LUID 0:1a2b.
  FakeD3D11();

  // Each call makes a new factory over the adapters listed at that moment, unless factory_result
  // holds a failure.
  HRESULT create_factory(IDXGIFactory1** factory);
  // On failure none of the output pointers is written, so callers should initialise them. On
  // success any of them may be null.
  HRESULT create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, UINT flags, const D3D_FEATURE_LEVEL* levels,
                        UINT level_count, ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                        ID3D11DeviceContext** context);

  [[nodiscard]] std::vector<DeviceRequest> device_requests() const;
  // Null until a device has been created; a refused request leaves the earlier device in place.
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeD3D11Device> last_device() const;

  std::vector<Microsoft::WRL::ComPtr<FakeDxgiAdapter>> adapters;
  HRESULT factory_result = S_OK;
  // A device creation that the driver refuses (DXGI_ERROR_UNSUPPORTED, say).
  HRESULT device_result = S_OK;
  // What the devices made answer a GPU thread priority in range.
  HRESULT gpu_thread_priority_result = S_OK;
  // Whether the devices made offer ID3D11Device4 (Windows 10 and later do).
  bool offers_device4 = true;

 private:
  // Guards the request log and the last device only.
  mutable std::mutex _mutex;
  std::vector<DeviceRequest> _device_requests;
  // An owning reference, so the device and its logs can still be examined after the helper has let
  // go of it.
  Microsoft::WRL::ComPtr<FakeD3D11Device> _last_device;
};

}  // namespace capture_helper::testing
