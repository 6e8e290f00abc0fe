#pragma once

// The capture side of a run over stand-ins, built by the helper's own parts: a device on the
// stand-in adapter (DeviceManager), the shared texture with its keyed mutex and NT handle
// (SharedTexture), and the capture objects a WgcCaptureManager takes.

#include "capture_helper/device_manager.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/testing/fake_capture_platform.h"
#include "capture_helper/wgc_capture_manager.h"

#include <memory>

namespace capture_helper::testing {

class CaptureRig {
 public:
  // `device4` false: a device without ID3D11Device4, so without a device-removed event.
  explicit CaptureRig(std::uint32_t pixel_format = kFormatB8G8R8A8Unorm, CaptureSize size = {1920, 1080},
                      bool device4 = true);
  CaptureRig(const CaptureRig&) = delete;
  CaptureRig& operator=(const CaptureRig&) = delete;

  // False when a part could not be made; the log says which.
  [[nodiscard]] bool ready() const { return _ready; }

  // Fresh capture objects over the rig's parts; `with_item` false leaves the capture item out.
  CaptureObjects capture_objects(platf::dxgi::INamedPipe& frame_queue_pipe, bool with_item = true);
  std::unique_ptr<WgcCaptureManager> make_manager(platf::dxgi::INamedPipe& frame_queue_pipe, HelperClock& clock,
                                                  bool with_item = true);
  [[nodiscard]] std::uint32_t pixel_format() const { return _pixel_format; }
  [[nodiscard]] CaptureSize size() const { return _size; }

  FakeD3D11Device& device() const;
  FakeTexture& texture() const;
  // The pool the last manager made, null before.
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeFramePool> pool() const { return platform.capture.pool(); }
  // The capture item of the last capture objects, null before.
  [[nodiscard]] Microsoft::WRL::ComPtr<FakeCaptureItem> item() const { return _item; }

  FakeCapturePlatform platform;
  DeviceManager devices{platform};
  SharedTexture shared_texture;

 private:
  std::uint32_t _pixel_format;
  CaptureSize _size;
  Microsoft::WRL::ComPtr<FakeCaptureItem> _item;
  bool _ready = false;
};

}  // namespace capture_helper::testing
