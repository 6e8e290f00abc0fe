#include "capture_helper/device_manager.h"

#include "capture_helper/capture_messages.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"

#include <boost/format.hpp>

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;

// Walks the adapters by index until DXGI reports the end of the list. Null covers both a failed
// factory and no match, and the caller treats the two alike.
ComPtr<IDXGIAdapter1> find_adapter(CapturePlatform& platform, const AdapterLuid& luid) {
  ComPtr<IDXGIFactory1> factory;
  if (FAILED(platform.create_dxgi_factory(&factory)) || !factory) {
    BOOST_LOG(logging::error_logger) << "Failed to create DXGI factory for adapter lookup";
    return nullptr;
  }
  for (UINT index = 0;; ++index) {
    ComPtr<IDXGIAdapter1> adapter;
    const HRESULT hr = factory->EnumAdapters1(index, &adapter);
    if (hr == DXGI_ERROR_NOT_FOUND) {
      break;
    }
    DXGI_ADAPTER_DESC1 desc{};
    // An adapter that can't be described is skipped, so it doesn't hide a match at a later index.
    if (FAILED(hr) || FAILED(adapter->GetDesc1(&desc))) {
      continue;
    }
    // A LUID is one 64-bit value in two halves, so both must agree.
    if (desc.AdapterLuid.LowPart == luid.low_part && desc.AdapterLuid.HighPart == luid.high_part) {
      BOOST_LOG(logging::info_logger) << "Found matching adapter: " << platf::dxgi::to_utf8(desc.Description);
      return adapter;
    }
  }
  BOOST_LOG(logging::warning_logger) << (boost::format(
                                             "Could not find adapter with LUID %x:%x, using default adapter") %
                                         static_cast<std::uint32_t>(luid.high_part) % luid.low_part)
                                            .str();
  return nullptr;
}

}  // namespace

bool DeviceManager::create_device(const AdapterLuid& adapter_luid) {
  ComPtr<IDXGIAdapter1> adapter;
  if (!adapter_luid.is_default()) {
    adapter = find_adapter(_platform, adapter_luid);
  } else {
    BOOST_LOG(logging::info_logger) << "Using default adapter (no LUID specified)";
  }

  _context.Reset();
  _device.Reset();
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                      D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                      D3D_FEATURE_LEVEL_9_1};
  // An explicit adapter takes no driver type of its own; without one the hardware driver is asked.
  const HRESULT hr =
      _platform.create_device(adapter.Get(), adapter ? D3D_DRIVER_TYPE_UNKNOWN : D3D_DRIVER_TYPE_HARDWARE, 0, levels,
                              static_cast<UINT>(std::size(levels)), &_device, &_feature_level, &_context);
  if (FAILED(hr)) {
    BOOST_LOG(logging::error_logger) << "Failed to create D3D11 device: " << hresult_hex(static_cast<std::int32_t>(hr));
    return false;
  }

  if (SUCCEEDED(_device.As(&_dxgi_device)) && _dxgi_device) {
    const HRESULT priority = _dxgi_device->SetGPUThreadPriority(7);
    if (FAILED(priority)) {
      BOOST_LOG(logging::warning_logger) << "Failed to set GPU thread priority to 7: "
                                         << hresult_hex(static_cast<std::int32_t>(priority))
                                         << " (may require administrator privileges for optimal performance)";
    } else {
      BOOST_LOG(logging::info_logger) << "GPU thread priority set to 7 for optimal capture performance";
    }
  } else {
    BOOST_LOG(logging::warning_logger) << "Failed to query DXGI device for GPU thread priority setting";
  }
  return true;
}

bool DeviceManager::create_winrt_device() {
  if (!_device) {
    return false;
  }
  if (FAILED(_device.As(&_dxgi_device)) || !_dxgi_device) {
    BOOST_LOG(logging::error_logger) << "Failed to get DXGI device";
    return false;
  }
  _interop_device.Reset();
  const HRESULT hr = _platform.create_winrt_device(_dxgi_device.Get(), &_interop_device);
  if (FAILED(hr) || !_interop_device) {
    BOOST_LOG(logging::error_logger) << "Failed to create interop device: "
                                     << hresult_hex(static_cast<std::int32_t>(hr));
    return false;
  }
  if (FAILED(_interop_device.As(&_winrt_device)) || !_winrt_device) {
    BOOST_LOG(logging::error_logger) << "Failed to query IDirect3DDevice from interop device";
    return false;
  }
  return true;
}

}  // namespace capture_helper
