#include "capture_helper/frame_relay.h"

#include "capture_helper/capture_messages.h"
#include "capture_helper/win_errors.h"
#include "logging/logging.h"

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;

constexpr DWORD kKeyedMutexWaitMs = 200;
constexpr UINT64 kSharedKey = 0;
constexpr int kFrameSendTimeoutMs = 250;
constexpr std::chrono::milliseconds kShutdownWarningInterval{2000};

// These counters are shared by all relays in the process and only steer logging.
std::atomic<std::int64_t> frame_arrived_count{0};
std::atomic<std::int64_t> frames_sent_count{0};

std::string size_text(const wgc::SizeInt32& size) {
  return std::to_string(size.Width) + "x" + std::to_string(size.Height);
}

}  // namespace

FrameRelay::FrameRelay(CaptureObjects objects, PoolShape shape, HelperClock& clock)
    : _clock(clock), _shape(shape), _sizing(clock.steady_now_ns()), _capture_objects(std::move(objects)) {
  if (_capture_objects->context) {
    _capture_objects->context->GetDevice(&_d3d11_device);
  }
}

HRESULT FrameRelay::frame_arrived(IInspectable* sender) {
  _gauge.enter();
  struct Leave {
    FrameRelay& relay;
    ~Leave() { relay.leave_callback(); }
  } leave{*this};
  if (_counted_in_hook) {
    _counted_in_hook();
  }
  if (_shutting_down.load() || _end.get() != CaptureEnd::none) {
    return S_OK;
  }
  try {
    ComPtr<wgc::IDirect3D11CaptureFramePool> pool;
    throw_if_failed(sender == nullptr ? E_POINTER
                                      : sender->QueryInterface(__uuidof(wgc::IDirect3D11CaptureFramePool),
                                                               reinterpret_cast<void**>(pool.GetAddressOf())));
    on_frame_arrived(pool.Get());
    return S_OK;
  } catch (const HresultError& error) {
    return static_cast<HRESULT>(error.code());
  } catch (...) {
    return E_FAIL;
  }
}

void FrameRelay::leave_callback() {
  _gauge.leave();
  // Only a shutdown waits for the count. It sets the flag before it tests the count, so a callback
  // that still reads the flag clear here left before that test could see it running.
  if (_shutting_down.load()) {
    _callbacks_left.notify();
  }
}

void FrameRelay::on_frame_arrived(wgc::IDirect3D11CaptureFramePool* sender) {
  if (frame_arrived_count.fetch_add(1) == 0) {
    BOOST_LOG(logging::info_logger) << "First FrameArrived callback invoked";
  }

  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  if (!frame_call_answered("TryGetNextFrame", sender->TryGetNextFrame(&frame))) {
    return;
  }
  if (frame) {
    // After a mode or orientation change the frames no longer fit the shared texture the host
    // opened: only a new capture at the new size can serve it.
    wgc::SizeInt32 content{};
    if (!frame_call_answered("ContentSize", frame->get_ContentSize(&content))) {
      return;
    }
    if (content.Width != _shape.size.Width || content.Height != _shape.size.Height) {
      end_on_size_change(content);
      return;
    }
    ComPtr<wgc::IDirect3DSurface> surface;
    if (!frame_call_answered("Surface", frame->get_Surface(&surface))) {
      return;
    }
    _frame_calls.succeeded();
    try {
      wgc::TimeSpan time{};
      throw_if_failed(frame->get_SystemRelativeTime(&time));
      process_frame(surface.Get(), time.Duration);
    } catch (const HresultError& error) {
      BOOST_LOG(logging::error_logger) << "WinRT error in frame processing: " << describe_error(error);
    }
  } else {
    _frame_calls.succeeded();
    std::lock_guard lock(_pool_mutex);
    _sizing.record_drop(_clock.steady_now_ns());
  }
  adapt_buffer_count();
}

bool FrameRelay::frame_call_answered(std::string_view call, HRESULT hr) {
  if (SUCCEEDED(hr)) {
    return true;
  }
  const auto outcome = _frame_calls.failed(call, static_cast<std::int32_t>(hr), [hr] { return hresult_message(hr); });
  switch (outcome.verdict) {
    case FrameCallVerdict::device_lost:
      end_on_device_loss(outcome.why, device_removed_reason());
      break;
    case FrameCallVerdict::capture_failed:
      end_on_capture_failure(outcome.why);
      break;
    case FrameCallVerdict::drop_frame:
      break;
  }
  return false;
}

