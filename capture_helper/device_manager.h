#pragma once

// The Direct3D 11 device on the adapter the host named, and the same device as the Windows Runtime
// IDirect3DDevice that the capture system takes.

#include "capture_helper/capture_platform.h"
#include "capture_helper/config_data.h"
#include "capture_helper/wgc_abi.h"

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

namespace capture_helper {

class DeviceManager {
 public:
  explicit DeviceManager(CapturePlatform& platform = windows_capture_platform()) : _platform(platform) {}
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // An adapter that is not present falls back to the default one.
  bool create_device(const AdapterLuid& adapter_luid);
  bool create_winrt_device();

  [[nodiscard]] ID3D11Device* device() const { return _device.Get(); }
  [[nodiscard]] ID3D11DeviceContext* context() const { return _context.Get(); }
  [[nodiscard]] wgc::IDirect3DDevice* winrt_device() const { return _winrt_device.Get(); }

 private:
  CapturePlatform& _platform;
  // Released in reverse: the WinRT device first, the device last.
  Microsoft::WRL::ComPtr<ID3D11Device> _device;
  Microsoft::WRL::ComPtr<ID3D11DeviceContext> _context;
  D3D_FEATURE_LEVEL _feature_level = D3D_FEATURE_LEVEL_9_1;
  Microsoft::WRL::ComPtr<IDXGIDevice> _dxgi_device;
  Microsoft::WRL::ComPtr<IInspectable> _interop_device;
  Microsoft::WRL::ComPtr<wgc::IDirect3DDevice> _winrt_device;
};

}  // namespace capture_helper
