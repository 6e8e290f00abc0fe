#pragma once

// The capture platform of a machine without Windows.Graphics.Capture: Direct3D 11 and the capture
// system both stood in for, behind the seam the helper starts from.

#include "capture_helper/capture_platform.h"
#include "capture_helper/testing/fake_capture_system.h"
#include "capture_helper/testing/fake_d3d11.h"

namespace capture_helper::testing {

class FakeCapturePlatform final : public CapturePlatform {
 public:
  HRESULT create_dxgi_factory(IDXGIFactory1** factory) override { return d3d11.create_factory(factory); }
  HRESULT create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, UINT flags, const D3D_FEATURE_LEVEL* levels,
                        UINT level_count, ID3D11Device** device, D3D_FEATURE_LEVEL* level,
                        ID3D11DeviceContext** context) override {
    return d3d11.create_device(adapter, driver_type, flags, levels, level_count, device, level, context);
  }
  HRESULT create_winrt_device(IDXGIDevice* device, IInspectable** winrt_device) override {
    return capture.create_winrt_device(device, winrt_device);
  }
  HRESULT activation_factory(const wchar_t* class_name, REFIID iid, void** factory) override {
    return capture.activation_factory(class_name, iid, factory);
  }
  using CapturePlatform::activation_factory;

  FakeD3D11 d3d11;
  FakeCaptureSystem capture;
};

}  // namespace capture_helper::testing