void FrameRelay::adapt_buffer_count() {
  std::lock_guard lock(_pool_mutex);
  // Tested under the lock the manager takes the pool away with: once shutdown has begun no
  // callback makes, recreates or uses a pool.
  if (_shutting_down.load() || _end.get() != CaptureEnd::none) {
    return;
  }
  if (const auto next = _sizing.check(_clock.steady_now_ns(), _buffer_count, _gauge)) {
    recreate_locked(*next);
  }
}

void FrameRelay::process_frame(wgc::IDirect3DSurface* surface, std::int64_t system_relative_time) {
  if (!_capture_objects) {
    return;
  }
  ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
  if (surface == nullptr || FAILED(surface->QueryInterface(__uuidof(wgc::IDirect3DDxgiInterfaceAccess),
                                                           reinterpret_cast<void**>(access.GetAddressOf())))) {
    BOOST_LOG(logging::error_logger) << "Failed to query IDirect3DDxgiInterfaceAccess";
    return;
  }
  ComPtr<ID3D11Texture2D> frame_texture;
  if (FAILED(access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(frame_texture.GetAddressOf())))) {
    BOOST_LOG(logging::error_logger) << "Failed to get ID3D11Texture2D from interface";
    return;
  }

  SharedTexture& shared = *_capture_objects->shared_texture;
  bool sent = false;
  {
    std::lock_guard lock(_copy_mutex);
    const auto acquired = static_cast<std::int32_t>(shared.keyed_mutex()->AcquireSync(kSharedKey, kKeyedMutexWaitMs));
    switch (classify_acquire_result(acquired)) {
      case AcquireOutcome::drop_on_timeout:
        BOOST_LOG(logging::error_logger) << "Timed out acquiring keyed mutex; dropping frame";
        return;
      case AcquireOutcome::abandoned:
        // The texture the host opened and its mutex are no longer consistent: only a new capture,
        // with a texture and mutex made again, can serve the host. Nothing is copied or announced.
        if (_end.set(CaptureEnd::keyed_mutex_abandoned)) {
          BOOST_LOG(logging::error_logger) << "Keyed mutex was abandoned (AcquireSync answered WAIT_ABANDONED: the "
                                              "shared texture and its mutex are no longer consistent); ending capture";
        }
        return;
      case AcquireOutcome::copy:
        break;
      case AcquireOutcome::device_lost:
        end_on_device_loss("AcquireSync answered " + hresult_hex(acquired), device_removed_reason());
        return;
      case AcquireOutcome::fail:
        BOOST_LOG(logging::error_logger) << "Failed to acquire mutex key 0: " << keyed_mutex_code_text(acquired);
        return;
    }
    _capture_objects->context->CopyResource(shared.texture(), frame_texture.Get());
    const HRESULT removed = device_removed_reason();
    const HRESULT released = shared.keyed_mutex()->ReleaseSync(kSharedKey);
    // The host would read a texture the copy never reached.
    if (FAILED(removed)) {
      end_on_device_loss("the device was removed under CopyResource", removed);
      return;
    }
    if (is_device_lost(static_cast<std::int32_t>(released))) {
      end_on_device_loss("ReleaseSync answered " + hresult_hex(static_cast<std::int32_t>(released)),
                         device_removed_reason());
      return;
    }
    if (FAILED(released)) {
      BOOST_LOG(logging::warning_logger) << "Failed to release mutex key 0: "
                                         << keyed_mutex_code_text(static_cast<std::int32_t>(released));
    }
    const auto message = encode_frame_ready_message(system_relative_time);
    sent = _capture_objects->frame_queue_pipe->send(message, kFrameSendTimeoutMs);
  }
  const std::int64_t attempt = frames_sent_count.fetch_add(1) + 1;
  if (should_log_sent_frame(attempt)) {
    BOOST_LOG(logging::info_logger) << "Sent frame " << attempt << " to main process (send_ok=" << (sent ? 1 : 0)
                                    << ")";
  }
}

HRESULT FrameRelay::device_removed_reason() const {
  return _d3d11_device ? _d3d11_device->GetDeviceRemovedReason() : E_POINTER;
}

void FrameRelay::device_lost_noticed(const std::string& how, HRESULT reason) {
  if (!_shutting_down.load()) {
    end_on_device_loss(how, reason);
  }
}

