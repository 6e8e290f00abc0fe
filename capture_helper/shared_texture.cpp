#include "capture_helper/shared_texture.h"

#include "capture_helper/capture_messages.h"
#include "logging/logging.h"

#include <dxgi1_2.h>

namespace capture_helper {

bool SharedTexture::create_texture(ID3D11Device& device, CaptureSize size, std::uint32_t pixel_format) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(size.width);
  desc.Height = static_cast<UINT>(size.height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = static_cast<DXGI_FORMAT>(pixel_format);
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
  desc.CPUAccessFlags = 0;
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
  _texture.Reset();
  const HRESULT hr = device.CreateTexture2D(&desc, nullptr, &_texture);
  if (FAILED(hr)) {
    BOOST_LOG(logging::error_logger) << "Failed to create NT shared texture: "
                                     << hresult_hex(static_cast<std::int32_t>(hr));
    return false;
  }
  return true;
}

bool SharedTexture::get_keyed_mutex() {
  if (!_texture) {
    return false;
  }
  if (FAILED(_texture.As(&_keyed_mutex)) || !_keyed_mutex) {
    BOOST_LOG(logging::error_logger) << "Failed to get keyed mutex";
    return false;
  }
  return true;
}

bool SharedTexture::create_shared_handle() {
  if (!_texture) {
    BOOST_LOG(logging::error_logger) << "Cannot create shared handle - no shared texture available";
    return false;
  }
  Microsoft::WRL::ComPtr<IDXGIResource1> resource;
  if (FAILED(_texture.As(&resource)) || !resource) {
    BOOST_LOG(logging::error_logger) << "Failed to query DXGI resource1 interface";
    return false;
  }
  _shared_handle.reset();
  HANDLE handle = nullptr;
  const HRESULT hr =
      resource->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE, nullptr, &handle);
  if (FAILED(hr)) {
    BOOST_LOG(logging::error_logger) << "Failed to create shared handle: "
                                     << hresult_hex(static_cast<std::int32_t>(hr));
    return false;
  }
  _shared_handle.reset(handle);
  return true;
}

}  // namespace capture_helper
