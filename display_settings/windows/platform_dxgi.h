#pragma once

// The slice of DXGI that the supported-modes walk uses, as three small interfaces, so that a
// test can stand in a machine's adapters and outputs without implementing whole COM classes.

#include <windows.h>
#include <dxgi.h>

#include <memory>

namespace velkor::platform {

class DxgiOutput {
 public:
  virtual ~DxgiOutput() = default;
  virtual HRESULT getDesc(DXGI_OUTPUT_DESC& desc) = 0;
  // IDXGIOutput::GetDisplayModeList: a null `modes` asks for the count only.
  virtual HRESULT getDisplayModeList(DXGI_FORMAT format, UINT flags, UINT& count, DXGI_MODE_DESC* modes) = 0;
};

class DxgiAdapter {
 public:
  virtual ~DxgiAdapter() = default;
  virtual HRESULT getDesc1(DXGI_ADAPTER_DESC1& desc) = 0;
  virtual HRESULT enumOutputs(UINT index, std::unique_ptr<DxgiOutput>& output) = 0;
};

class DxgiFactory {
 public:
  virtual ~DxgiFactory() = default;
  virtual HRESULT enumAdapters1(UINT index, std::unique_ptr<DxgiAdapter>& adapter) = 0;
};

// CreateDXGIFactory1 wrapped in the interfaces above.
HRESULT createRealDxgiFactory1(std::unique_ptr<DxgiFactory>& factory);

}  // namespace velkor::platform
