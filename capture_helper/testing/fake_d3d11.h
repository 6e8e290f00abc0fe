#pragma once

// Direct3D 11 and DXGI as the capture helper meets them, for the machines Wine stands for without
// a keyed mutex or an NT shared handle: the adapters, the documented rules of D3D11CreateDevice and
// CreateTexture2D, textures whose keyed mutex and shared handle behave as documented, and an
// immediate context that copies. Every method the helper has no use for is an unexpected call.

#include "capture_helper/testing/com_fake.h"

#include <d3d11.h>
#include <dxgi1_2.h>

#include <optional>
#include <string>
#include <vector>

namespace capture_helper::testing {

class FakeD3D11Device;

// The keyed mutex of a shared texture: created released with key 0; AcquireSync(key) returns once
// the mutex was last released with that key, WAIT_TIMEOUT when that does not happen within the
// wait; ReleaseSync fails with E_FAIL unless the caller holds it. The host's part is scripted.
class FakeKeyedMutex {
 public:
  struct Acquire {
    UINT64 key;
    DWORD wait_ms;
    HRESULT result;
  };

  HRESULT acquire(UINT64 key, DWORD wait_ms);
  HRESULT release(UINT64 key);

  // The next acquire finds the host holding key 0 for `hold_ms`.
  void host_holds_for(DWORD hold_ms);
  // The next acquire finds that the host ended while holding the key: WAIT_ABANDONED, and the
  // caller holds it.
  void host_abandons();
  void fail_next_acquire(HRESULT result);
  void fail_next_release(HRESULT result);

  [[nodiscard]] bool held_by_helper() const;
  // Released with key 0, so the host can take it.
  [[nodiscard]] bool host_can_acquire() const;
  [[nodiscard]] std::vector<Acquire> acquires() const;
  [[nodiscard]] std::vector<UINT64> releases() const;

 private:
  mutable std::mutex _mutex;
  bool _held = false;
  UINT64 _released_key = 0;
  std::optional<DWORD> _host_hold_ms;
  bool _abandon_next = false;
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
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
    return unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL);
  }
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
    HRESULT STDMETHODCALLTYPE AcquireSync(UINT64 key, DWORD wait_ms) override {
      return _texture._keyed_mutex.acquire(key, wait_ms);
    }
    HRESULT STDMETHODCALLTYPE ReleaseSync(UINT64 key) override { return _texture._keyed_mutex.release(key); }
    HRESULT STDMETHODCALLTYPE GetUsage(DXGI_USAGE* usage) override;
    HRESULT STDMETHODCALLTYPE CreateSharedHandle(const SECURITY_ATTRIBUTES* attributes, DWORD access, const WCHAR* name,
                                                 HANDLE* handle) override;
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
      return unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);
    }
    HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
      return unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL);
    }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
      return unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);
    }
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

// The immediate context: CopyResource and nothing else. Its references are the device's, as a
// context lives as long as its device.
class FakeImmediateContext final : public ID3D11DeviceContext {
 public:
  struct Copy {
    ID3D11Resource* destination;
    ID3D11Resource* source;
    // Both textures of this device, of one type, size and format, and not the same resource.
    bool valid;
    // Whether the copy ran while this device held the destination's keyed mutex.
    bool destination_key_held;
  };

