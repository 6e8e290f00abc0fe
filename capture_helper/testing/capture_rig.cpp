#include "capture_helper/testing/capture_rig.h"

namespace capture_helper::testing {

CaptureRig::CaptureRig(std::uint32_t pixel_format, CaptureSize size, bool device4)
    : _pixel_format(pixel_format), _size(size) {
  platform.d3d11.offers_device4 = device4;
  _ready = devices.create_device({}) && devices.create_winrt_device() &&
           shared_texture.create_texture(*devices.device(), size, pixel_format) && shared_texture.get_keyed_mutex() &&
           shared_texture.create_shared_handle();
}

CaptureObjects CaptureRig::capture_objects(platf::dxgi::INamedPipe& frame_queue_pipe, bool with_item) {
  CaptureObjects objects;
  objects.device = devices.winrt_device();
  _item = with_item ? make_fake<FakeCaptureItem>(wgc::SizeInt32{_size.width, _size.height}) : nullptr;
  objects.capture_item = _item;
  objects.shared_texture = &shared_texture;
  objects.context = devices.context();
  objects.frame_queue_pipe = &frame_queue_pipe;
  return objects;
}

std::unique_ptr<WgcCaptureManager> CaptureRig::make_manager(platf::dxgi::INamedPipe& frame_queue_pipe,
                                                            HelperClock& clock, bool with_item) {
  // Height comes before width here, the reverse of CaptureSize; swapping the two would still
  // compile.
  return std::make_unique<WgcCaptureManager>(capture_objects(frame_queue_pipe, with_item), _pixel_format, _size.height,
                                             _size.width, clock, platform);
}

// The cast result is dereferenced unchecked, so call this only once the device exists, as it does
// when ready() is true.
FakeD3D11Device& CaptureRig::device() const { return *dynamic_cast<FakeD3D11Device*>(devices.device()); }

FakeTexture& CaptureRig::texture() const { return *dynamic_cast<FakeTexture*>(shared_texture.texture()); }

}  // namespace capture_helper::testing
