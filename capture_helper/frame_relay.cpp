/*
 * Takes each captured frame from the pool, copies it into the shared texture and notifies the host
 * over a pipe, then lets the sizing logic adjust the pool. Callbacks may overlap: one mutex
 * serialises the copy and its notice, another guards the pool and drop records, and the two are
 * never held together. Shutdown sets a flag, waits for the running callbacks, takes the pool away
 * and finally drops the capture objects. That order matters because callbacks read the capture
 * objects without a lock.
 */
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
constexpr std::int64_t kShutdownWarningNs = 2'000'000'000;

// These counters are shared by all relays in the process and only steer logging.
std::atomic<std::int64_t> frame_arrived_count{0};
std::atomic<std::int64_t> frames_sent_count{0};

}  // namespace

FrameRelay::FrameRelay(CaptureObjects objects, PoolShape shape, HelperClock& clock)
    : _clock(clock), _shape(shape), _sizing(clock.steady_now_ns()), _capture_objects(std::move(objects)) {}

HRESULT FrameRelay::frame_arrived(IInspectable* sender) {
  // Counting comes before the flag test. A callback that still saw the flag clear is therefore
  // already visible to a wait that starts after the flag was set.
  _gauge.enter();
  struct Leave {
    InFlightGauge& gauge;
    ~Leave() { gauge.leave(); }
  } leave{_gauge};
  if (_shutting_down.load()) {
    return S_OK;
  }
  // Exceptions must not cross the COM boundary, so they become HRESULTs here. A null sender takes
  // the same path and comes back as E_POINTER.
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

void FrameRelay::on_frame_arrived(wgc::IDirect3D11CaptureFramePool* sender) {
  if (frame_arrived_count.fetch_add(1) == 0) {
    BOOST_LOG(logging::info_logger) << "First FrameArrived callback invoked";
  }

  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  throw_if_failed(sender->TryGetNextFrame(&frame));
  // An empty pool yields success with a null frame, which is recorded as a drop.
  if (frame) {
    ComPtr<wgc::IDirect3DSurface> surface;
    // A failure here leaves the method and skips the buffer check, whereas errors caught in the
    // block below are logged and the check still runs.
    throw_if_failed(frame->get_Surface(&surface));
    try {
      wgc::TimeSpan time{};
      throw_if_failed(frame->get_SystemRelativeTime(&time));
      process_frame(surface.Get(), time.Duration);
    } catch (const HresultError& error) {
      BOOST_LOG(logging::error_logger) << "WinRT error in frame processing: " << describe_error(error);
    }
  } else {
    std::lock_guard lock(_pool_mutex);
    _sizing.record_drop(_clock.steady_now_ns());
  }
  adapt_buffer_count();
}

void FrameRelay::adapt_buffer_count() {
  std::lock_guard lock(_pool_mutex);
  // Tested under the lock the manager takes the pool away with: once shutdown has begun no
  // callback makes, recreates or uses a pool.
  if (_shutting_down.load()) {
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
    // The immediate context isn't thread-safe. Holding the lock through the send also keeps
    // notices in the order of their copies.
    std::lock_guard lock(_copy_mutex);
    // AcquireSync reports a time-out or an abandoned mutex with codes that FAILED() doesn't catch.
    // A time-out is 0x102, a positive value, so the result is classified instead.
    const auto acquired = static_cast<std::int32_t>(shared.keyed_mutex()->AcquireSync(kSharedKey, kKeyedMutexWaitMs));
    switch (classify_acquire_result(acquired)) {
      case AcquireOutcome::drop_on_timeout:
        BOOST_LOG(logging::error_logger) << "Timed out acquiring keyed mutex; dropping frame";
        return;
      case AcquireOutcome::copy_after_abandon:
        // An abandoned mutex is still acquired, so this path copies and must release the key like
        // the normal one.
        BOOST_LOG(logging::error_logger) << "Keyed mutex was abandoned; continuing with lock held";
        break;
      case AcquireOutcome::copy:
        break;
      case AcquireOutcome::fail:
        BOOST_LOG(logging::error_logger) << "Failed to acquire mutex key 0: " << keyed_mutex_code_text(acquired);
        return;
    }
    _capture_objects->context->CopyResource(shared.texture(), frame_texture.Get());
    // The key is given back before the notice goes out, so the host isn't told of a frame while
    // this side still holds the texture. A failed release is logged and the notice is still sent.
    const HRESULT released = shared.keyed_mutex()->ReleaseSync(kSharedKey);
    if (FAILED(released)) {
      BOOST_LOG(logging::warning_logger) << "Failed to release mutex key 0: "
                                         << keyed_mutex_code_text(static_cast<std::int32_t>(released));
    }
    const auto message = encode_frame_ready_message(system_relative_time);
    sent = _capture_objects->frame_queue_pipe->send(message, kFrameSendTimeoutMs);
  }
  // Counts attempts, including failed sends; frames dropped before the copy aren't counted.
  const std::int64_t attempt = frames_sent_count.fetch_add(1) + 1;
  if (should_log_sent_frame(attempt)) {
    BOOST_LOG(logging::info_logger) << "Sent frame " << attempt << " to main process (send_ok=" << (sent ? 1 : 0)
                                    << ")";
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

// The caller must hold _pool_mutex, which isn't recursive, so locking it again here would
// deadlock.
bool FrameRelay::recreate_locked(std::uint32_t buffers) {
  if (!_frame_pool || !_capture_objects) {
    return false;
  }
  const HRESULT hr =
      _frame_pool->Recreate(_capture_objects->device.Get(), _shape.format, static_cast<INT32>(buffers), _shape.size);
  if (FAILED(hr)) {
    const HresultError error(static_cast<std::int32_t>(hr), hresult_message(hr));
    BOOST_LOG(logging::error_logger) << "Failed to recreate frame pool: " << describe_error(error);
    return false;
  }
  // Changed only on success. After a failed Recreate the next check still starts from the count
  // the pool really has.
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
  std::int64_t last_warning = _clock.steady_now_ns();
  // Polls about every millisecond and warns when more than 2 s have passed since the start or the
  // last warning. The flag must be set first, or new callbacks could keep the count above zero.
  while (_gauge.current() > 0) {
    const std::int64_t now = _clock.steady_now_ns();
    if (now - last_warning > kShutdownWarningNs) {
      BOOST_LOG(logging::warning_logger) << "Waiting for " << _gauge.current()
                                         << " in-flight frame(s) to finish before shutdown...";
      last_warning = now;
    }
    _clock.sleep_for(std::chrono::milliseconds(1));
  }
}

ComPtr<wgc::IDirect3D11CaptureFramePool> FrameRelay::take_frame_pool() {
  std::lock_guard lock(_pool_mutex);
  // Leaves null behind, so a later recreation finds no pool and returns false.
  return std::exchange(_frame_pool, nullptr);
}

// Call this after the wait, since a callback past its flag test may still be using these objects.
// Later callbacks stop at the flag and never reach them.
void FrameRelay::release_capture_objects() { _capture_objects.reset(); }

}  // namespace capture_helper