  explicit FakeImmediateContext(FakeD3D11Device& device) : _device(device) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  void STDMETHODCALLTYPE GetDevice(ID3D11Device** device) override;
  void STDMETHODCALLTYPE CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
    return unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL);
  }
  void STDMETHODCALLTYPE VSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {
    unexpected("VSSetConstantBuffers");
  }
  void STDMETHODCALLTYPE PSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {
    unexpected("PSSetShaderResources");
  }
  void STDMETHODCALLTYPE PSSetShader(ID3D11PixelShader*, ID3D11ClassInstance* const*, UINT) override {
    unexpected("PSSetShader");
  }
  void STDMETHODCALLTYPE PSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override { unexpected("PSSetSamplers"); }
  void STDMETHODCALLTYPE VSSetShader(ID3D11VertexShader*, ID3D11ClassInstance* const*, UINT) override {
    unexpected("VSSetShader");
  }
  void STDMETHODCALLTYPE DrawIndexed(UINT, UINT, INT) override { unexpected("DrawIndexed"); }
  void STDMETHODCALLTYPE Draw(UINT, UINT) override { unexpected("Draw"); }
  HRESULT STDMETHODCALLTYPE Map(ID3D11Resource*, UINT, D3D11_MAP, UINT, D3D11_MAPPED_SUBRESOURCE*) override {
    return unexpected<HRESULT>("Map", E_NOTIMPL);
  }
  void STDMETHODCALLTYPE Unmap(ID3D11Resource*, UINT) override { unexpected("Unmap"); }
  void STDMETHODCALLTYPE PSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {
    unexpected("PSSetConstantBuffers");
  }
  void STDMETHODCALLTYPE IASetInputLayout(ID3D11InputLayout*) override { unexpected("IASetInputLayout"); }
  void STDMETHODCALLTYPE IASetVertexBuffers(UINT, UINT, ID3D11Buffer* const*, const UINT*, const UINT*) override {
    unexpected("IASetVertexBuffers");
  }
  void STDMETHODCALLTYPE IASetIndexBuffer(ID3D11Buffer*, DXGI_FORMAT, UINT) override { unexpected("IASetIndexBuffer"); }
  void STDMETHODCALLTYPE DrawIndexedInstanced(UINT, UINT, UINT, INT, UINT) override {
    unexpected("DrawIndexedInstanced");
  }
  void STDMETHODCALLTYPE DrawInstanced(UINT, UINT, UINT, UINT) override { unexpected("DrawInstanced"); }
  void STDMETHODCALLTYPE GSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {
    unexpected("GSSetConstantBuffers");
  }
  void STDMETHODCALLTYPE GSSetShader(ID3D11GeometryShader*, ID3D11ClassInstance* const*, UINT) override {
    unexpected("GSSetShader");
  }
  void STDMETHODCALLTYPE IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY) override {
    unexpected("IASetPrimitiveTopology");
  }
  void STDMETHODCALLTYPE VSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {
    unexpected("VSSetShaderResources");
  }
  void STDMETHODCALLTYPE VSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override { unexpected("VSSetSamplers"); }
  void STDMETHODCALLTYPE Begin(ID3D11Asynchronous*) override { unexpected("Begin"); }
  void STDMETHODCALLTYPE End(ID3D11Asynchronous*) override { unexpected("End"); }
  HRESULT STDMETHODCALLTYPE GetData(ID3D11Asynchronous*, void*, UINT, UINT) override {
    return unexpected<HRESULT>("GetData", E_NOTIMPL);
  }
  void STDMETHODCALLTYPE SetPredication(ID3D11Predicate*, WINBOOL) override { unexpected("SetPredication"); }
  void STDMETHODCALLTYPE GSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {
    unexpected("GSSetShaderResources");
  }
  void STDMETHODCALLTYPE GSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override { unexpected("GSSetSamplers"); }
  void STDMETHODCALLTYPE OMSetRenderTargets(UINT, ID3D11RenderTargetView* const*, ID3D11DepthStencilView*) override {
    unexpected("OMSetRenderTargets");
  }
  void STDMETHODCALLTYPE OMSetRenderTargetsAndUnorderedAccessViews(UINT, ID3D11RenderTargetView* const*,
                                                                   ID3D11DepthStencilView*, UINT, UINT,
                                                                   ID3D11UnorderedAccessView* const*,
                                                                   const UINT*) override {
    unexpected("OMSetRenderTargetsAndUnorderedAccessViews");
  }
  void STDMETHODCALLTYPE OMSetBlendState(ID3D11BlendState*, const FLOAT*, UINT) override {
    unexpected("OMSetBlendState");
  }
  void STDMETHODCALLTYPE OMSetDepthStencilState(ID3D11DepthStencilState*, UINT) override {
    unexpected("OMSetDepthStencilState");
  }
  void STDMETHODCALLTYPE SOSetTargets(UINT, ID3D11Buffer* const*, const UINT*) override { unexpected("SOSetTargets"); }
  void STDMETHODCALLTYPE DrawAuto() override { unexpected("DrawAuto"); }
  void STDMETHODCALLTYPE DrawIndexedInstancedIndirect(ID3D11Buffer*, UINT) override {
    unexpected("DrawIndexedInstancedIndirect");
  }
  void STDMETHODCALLTYPE DrawInstancedIndirect(ID3D11Buffer*, UINT) override { unexpected("DrawInstancedIndirect"); }
  void STDMETHODCALLTYPE Dispatch(UINT, UINT, UINT) override { unexpected("Dispatch"); }
  void STDMETHODCALLTYPE DispatchIndirect(ID3D11Buffer*, UINT) override { unexpected("DispatchIndirect"); }
  void STDMETHODCALLTYPE RSSetState(ID3D11RasterizerState*) override { unexpected("RSSetState"); }
  void STDMETHODCALLTYPE RSSetViewports(UINT, const D3D11_VIEWPORT*) override { unexpected("RSSetViewports"); }
  void STDMETHODCALLTYPE RSSetScissorRects(UINT, const D3D11_RECT*) override { unexpected("RSSetScissorRects"); }
  void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource*, UINT, UINT, UINT, UINT, ID3D11Resource*, UINT,
                                               const D3D11_BOX*) override {
    unexpected("CopySubresourceRegion");
  }
  void STDMETHODCALLTYPE UpdateSubresource(ID3D11Resource*, UINT, const D3D11_BOX*, const void*, UINT, UINT) override {
    unexpected("UpdateSubresource");
  }
  void STDMETHODCALLTYPE CopyStructureCount(ID3D11Buffer*, UINT, ID3D11UnorderedAccessView*) override {
    unexpected("CopyStructureCount");
  }
  void STDMETHODCALLTYPE ClearRenderTargetView(ID3D11RenderTargetView*, const FLOAT*) override {
    unexpected("ClearRenderTargetView");
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewUint(ID3D11UnorderedAccessView*, const UINT*) override {
    unexpected("ClearUnorderedAccessViewUint");
  }
  void STDMETHODCALLTYPE ClearUnorderedAccessViewFloat(ID3D11UnorderedAccessView*, const FLOAT*) override {
    unexpected("ClearUnorderedAccessViewFloat");
  }
  void STDMETHODCALLTYPE ClearDepthStencilView(ID3D11DepthStencilView*, UINT, FLOAT, UINT8) override {
    unexpected("ClearDepthStencilView");
  }
  void STDMETHODCALLTYPE GenerateMips(ID3D11ShaderResourceView*) override { unexpected("GenerateMips"); }
  void STDMETHODCALLTYPE SetResourceMinLOD(ID3D11Resource*, FLOAT) override { unexpected("SetResourceMinLOD"); }
  FLOAT STDMETHODCALLTYPE GetResourceMinLOD(ID3D11Resource*) override {
    return unexpected<FLOAT>("GetResourceMinLOD", 0.0f);
  }
  void STDMETHODCALLTYPE ResolveSubresource(ID3D11Resource*, UINT, ID3D11Resource*, UINT, DXGI_FORMAT) override {
    unexpected("ResolveSubresource");
  }
  void STDMETHODCALLTYPE ExecuteCommandList(ID3D11CommandList*, WINBOOL) override { unexpected("ExecuteCommandList"); }
  void STDMETHODCALLTYPE HSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {
    unexpected("HSSetShaderResources");
  }
  void STDMETHODCALLTYPE HSSetShader(ID3D11HullShader*, ID3D11ClassInstance* const*, UINT) override {
    unexpected("HSSetShader");
  }
  void STDMETHODCALLTYPE HSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override { unexpected("HSSetSamplers"); }
  void STDMETHODCALLTYPE HSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {
    unexpected("HSSetConstantBuffers");
  }
  void STDMETHODCALLTYPE DSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {
    unexpected("DSSetShaderResources");
  }
  void STDMETHODCALLTYPE DSSetShader(ID3D11DomainShader*, ID3D11ClassInstance* const*, UINT) override {
    unexpected("DSSetShader");
  }
  void STDMETHODCALLTYPE DSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override { unexpected("DSSetSamplers"); }
  void STDMETHODCALLTYPE DSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {
    unexpected("DSSetConstantBuffers");
  }
  void STDMETHODCALLTYPE CSSetShaderResources(UINT, UINT, ID3D11ShaderResourceView* const*) override {
    unexpected("CSSetShaderResources");
  }
  void STDMETHODCALLTYPE CSSetUnorderedAccessViews(UINT, UINT, ID3D11UnorderedAccessView* const*,
                                                   const UINT*) override {
    unexpected("CSSetUnorderedAccessViews");
  }
  void STDMETHODCALLTYPE CSSetShader(ID3D11ComputeShader*, ID3D11ClassInstance* const*, UINT) override {
    unexpected("CSSetShader");
  }
  void STDMETHODCALLTYPE CSSetSamplers(UINT, UINT, ID3D11SamplerState* const*) override { unexpected("CSSetSamplers"); }
  void STDMETHODCALLTYPE CSSetConstantBuffers(UINT, UINT, ID3D11Buffer* const*) override {
    unexpected("CSSetConstantBuffers");
  }
  void STDMETHODCALLTYPE VSGetConstantBuffers(UINT, UINT, ID3D11Buffer**) override {
    unexpected("VSGetConstantBuffers");
  }
  void STDMETHODCALLTYPE PSGetShaderResources(UINT, UINT, ID3D11ShaderResourceView**) override {
    unexpected("PSGetShaderResources");
  }
  void STDMETHODCALLTYPE PSGetShader(ID3D11PixelShader**, ID3D11ClassInstance**, UINT*) override {
    unexpected("PSGetShader");
  }
  void STDMETHODCALLTYPE PSGetSamplers(UINT, UINT, ID3D11SamplerState**) override { unexpected("PSGetSamplers"); }
  void STDMETHODCALLTYPE VSGetShader(ID3D11VertexShader**, ID3D11ClassInstance**, UINT*) override {
    unexpected("VSGetShader");
  }
  void STDMETHODCALLTYPE PSGetConstantBuffers(UINT, UINT, ID3D11Buffer**) override {
    unexpected("PSGetConstantBuffers");
  }
  void STDMETHODCALLTYPE IAGetInputLayout(ID3D11InputLayout**) override { unexpected("IAGetInputLayout"); }
  void STDMETHODCALLTYPE IAGetVertexBuffers(UINT, UINT, ID3D11Buffer**, UINT*, UINT*) override {
    unexpected("IAGetVertexBuffers");
  }
  void STDMETHODCALLTYPE IAGetIndexBuffer(ID3D11Buffer**, DXGI_FORMAT*, UINT*) override {
    unexpected("IAGetIndexBuffer");
  }
  void STDMETHODCALLTYPE GSGetConstantBuffers(UINT, UINT, ID3D11Buffer**) override {
    unexpected("GSGetConstantBuffers");
  }
  void STDMETHODCALLTYPE GSGetShader(ID3D11GeometryShader**, ID3D11ClassInstance**, UINT*) override {
    unexpected("GSGetShader");
  }
  void STDMETHODCALLTYPE IAGetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY*) override {
    unexpected("IAGetPrimitiveTopology");
  }
  void STDMETHODCALLTYPE VSGetShaderResources(UINT, UINT, ID3D11ShaderResourceView**) override {
    unexpected("VSGetShaderResources");
  }
  void STDMETHODCALLTYPE VSGetSamplers(UINT, UINT, ID3D11SamplerState**) override { unexpected("VSGetSamplers"); }
  void STDMETHODCALLTYPE GetPredication(ID3D11Predicate**, WINBOOL*) override { unexpected("GetPredication"); }
  void STDMETHODCALLTYPE GSGetShaderResources(UINT, UINT, ID3D11ShaderResourceView**) override {
    unexpected("GSGetShaderResources");
  }
  void STDMETHODCALLTYPE GSGetSamplers(UINT, UINT, ID3D11SamplerState**) override { unexpected("GSGetSamplers"); }
  void STDMETHODCALLTYPE OMGetRenderTargets(UINT, ID3D11RenderTargetView**, ID3D11DepthStencilView**) override {
    unexpected("OMGetRenderTargets");
  }
  void STDMETHODCALLTYPE OMGetRenderTargetsAndUnorderedAccessViews(UINT, ID3D11RenderTargetView**,
                                                                   ID3D11DepthStencilView**, UINT, UINT,
                                                                   ID3D11UnorderedAccessView**) override {
    unexpected("OMGetRenderTargetsAndUnorderedAccessViews");
  }
  void STDMETHODCALLTYPE OMGetBlendState(ID3D11BlendState**, FLOAT*, UINT*) override { unexpected("OMGetBlendState"); }
  void STDMETHODCALLTYPE OMGetDepthStencilState(ID3D11DepthStencilState**, UINT*) override {
    unexpected("OMGetDepthStencilState");
  }
  void STDMETHODCALLTYPE SOGetTargets(UINT, ID3D11Buffer**) override { unexpected("SOGetTargets"); }
  void STDMETHODCALLTYPE RSGetState(ID3D11RasterizerState**) override { unexpected("RSGetState"); }
  void STDMETHODCALLTYPE RSGetViewports(UINT*, D3D11_VIEWPORT*) override { unexpected("RSGetViewports"); }
  void STDMETHODCALLTYPE RSGetScissorRects(UINT*, D3D11_RECT*) override { unexpected("RSGetScissorRects"); }
  void STDMETHODCALLTYPE HSGetShaderResources(UINT, UINT, ID3D11ShaderResourceView**) override {
    unexpected("HSGetShaderResources");
  }
  void STDMETHODCALLTYPE HSGetShader(ID3D11HullShader**, ID3D11ClassInstance**, UINT*) override {
    unexpected("HSGetShader");
  }
  void STDMETHODCALLTYPE HSGetSamplers(UINT, UINT, ID3D11SamplerState**) override { unexpected("HSGetSamplers"); }
  void STDMETHODCALLTYPE HSGetConstantBuffers(UINT, UINT, ID3D11Buffer**) override {
    unexpected("HSGetConstantBuffers");
  }
  void STDMETHODCALLTYPE DSGetShaderResources(UINT, UINT, ID3D11ShaderResourceView**) override {
    unexpected("DSGetShaderResources");
  }
  void STDMETHODCALLTYPE DSGetShader(ID3D11DomainShader**, ID3D11ClassInstance**, UINT*) override {
    unexpected("DSGetShader");
  }
  void STDMETHODCALLTYPE DSGetSamplers(UINT, UINT, ID3D11SamplerState**) override { unexpected("DSGetSamplers"); }
  void STDMETHODCALLTYPE DSGetConstantBuffers(UINT, UINT, ID3D11Buffer**) override {
    unexpected("DSGetConstantBuffers");
  }
  void STDMETHODCALLTYPE CSGetShaderResources(UINT, UINT, ID3D11ShaderResourceView**) override {
    unexpected("CSGetShaderResources");
  }
  void STDMETHODCALLTYPE CSGetUnorderedAccessViews(UINT, UINT, ID3D11UnorderedAccessView**) override {
    unexpected("CSGetUnorderedAccessViews");
  }
  void STDMETHODCALLTYPE CSGetShader(ID3D11ComputeShader**, ID3D11ClassInstance**, UINT*) override {
    unexpected("CSGetShader");
  }
  void STDMETHODCALLTYPE CSGetSamplers(UINT, UINT, ID3D11SamplerState**) override { unexpected("CSGetSamplers"); }
  void STDMETHODCALLTYPE CSGetConstantBuffers(UINT, UINT, ID3D11Buffer**) override {
    unexpected("CSGetConstantBuffers");
  }
  void STDMETHODCALLTYPE ClearState() override { unexpected("ClearState"); }
  void STDMETHODCALLTYPE Flush() override { unexpected("Flush"); }
  D3D11_DEVICE_CONTEXT_TYPE STDMETHODCALLTYPE GetType() override {
    return unexpected<D3D11_DEVICE_CONTEXT_TYPE>("GetType", D3D11_DEVICE_CONTEXT_IMMEDIATE);
  }
  UINT STDMETHODCALLTYPE GetContextFlags() override { return unexpected<UINT>("GetContextFlags", 0); }
  HRESULT STDMETHODCALLTYPE FinishCommandList(WINBOOL, ID3D11CommandList**) override {
    return unexpected<HRESULT>("FinishCommandList", E_NOTIMPL);
  }
  [[nodiscard]] std::vector<Copy> copies() const;
  [[nodiscard]] std::size_t copy_count() const;

 private:
  FakeD3D11Device& _device;
  mutable std::mutex _mutex;
  std::vector<Copy> _copies;
};

