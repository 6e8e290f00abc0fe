#include "capture_helper/device_loss_watch.h"

#include "capture_helper/capture_messages.h"
#include "logging/logging.h"

namespace capture_helper {

DeviceLossWatch::DeviceLossWatch(Microsoft::WRL::ComPtr<ID3D11Device> device) : _device(std::move(device)) {
  if (!_device || FAILED(_device.As(&_device4)) || !_device4) {
    return;
  }
  _event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD cookie = 0;
  const HRESULT hr = _event ? _device4->RegisterDeviceRemovedEvent(_event.get(), &cookie) : E_OUTOFMEMORY;
  if (FAILED(hr)) {
    BOOST_LOG(logging::warning_logger) << "RegisterDeviceRemovedEvent failed: "
                                       << hresult_hex(static_cast<std::int32_t>(hr))
                                       << "; a removed device is noticed through GetDeviceRemovedReason alone";
    return;
  }
  _cookie = cookie;
}

DeviceLossWatch::~DeviceLossWatch() {
  if (_cookie) {
    _device4->UnregisterDeviceRemoved(*_cookie);
  }
}

std::optional<DeviceLoss> DeviceLossWatch::removed() const {
  if (!_device) {
    return std::nullopt;
  }
  const bool signalled = _cookie && WaitForSingleObject(_event.get(), 0) == WAIT_OBJECT_0;
  const HRESULT reason = _device->GetDeviceRemovedReason();
  if (signalled) {
    return DeviceLoss{"the device-removed event was signalled", reason};
  }
  if (FAILED(reason)) {
    return DeviceLoss{"GetDeviceRemovedReason on the main loop", reason};
  }
  return std::nullopt;
}

}  // namespace capture_helper
