#include "capture_helper/wgc_capture_manager.h"

#include "capture_helper/capture_messages.h"
#include "capture_helper/frame_arrived_handler.h"
#include "capture_helper/unique_hstring.h"
#include "capture_helper/win_errors.h"
#include "logging/logging.h"

#include <roapi.h>

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;

constexpr DWORD kKeyedMutexWaitMs = 200;
constexpr int kFrameSendTimeoutMs = 250;
constexpr std::int64_t kShutdownWarningNs = 2'000'000'000;
constexpr INT64 kMinUpdateIntervalTicks = 10000;  // 1 ms

std::atomic<std::int64_t> frame_arrived_count{0};
std::atomic<std::int64_t> frames_sent_count{0};

template <typename Interface>
ComPtr<Interface> activation_factory(const wchar_t* class_name) {
  const UniqueHstring name(class_name);
  ComPtr<Interface> factory;
  throw_if_failed(name.get() == nullptr ? E_OUTOFMEMORY
                                        : RoGetActivationFactory(name.get(), __uuidof(Interface), &factory));
  return factory;
}

bool min_update_interval_present() {
  const auto info = activation_factory<wgc::IApiInformationStatics>(wgc::kApiInformationClass);
  const UniqueHstring type(wgc::kCaptureSessionClass);
  const UniqueHstring property(L"MinUpdateInterval");
  boolean present = 0;
  throw_if_failed(info->IsPropertyPresent(type.get(), property.get(), &present));
  return present != 0;
}

}  // namespace

WgcCaptureManager::FramePoolFactory WgcCaptureManager::free_threaded_frame_pools() {
  return [](wgc::IDirect3DDevice* device, wgc::DirectXPixelFormat format, INT32 buffers, wgc::SizeInt32 size,
            wgc::IDirect3D11CaptureFramePool** pool) {
    const auto statics = activation_factory<wgc::IDirect3D11CaptureFramePoolStatics2>(wgc::kFramePoolClass);
    return statics->CreateFreeThreaded(device, format, buffers, size, pool);
  };
}

WgcCaptureManager::WgcCaptureManager(CaptureObjects objects, std::uint32_t pixel_format, std::int32_t height,
                                     std::int32_t width, HelperClock& clock, FramePoolFactory make_frame_pool)
    : _capture_objects(std::move(objects)),
      _clock(clock),
      _make_frame_pool(std::move(make_frame_pool)),
      _sizing(clock.steady_now_ns()),
      _pixel_format(pixel_format),
      _height(height),
      _width(width) {}

bool WgcCaptureManager::create_or_recreate_frame_pool(std::uint32_t buffer_count) {
  if (!_capture_objects || !_capture_objects->device || _pixel_format == 0) {
    return false;
  }
  const wgc::SizeInt32 size{_width, _height};
  const wgc::DirectXPixelFormat format = _pixel_format == kFormatR16G16B16A16Float
                                             ? static_cast<wgc::DirectXPixelFormat>(kFormatR16G16B16A16Float)
                                             : static_cast<wgc::DirectXPixelFormat>(kFormatB8G8R8A8Unorm);
  const auto buffers = static_cast<INT32>(buffer_count);

  if (_frame_pool) {
    const HRESULT hr = _frame_pool->Recreate(_capture_objects->device.Get(), format, buffers, size);
    if (FAILED(hr)) {
      const HresultError error(static_cast<std::int32_t>(hr), hresult_message(hr));
      BOOST_LOG(logging::error_logger) << "Failed to recreate frame pool: " << describe_error(error);
      return false;
    }
    _buffer_count = buffer_count;
    BOOST_LOG(logging::info_logger) << "Frame pool recreated with buffer size: " << buffer_count;
    return true;
  }

  throw_if_failed(_make_frame_pool(_capture_objects->device.Get(), format, buffers, size, &_frame_pool));
  if (!_frame_pool) {
    return false;
  }
  _buffer_count = buffer_count;
  BOOST_LOG(logging::info_logger) << "Frame pool created with buffer size: " << buffer_count;
  return true;
}

bool WgcCaptureManager::create_capture_session() {
  if (!_frame_pool) {
    return false;
  }
  if (!_capture_objects || !_capture_objects->capture_item) {
    BOOST_LOG(logging::error_logger) << "Cannot create capture session: missing capture item";
    return false;
  }

  // Subscribed before the session exists, so no frame arrives unseen.
  ComPtr<FrameArrivedHandler> handler;
  handler.Attach(new FrameArrivedHandler([this](IInspectable* sender) { return frame_arrived(sender); }));
  throw_if_failed(_frame_pool->add_FrameArrived(handler.Get(), &_frame_arrived_token));

  ComPtr<wgc::IGraphicsCaptureSession> session;
  const HRESULT hr = _frame_pool->CreateCaptureSession(_capture_objects->capture_item.Get(), &session);
  if (FAILED(hr)) {
    const HresultError error(static_cast<std::int32_t>(hr), hresult_message(hr));
    BOOST_LOG(logging::error_logger) << "CreateCaptureSession threw: " << describe_error(error);
    return false;
  }
  _capture_session = session;
  if (!_capture_session) {
    BOOST_LOG(logging::error_logger) << "Failed to create GraphicsCaptureSession (returned null)";
    return false;
  }

  ComPtr<wgc::IGraphicsCaptureSession3> session3;
  if (SUCCEEDED(_capture_session.As(&session3)) && session3) {
    const HRESULT border = session3->put_IsBorderRequired(false);
    if (FAILED(border)) {
      const HresultError error(static_cast<std::int32_t>(border), hresult_message(border));
      BOOST_LOG(logging::warning_logger) << "IsBorderRequired(false) failed (continuing without it): "
                                         << describe_error(error);
    }
  } else {
    BOOST_LOG(logging::warning_logger) << "IGraphicsCaptureSession3 not available; skipping IsBorderRequired(false)";
  }

  if (min_update_interval_present()) {
    ComPtr<wgc::IGraphicsCaptureSession5> session5;
    throw_if_failed(_capture_session.As(&session5));
    throw_if_failed(session5->put_MinUpdateInterval(wgc::TimeSpan{kMinUpdateIntervalTicks}));
  }
  return true;
}

