/*
 * Wraps the DXGI factory, adapter and output objects, each level creating the wrapper of the next
 * during enumeration. Every wrapper owns a COM reference through its ComPtr, so it releases the
 * object when destroyed and does not need its parent wrapper to stay alive. HRESULTs pass through
 * unchanged, and an out pointer is replaced only on success.
 */
#include "display_settings/windows/platform_dxgi.h"

#include <wrl/client.h>

namespace velkor::platform {

namespace {

using Microsoft::WRL::ComPtr;

class RealDxgiOutput final : public DxgiOutput {
 public:
  explicit RealDxgiOutput(ComPtr<IDXGIOutput> output) : output_(std::move(output)) {}

  HRESULT getDesc(DXGI_OUTPUT_DESC& desc) override { return output_->GetDesc(&desc); }

  HRESULT getDisplayModeList(DXGI_FORMAT format, UINT flags, UINT& count, DXGI_MODE_DESC* modes) override {
    // With a null `modes` the count is output only; otherwise it goes in as the capacity of the
    // array and comes back as the number written.
    return output_->GetDisplayModeList(format, flags, &count, modes);
  }

 private:
  ComPtr<IDXGIOutput> output_;
};

class RealDxgiAdapter final : public DxgiAdapter {
 public:
  explicit RealDxgiAdapter(ComPtr<IDXGIAdapter1> adapter) : adapter_(std::move(adapter)) {}

  HRESULT getDesc1(DXGI_ADAPTER_DESC1& desc) override { return adapter_->GetDesc1(&desc); }

  HRESULT enumOutputs(UINT index, std::unique_ptr<DxgiOutput>& output) override {
    ComPtr<IDXGIOutput> raw;
    // Callers count up from 0 until DXGI_ERROR_NOT_FOUND. That failure leaves `output` as it was,
    // so a loop must test the result, not the pointer.
    const HRESULT hr = adapter_->EnumOutputs(index, raw.GetAddressOf());
    if (SUCCEEDED(hr)) {
      output = std::make_unique<RealDxgiOutput>(std::move(raw));
    }
    return hr;
  }

 private:
  ComPtr<IDXGIAdapter1> adapter_;
};

class RealDxgiFactory final : public DxgiFactory {
 public:
  explicit RealDxgiFactory(ComPtr<IDXGIFactory1> factory) : factory_(std::move(factory)) {}

  HRESULT enumAdapters1(UINT index, std::unique_ptr<DxgiAdapter>& adapter) override {
    ComPtr<IDXGIAdapter1> raw;
    const HRESULT hr = factory_->EnumAdapters1(index, raw.GetAddressOf());
    if (SUCCEEDED(hr)) {
      adapter = std::make_unique<RealDxgiAdapter>(std::move(raw));
    }
    return hr;
  }

 private:
  ComPtr<IDXGIFactory1> factory_;
};

}  // namespace

HRESULT createRealDxgiFactory1(std::unique_ptr<DxgiFactory>& factory) {
  ComPtr<IDXGIFactory1> raw;
  // The cast to void** hides the type, so the interface id must match the type of `raw`.
  const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(raw.GetAddressOf()));
  if (SUCCEEDED(hr)) {
    factory = std::make_unique<RealDxgiFactory>(std::move(raw));
  }
  return hr;
}

}  // namespace velkor::platform
