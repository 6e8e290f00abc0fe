/*
 * Supplies, as one macro, the member overrides that let a class deriving from ID3D11Device4 be
 * instantiated without writing out each method it does not model. FakeD3D11Device expands it in
 * its body and itself defines RegisterDeviceRemovedEvent and UnregisterDeviceRemoved, the two
 * methods ID3D11Device4 adds, which are therefore absent here. A call to an override goes straight
 * to unexpected() with the method's name and touches no state of the device, so it leaves no trace
 * in records such as texture_requests(). Methods returning HRESULT pass E_NOTIMPL along as their
 * answer, while the void ones have only the report to show for the call.
 */
#pragma once

// The methods that ID3D11Device1 to ID3D11Device4 add and the helper has no use for, each an
// unexpected call: the stand-in device offers ID3D11Device4 only for RegisterDeviceRemovedEvent.
// Inside the class of a stand-in device.

#include "capture_helper/testing/com_fake.h"

#include <d3d11_4.h>

// Expand it once, in a public section and with no semicolon after it; the class must derive from
// ID3D11Device4 or the `override` marks do not compile. To model one of these methods, take it out
// here before declaring it in the class, as two definitions clash. No override writes its out
// parameters: after GetImmediateContext1 the caller's pointer holds what it held before. Names are
// qualified from the global namespace, so the macro works in any namespace. Each line but the last
// needs its backslash, and a // comment inside would swallow the lines joined after it.
#define CAPTURE_FAKE_DEVICE4_WITHOUT_THE_REST                                                                          \
  void STDMETHODCALLTYPE GetImmediateContext1(ID3D11DeviceContext1**) override {                                       \
    ::capture_helper::testing::unexpected("GetImmediateContext1");                                                     \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateDeferredContext1(UINT, ID3D11DeviceContext1**) override {                            \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateDeferredContext1", E_NOTIMPL);                        \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateBlendState1(const D3D11_BLEND_DESC1*, ID3D11BlendState1**) override {                \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateBlendState1", E_NOTIMPL);                             \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateRasterizerState1(const D3D11_RASTERIZER_DESC1*, ID3D11RasterizerState1**) override { \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateRasterizerState1", E_NOTIMPL);                        \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateDeviceContextState(UINT, const D3D_FEATURE_LEVEL*, UINT, UINT, REFIID,               \
                                                     D3D_FEATURE_LEVEL*, ID3DDeviceContextState**) override {          \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateDeviceContextState", E_NOTIMPL);                      \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE OpenSharedResource1(HANDLE, REFIID, void**) override {                                     \
    return ::capture_helper::testing::unexpected<HRESULT>("OpenSharedResource1", E_NOTIMPL);                           \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE OpenSharedResourceByName(LPCWSTR, DWORD, REFIID, void**) override {                        \
    return ::capture_helper::testing::unexpected<HRESULT>("OpenSharedResourceByName", E_NOTIMPL);                      \
  }                                                                                                                    \
  void STDMETHODCALLTYPE GetImmediateContext2(ID3D11DeviceContext2**) override {                                       \
    ::capture_helper::testing::unexpected("GetImmediateContext2");                                                     \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateDeferredContext2(UINT, ID3D11DeviceContext2**) override {                            \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateDeferredContext2", E_NOTIMPL);                        \
  }                                                                                                                    \
  void STDMETHODCALLTYPE GetResourceTiling(ID3D11Resource*, UINT*, D3D11_PACKED_MIP_DESC*, D3D11_TILE_SHAPE*, UINT*,   \
                                           UINT, D3D11_SUBRESOURCE_TILING*) override {                                 \
    ::capture_helper::testing::unexpected("GetResourceTiling");                                                        \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CheckMultisampleQualityLevels1(DXGI_FORMAT, UINT, UINT, UINT*) override {                  \
    return ::capture_helper::testing::unexpected<HRESULT>("CheckMultisampleQualityLevels1", E_NOTIMPL);                \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateTexture2D1(const D3D11_TEXTURE2D_DESC1*, const D3D11_SUBRESOURCE_DATA*,              \
                                             ID3D11Texture2D1**) override {                                            \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateTexture2D1", E_NOTIMPL);                              \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateTexture3D1(const D3D11_TEXTURE3D_DESC1*, const D3D11_SUBRESOURCE_DATA*,              \
                                             ID3D11Texture3D1**) override {                                            \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateTexture3D1", E_NOTIMPL);                              \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateRasterizerState2(const D3D11_RASTERIZER_DESC2*, ID3D11RasterizerState2**) override { \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateRasterizerState2", E_NOTIMPL);                        \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateShaderResourceView1(ID3D11Resource*, const D3D11_SHADER_RESOURCE_VIEW_DESC1*,        \
                                                      ID3D11ShaderResourceView1**) override {                          \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateShaderResourceView1", E_NOTIMPL);                     \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateUnorderedAccessView1(ID3D11Resource*, const D3D11_UNORDERED_ACCESS_VIEW_DESC1*,      \
                                                       ID3D11UnorderedAccessView1**) override {                        \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateUnorderedAccessView1", E_NOTIMPL);                    \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateRenderTargetView1(ID3D11Resource*, const D3D11_RENDER_TARGET_VIEW_DESC1*,            \
                                                    ID3D11RenderTargetView1**) override {                              \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateRenderTargetView1", E_NOTIMPL);                       \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateQuery1(const D3D11_QUERY_DESC1*, ID3D11Query1**) override {                          \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateQuery1", E_NOTIMPL);                                  \
  }                                                                                                                    \
  void STDMETHODCALLTYPE GetImmediateContext3(ID3D11DeviceContext3**) override {                                       \
    ::capture_helper::testing::unexpected("GetImmediateContext3");                                                     \
  }                                                                                                                    \
  HRESULT STDMETHODCALLTYPE CreateDeferredContext3(UINT, ID3D11DeviceContext3**) override {                            \
    return ::capture_helper::testing::unexpected<HRESULT>("CreateDeferredContext3", E_NOTIMPL);                        \
  }                                                                                                                    \
  void STDMETHODCALLTYPE WriteToSubresource(ID3D11Resource*, UINT, const D3D11_BOX*, const void*, UINT, UINT)          \
      override {                                                                                                       \
    ::capture_helper::testing::unexpected("WriteToSubresource");                                                       \
  }                                                                                                                    \
  void STDMETHODCALLTYPE ReadFromSubresource(void*, UINT, UINT, ID3D11Resource*, UINT, const D3D11_BOX*) override {    \
    ::capture_helper::testing::unexpected("ReadFromSubresource");                                                      \
  }