void WgcCaptureManager::start_capture() {
  if (!_capture_session) {
    return;
  }
  throw_if_failed(_capture_session->StartCapture());
  BOOST_LOG(logging::info_logger) << "Helper process started. Capturing frames using WGC...";
}

HRESULT WgcCaptureManager::frame_arrived(IInspectable* sender) {
  // Counted before the shutdown test, so the destructor's wait covers every callback past it.
  _gauge.enter();
  struct Leave {
    InFlightGauge& gauge;
    ~Leave() { gauge.leave(); }
  } leave{_gauge};
  if (_shutting_down.load()) {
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

void WgcCaptureManager::on_frame_arrived(wgc::IDirect3D11CaptureFramePool* sender) {
  if (frame_arrived_count.fetch_add(1) == 0) {
    BOOST_LOG(logging::info_logger) << "First FrameArrived callback invoked";
  }

  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  throw_if_failed(sender->TryGetNextFrame(&frame));
  if (frame) {
    ComPtr<wgc::IDirect3DSurface> surface;
    throw_if_failed(frame->get_Surface(&surface));
    try {
      wgc::TimeSpan time{};
      throw_if_failed(frame->get_SystemRelativeTime(&time));
      process_frame(surface.Get(), time.Duration);
    } catch (const HresultError& error) {
      BOOST_LOG(logging::error_logger) << "WinRT error in frame processing: " << describe_error(error);
    }
  } else {
    std::lock_guard lock(_bookkeeping_mutex);
    _sizing.record_drop(_clock.steady_now_ns());
  }
  adapt_buffer_count();
}

void WgcCaptureManager::adapt_buffer_count() {
  std::lock_guard lock(_bookkeeping_mutex);
  if (const auto next = _sizing.check(_clock.steady_now_ns(), _buffer_count, _gauge)) {
    create_or_recreate_frame_pool(*next);
  }
}

void WgcCaptureManager::process_frame(wgc::IDirect3DSurface* surface, std::int64_t system_relative_time) {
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
    const auto acquired = static_cast<std::int32_t>(shared.keyed_mutex()->AcquireSync(0, kKeyedMutexWaitMs));
    switch (classify_acquire_result(acquired)) {
      case AcquireOutcome::drop_on_timeout:
        BOOST_LOG(logging::error_logger) << "Timed out acquiring keyed mutex; dropping frame";
        return;
      case AcquireOutcome::copy_after_abandon:
        BOOST_LOG(logging::error_logger) << "Keyed mutex was abandoned; continuing with lock held";
        break;
      case AcquireOutcome::copy:
        break;
      case AcquireOutcome::fail:
        BOOST_LOG(logging::error_logger) << "Failed to acquire mutex key 0: " << keyed_mutex_code_text(acquired);
        return;
    }
    _capture_objects->context->CopyResource(shared.texture(), frame_texture.Get());
    const HRESULT released = shared.keyed_mutex()->ReleaseSync(0);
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

WgcCaptureManager::~WgcCaptureManager() {
  if (!_shutting_down.exchange(true)) {
    if (_capture_session) {
      ComPtr<wgc::IClosable> closable;
      const HRESULT hr = _capture_session.As(&closable);
      const HRESULT closed = SUCCEEDED(hr) ? closable->Close() : hr;
      if (FAILED(closed)) {
        const HresultError error(static_cast<std::int32_t>(closed), hresult_message(closed));
        BOOST_LOG(logging::error_logger) << "Exception during _capture_session.Close(): " << describe_error(error);
      }
      _capture_session.Reset();
    }
    if (_frame_pool) {
      if (_frame_arrived_token.value != 0) {
        _frame_pool->remove_FrameArrived(_frame_arrived_token);
        _frame_arrived_token = {};
      }
      ComPtr<wgc::IClosable> closable;
      const HRESULT hr = _frame_pool.As(&closable);
      const HRESULT closed = SUCCEEDED(hr) ? closable->Close() : hr;
      if (FAILED(closed)) {
        const HresultError error(static_cast<std::int32_t>(closed), hresult_message(closed));
        BOOST_LOG(logging::error_logger) << "Exception during _frame_pool.Close(): " << describe_error(error);
      }
      _frame_pool.Reset();
    }
    // No time-out: every callback is itself bounded by its keyed-mutex wait and its send.
    std::int64_t last_warning = _clock.steady_now_ns();
    while (_gauge.current() > 0) {
      const std::int64_t now = _clock.steady_now_ns();
      if (now - last_warning > kShutdownWarningNs) {
        BOOST_LOG(logging::warning_logger)
            << "Waiting for " << _gauge.current() << " in-flight frame(s) to finish before shutdown...";
        last_warning = now;
      }
      _clock.sleep_for(std::chrono::milliseconds(1));
    }
  }
  _capture_objects.reset();
  _capture_session.Reset();
  _frame_pool.Reset();
}

}  // namespace capture_helper
