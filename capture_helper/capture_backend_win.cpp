#include "capture_helper/capture_backend_win.h"

#include "capture_helper/desktop_switch_hook.h"
#include "capture_helper/win_errors.h"

namespace capture_helper {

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

WinCaptureBackend::WinCaptureBackend()
    : device_manager_(std::make_unique<DeviceManager>()),
      monitor_selector_(std::make_unique<MonitorSelector>()),
      shared_texture_(std::make_unique<SharedTexture>()) {}

WinCaptureBackend::~WinCaptureBackend() { release(); }

bool WinCaptureBackend::create_device(const AdapterLuid& adapter) {
  return device_manager_ && device_manager_->create_device(adapter);
}

bool WinCaptureBackend::create_winrt_device() { return device_manager_ && device_manager_->create_winrt_device(); }

bool WinCaptureBackend::select_monitor(const ConfigData& config) {
  return monitor_selector_ && monitor_selector_->select_monitor(config);
}

bool WinCaptureBackend::query_monitor_info() { return monitor_selector_ && monitor_selector_->query_monitor_info(); }

bool WinCaptureBackend::create_capture_item() {
  return monitor_selector_ && monitor_selector_->create_capture_item(capture_item_);
}

CaptureSize WinCaptureBackend::capture_item_size() {
  wgc::SizeInt32 size{};
  throw_if_failed(capture_item_ ? capture_item_->get_Size(&size) : E_POINTER);
  return {size.Width, size.Height};
}

std::optional<std::uint64_t> WinCaptureBackend::create_shared_texture(CaptureSize size, std::uint32_t pixel_format) {
  if (!device_manager_ || device_manager_->device() == nullptr || !shared_texture_) {
    return std::nullopt;
  }
  if (!shared_texture_->create_texture(*device_manager_->device(), size, pixel_format) ||
      !shared_texture_->get_keyed_mutex() || !shared_texture_->create_shared_handle()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(shared_texture_->shared_handle()));
}

void WinCaptureBackend::make_capture_manager(std::uint32_t pixel_format, CaptureSize size,
                                             platf::dxgi::INamedPipe& frame_queue_pipe) {
  CaptureObjects objects;
  objects.device = device_manager_->winrt_device();
  objects.capture_item = capture_item_;
  objects.shared_texture = shared_texture_.get();
  objects.context = device_manager_->context();
  objects.frame_queue_pipe = &frame_queue_pipe;
  capture_manager_ = std::make_unique<WgcCaptureManager>(std::move(objects), pixel_format, size.height, size.width);
}

bool WinCaptureBackend::create_frame_pool(std::uint32_t buffers) {
  return capture_manager_ && capture_manager_->create_or_recreate_frame_pool(buffers);
}

bool WinCaptureBackend::create_capture_session() {
  return capture_manager_ && capture_manager_->create_capture_session();
}

bool WinCaptureBackend::setup_desktop_switch_hook() { return capture_helper::setup_desktop_switch_hook(); }

void WinCaptureBackend::start_capture() {
  if (capture_manager_) {
    capture_manager_->start_capture();
  }
}

bool WinCaptureBackend::pump_pending_messages(bool& quit) { return capture_helper::pump_pending_messages(quit); }

void WinCaptureBackend::release() {
  capture_manager_.reset();
  shared_texture_.reset();
  capture_item_.Reset();
  device_manager_.reset();
  monitor_selector_.reset();
}

}  // namespace capture_helper
