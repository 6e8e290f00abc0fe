#include "capture_helper/capture_backend_win.h"

#include "capture_helper/desktop_switch_hook.h"
#include "capture_helper/win_errors.h"

namespace capture_helper {

// WM_QUIT is tested after dispatch and ends the loop at once, leaving later messages in the queue.
// `quit` is not written when the queue simply runs empty, so the caller must initialise it.
bool pump_pending_messages(bool& quit) {
  MSG message{};
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
    if (message.message == WM_QUIT) {
      quit = true;
      return false;
    }
  }
  return true;
}

WinCaptureBackend::WinCaptureBackend(CapturePlatform& platform, HelperClock& clock)
    : _platform(platform),
      _clock(clock),
      _device_manager(std::make_unique<DeviceManager>(platform)),
      _monitor_selector(std::make_unique<MonitorSelector>(clock, platform)),
      _shared_texture(std::make_unique<SharedTexture>()) {}

WinCaptureBackend::~WinCaptureBackend() { release(); }

bool WinCaptureBackend::create_device(const AdapterLuid& adapter) {
  return _device_manager && _device_manager->create_device(adapter);
}

bool WinCaptureBackend::create_winrt_device() { return _device_manager && _device_manager->create_winrt_device(); }

bool WinCaptureBackend::select_monitor(const ConfigData& config) {
  return _monitor_selector && _monitor_selector->select_monitor(config);
}

bool WinCaptureBackend::query_monitor_info() { return _monitor_selector && _monitor_selector->query_monitor_info(); }

bool WinCaptureBackend::create_capture_item() {
  return _monitor_selector && _monitor_selector->create_capture_item(_capture_item);
}

// A missing item becomes E_POINTER, so it goes through the same check as a failing get_Size
// instead of yielding a 0 by 0 size.
CaptureSize WinCaptureBackend::capture_item_size() {
  wgc::SizeInt32 size{};
  throw_if_failed(_capture_item ? _capture_item->get_Size(&size) : E_POINTER);
  return {size.Width, size.Height};
}

std::optional<std::uint64_t> WinCaptureBackend::create_shared_texture(CaptureSize size, std::uint32_t pixel_format) {
  if (!_device_manager || _device_manager->device() == nullptr || !_shared_texture) {
    return std::nullopt;
  }
  // The chain stops at the first failure, and the texture must exist before its mutex and handle
  // can be taken.
  if (!_shared_texture->create_texture(*_device_manager->device(), size, pixel_format) ||
      !_shared_texture->get_keyed_mutex() || !_shared_texture->create_shared_handle()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(_shared_texture->shared_handle()));
}

// The device manager is used without a check here, so this must not be called after release. The
// manager receives plain pointers to the shared texture and the pipe; both have to outlive it.
void WinCaptureBackend::make_capture_manager(std::uint32_t pixel_format, CaptureSize size,
                                             platf::dxgi::INamedPipe& frame_queue_pipe) {
  CaptureObjects objects;
  objects.device = _device_manager->winrt_device();
  objects.capture_item = _capture_item;
  objects.shared_texture = _shared_texture.get();
  objects.context = _device_manager->context();
  objects.frame_queue_pipe = &frame_queue_pipe;
  // Height is passed before width, the reverse of the order in CaptureSize; both are integers, so
  // a swap would compile.
  _capture_manager =
      std::make_unique<WgcCaptureManager>(std::move(objects), pixel_format, size.height, size.width, _clock, _platform);
}

bool WinCaptureBackend::create_frame_pool(std::uint32_t buffers) {
  return _capture_manager && _capture_manager->create_or_recreate_frame_pool(buffers);
}

bool WinCaptureBackend::create_capture_session() {
  return _capture_manager && _capture_manager->create_capture_session();
}

// The qualified name reaches the free function; unqualified, the member would call itself without
// end.
bool WinCaptureBackend::setup_desktop_switch_hook() { return capture_helper::setup_desktop_switch_hook(); }

void WinCaptureBackend::start_capture() {
  if (_capture_manager) {
    _capture_manager->start_capture();
  }
}

CaptureEnd WinCaptureBackend::poll_capture_end() {
  return _capture_manager ? _capture_manager->poll_capture_end() : CaptureEnd::none;
}

bool WinCaptureBackend::pump_pending_messages(bool& quit) { return capture_helper::pump_pending_messages(quit); }

// The capture manager goes first because it points into the shared texture. A second call finds
// everything empty and does nothing, which lets the destructor call it again. The device manager
// and monitor selector are made only in the constructor, so a released backend cannot be set up
// again.
void WinCaptureBackend::release() {
  _capture_manager.reset();
  _shared_texture.reset();
  _capture_item.Reset();
  _device_manager.reset();
  _monitor_selector.reset();
}

}  // namespace capture_helper
