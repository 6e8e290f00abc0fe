#pragma once

// Notices a removed Direct3D device on the main loop's pass, whether or not frames come:
// Windows.Graphics.Capture raises FrameArrived only for new content, so on a still screen no frame
// call would ever fail. The device-removed event of ID3D11Device4 (Windows 10) is signalled at the
// removal itself, without a call failing first; GetDeviceRemovedReason is asked on every pass as
// well, for a device without that interface or an event that could not be registered.

#include "win32/owners.h"

#include <d3d11_4.h>
#include <wrl/client.h>

#include <optional>
#include <string>

namespace capture_helper {

struct DeviceLoss {
  std::string how;
  HRESULT reason;  // GetDeviceRemovedReason
};

class DeviceLossWatch {
 public:
  // Registers the device-removed event where the device offers it; a null device watches nothing.
  explicit DeviceLossWatch(Microsoft::WRL::ComPtr<ID3D11Device> device);
  ~DeviceLossWatch();
  DeviceLossWatch(const DeviceLossWatch&) = delete;
  DeviceLossWatch& operator=(const DeviceLossWatch&) = delete;

  // None while the device serves.
  [[nodiscard]] std::optional<DeviceLoss> removed() const;
  [[nodiscard]] bool event_registered() const { return _cookie.has_value(); }

 private:
  Microsoft::WRL::ComPtr<ID3D11Device> _device;
  Microsoft::WRL::ComPtr<ID3D11Device4> _device4;
  // Unregistered before it is closed, and both before the device goes.
  win32::UniqueEvent _event;
  std::optional<DWORD> _cookie;
};

}  // namespace capture_helper