class FakeDxgiAdapter final : public RefCounted<IDXGIAdapter1> {
 public:
  FakeDxgiAdapter(LUID luid, std::wstring description) : _luid(luid), _description(std::move(description)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE GetDesc(DXGI_ADAPTER_DESC* desc) override;
  HRESULT STDMETHODCALLTYPE GetDesc1(DXGI_ADAPTER_DESC1* desc) override;
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
    return unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE GetParent(REFIID, void**) override { return unexpected<HRESULT>("GetParent", E_NOTIMPL); }
  HRESULT STDMETHODCALLTYPE EnumOutputs(UINT, IDXGIOutput**) override {
    return unexpected<HRESULT>("EnumOutputs", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE CheckInterfaceSupport(REFGUID, LARGE_INTEGER*) override {
    return unexpected<HRESULT>("CheckInterfaceSupport", E_NOTIMPL);
  }
  [[nodiscard]] LUID luid() const { return _luid; }
  // GetDesc1 fails with this when set.
  HRESULT desc_result = S_OK;

 private:
  LUID _luid;
  std::wstring _description;
};

class FakeDxgiFactory final : public RefCounted<IDXGIFactory1> {
 public:
  explicit FakeDxgiFactory(std::vector<Microsoft::WRL::ComPtr<FakeDxgiAdapter>> adapters)
      : _adapters(std::move(adapters)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
  HRESULT STDMETHODCALLTYPE EnumAdapters(UINT index, IDXGIAdapter** adapter) override;
  HRESULT STDMETHODCALLTYPE EnumAdapters1(UINT index, IDXGIAdapter1** adapter) override;
  WINBOOL STDMETHODCALLTYPE IsCurrent() override { return TRUE; }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
    return unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);
  }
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
  std::vector<Microsoft::WRL::ComPtr<FakeDxgiAdapter>> _adapters;
};

// A device on one adapter. CreateTexture2D holds the documented rules on sizes, usage and the
// sharing flags; IDXGIDevice takes the GPU thread priority in its documented range.
class FakeD3D11Device final : public RefCounted<ID3D11Device, IDXGIDevice> {
 public:
  FakeD3D11Device(Microsoft::WRL::ComPtr<FakeDxgiAdapter> adapter, D3D_FEATURE_LEVEL level, UINT flags)
      : _adapter(std::move(adapter)), _level(level), _flags(flags) {}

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
  HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT*, void*) override {
    return unexpected<HRESULT>("GetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void*) override {
    return unexpected<HRESULT>("SetPrivateData", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown*) override {
    return unexpected<HRESULT>("SetPrivateDataInterface", E_NOTIMPL);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceRemovedReason() override {
    return unexpected<HRESULT>("GetDeviceRemovedReason", E_NOTIMPL);
  }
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
  [[nodiscard]] FakeDxgiAdapter* adapter() const { return _adapter.Get(); }
  FakeImmediateContext& context() { return _context; }
  [[nodiscard]] std::vector<D3D11_TEXTURE2D_DESC> texture_requests() const;
  [[nodiscard]] std::optional<INT> gpu_thread_priority() const;
  // The last texture made with a keyed mutex, while something holds it.
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeTexture> shared_texture() const;
  void texture_gone(FakeTexture* texture);

  // SetGPUThreadPriority answers this for a priority in range (positive ones may need a privilege).
  HRESULT gpu_thread_priority_result = S_OK;

 private:
  Microsoft::WRL::ComPtr<FakeDxgiAdapter> _adapter;
  D3D_FEATURE_LEVEL _level;
  UINT _flags;
  FakeImmediateContext _context{*this};
  mutable std::mutex _mutex;
  std::vector<D3D11_TEXTURE2D_DESC> _texture_requests;
  std::optional<INT> _gpu_thread_priority;
  // Not owned: a texture holds its device, not the other way round.
  FakeTexture* _shared_texture = nullptr;
};

// The machine's adapters and D3D11CreateDevice as documented: an explicit adapter needs
// D3D_DRIVER_TYPE_UNKNOWN, no adapter needs a driver type; the device gets the first feature level
// of the list the adapter supports (up to 11_1).
class FakeD3D11 {
 public:
  struct DeviceRequest {
    IDXGIAdapter* adapter;
    D3D_DRIVER_TYPE driver_type;
    UINT flags;
    std::vector<D3D_FEATURE_LEVEL> levels;
    HRESULT result;
  };

  // One adapter, "Stand-in adapter", LUID 0:1a2b.
  FakeD3D11();

  HRESULT create_factory(IDXGIFactory1** factory);
  HRESULT create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, UINT flags, const D3D_FEATURE_LEVEL* levels,
                        UINT level_count, ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                        ID3D11DeviceContext** context);

  [[nodiscard]] std::vector<DeviceRequest> device_requests() const;
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeD3D11Device> last_device() const;

  std::vector<Microsoft::WRL::ComPtr<FakeDxgiAdapter>> adapters;
  HRESULT factory_result = S_OK;
  // A device creation that the driver refuses (DXGI_ERROR_UNSUPPORTED, say).
  HRESULT device_result = S_OK;
  // What the devices made answer a GPU thread priority in range.
  HRESULT gpu_thread_priority_result = S_OK;

 private:
  mutable std::mutex _mutex;
  std::vector<DeviceRequest> _device_requests;
  Microsoft::WRL::ComPtr<FakeD3D11Device> _last_device;
};

}  // namespace capture_helper::testing
