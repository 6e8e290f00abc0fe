#pragma once

// The Windows entry points the capture side starts from: the DXGI factory, Direct3D 11 device
// creation, the Windows Runtime wrapping of that device and the activation factories of
// Windows.Graphics.Capture. Everything else is reached through the objects these return, so
// stand-ins behind this one seam run the real capture path where the platform lacks it.

#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>
#include <wrl/client.h>

namespace capture_helper {

class CapturePlatform {
 public:
  virtual ~CapturePlatform() = default;

  // CreateDXGIFactory1.
  virtual HRESULT create_dxgi_factory(IDXGIFactory1** factory) = 0;
  // D3D11CreateDevice without a software module, at D3D11_SDK_VERSION.
  virtual HRESULT create_device(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, UINT flags,
                                const D3D_FEATURE_LEVEL* levels, UINT level_count, ID3D11Device** device,
                                D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) = 0;
  // CreateDirect3D11DeviceFromDXGIDevice.
  virtual HRESULT create_winrt_device(IDXGIDevice* device, IInspectable** winrt_device) = 0;
  // RoGetActivationFactory of a runtime class.
  virtual HRESULT activation_factory(const wchar_t* class_name, REFIID iid, void** factory) = 0;

  template <typename Interface>
  HRESULT activation_factory(const wchar_t* class_name, Microsoft::WRL::ComPtr<Interface>& factory) {
    factory.Reset();
    return activation_factory(class_name, __uuidof(Interface), reinterpret_cast<void**>(factory.GetAddressOf()));
  }

 protected:
  CapturePlatform() = default;
  CapturePlatform(const CapturePlatform&) = default;
  CapturePlatform& operator=(const CapturePlatform&) = default;
};

// The real entry points.
CapturePlatform& windows_capture_platform();

}  // namespace capture_helper