void FrameRelay::end_on_device_loss(const std::string& how, HRESULT reason) {
  if (!_end.set(CaptureEnd::device_lost)) {
    return;
  }
  BOOST_LOG(logging::error_logger) << "Direct3D device lost (" << how
                                   << "), GetDeviceRemovedReason: " << hresult_hex(static_cast<std::int32_t>(reason))
                                   << " - " << hresult_message(reason) << "; ending capture";
}

void FrameRelay::end_on_size_change(const wgc::SizeInt32& content) {
  if (_end.set(CaptureEnd::content_size_changed)) {
    BOOST_LOG(logging::warning_logger) << "Frame content size " << size_text(content)
                                       << " differs from the capture size " << size_text(_shape.size)
                                       << " (the monitor's mode or orientation changed); ending capture";
  }
}

void FrameRelay::end_on_capture_failure(const std::string& why) {
  if (_end.set(CaptureEnd::capture_failed)) {
    BOOST_LOG(logging::error_logger) << "Capture failed (" << why << "); ending capture";
  }
}

void FrameRelay::capture_item_closed() {
  // A Closed taken before the manager unsubscribed may come after it is gone.
  if (_shutting_down.load()) {
    return;
  }
  if (_end.set(CaptureEnd::capture_item_closed)) {
    BOOST_LOG(logging::warning_logger) << "Capture item closed (the monitor went away); ending capture";
  }
}

void FrameRelay::adopt_frame_pool(ComPtr<wgc::IDirect3D11CaptureFramePool> pool, std::uint32_t buffers) {
  std::lock_guard lock(_pool_mutex);
  _frame_pool = std::move(pool);
  _buffer_count = buffers;
}

bool FrameRelay::recreate_frame_pool(std::uint32_t buffers) {
  std::lock_guard lock(_pool_mutex);
  return !_shutting_down.load() && recreate_locked(buffers);
}

// The pool keeps the shared texture's format: a frame of another format is one CopyResource
// refuses, and the host would be told of frames that never reached the texture.
bool FrameRelay::recreate_locked(std::uint32_t buffers) {
  if (!_frame_pool || !_capture_objects) {
    return false;
  }
  const HRESULT hr =
      _frame_pool->Recreate(_capture_objects->device.Get(), _shape.format, static_cast<INT32>(buffers), _shape.size);
  if (FAILED(hr)) {
    const HresultError error(static_cast<std::int32_t>(hr), hresult_message(hr));
    BOOST_LOG(logging::error_logger) << "Failed to recreate frame pool: " << describe_error(error);
    // What the pool holds after a failed Recreate is not documented: a capture on it would be a
    // guess, so it ends.
    if (is_device_lost(error.code())) {
      end_on_device_loss("Recreate answered " + hresult_hex(error.code()), device_removed_reason());
    } else {
      end_on_capture_failure("the frame pool could not be made again");
    }
    return false;
  }
  _buffer_count = buffers;
  BOOST_LOG(logging::info_logger) << "Frame pool recreated with buffer size: " << buffers;
  return true;
}

ComPtr<wgc::IDirect3D11CaptureFramePool> FrameRelay::frame_pool() const {
  std::lock_guard lock(_pool_mutex);
  return _frame_pool;
}

std::uint32_t FrameRelay::buffer_count() const {
  std::lock_guard lock(_pool_mutex);
  return _buffer_count;
}

// The exchange returns the previous value, so exactly one caller gets true even if several race.
bool FrameRelay::begin_shutdown() { return !_shutting_down.exchange(true); }

void FrameRelay::wait_for_callbacks() {
  // No time-out: every callback is itself bounded by its keyed-mutex wait and its send.
  while (!_clock.wait_for(_callbacks_left, kShutdownWarningInterval, [this] { return _gauge.current() == 0; })) {
    BOOST_LOG(logging::warning_logger) << "Waiting for " << _gauge.current()
                                       << " in-flight frame(s) to finish before shutdown...";
  }
}

ComPtr<wgc::IDirect3D11CaptureFramePool> FrameRelay::take_frame_pool() {
  std::lock_guard lock(_pool_mutex);
  // Leaves null behind, so a later recreation finds no pool and returns false.
  return std::exchange(_frame_pool, nullptr);
}

void FrameRelay::release_capture_objects() {
  _capture_objects.reset();
  _d3d11_device.Reset();
}

}  // namespace capture_helper
