#pragma once

// The one texture every captured frame is copied into, its keyed mutex (key 0, shared with the
// host) and the NT handle through which the host opens it. The handle value travels to the host as
// it is in this process; this object closes it at shutdown.

#include "capture_helper/helper_run.h"

#include "win32/owners.h"

#include <d3d11.h>
#include <dxgi.h>
#include <wrl/client.h>

namespace capture_helper {

class SharedTexture {
 public:
  SharedTexture() = default;
  SharedTexture(const SharedTexture&) = delete;
  SharedTexture& operator=(const SharedTexture&) = delete;

  // Shader resource and render target, default usage, keyed mutex and NT handle sharing.
  bool create_texture(ID3D11Device& device, CaptureSize size, std::uint32_t pixel_format);
  bool get_keyed_mutex();
  // Closes a handle made before.
  bool create_shared_handle();

  [[nodiscard]] ID3D11Texture2D* texture() const { return _texture.Get(); }
  [[nodiscard]] IDXGIKeyedMutex* keyed_mutex() const { return _keyed_mutex.Get(); }
  [[nodiscard]] HANDLE shared_handle() const { return _shared_handle.get(); }

 private:
  // Released in reverse: the handle is closed first, the texture released last.
  Microsoft::WRL::ComPtr<ID3D11Texture2D> _texture;
  Microsoft::WRL::ComPtr<IDXGIKeyedMutex> _keyed_mutex;
  win32::UniqueHandle _shared_handle;
};

}  // namespace capture_helper
