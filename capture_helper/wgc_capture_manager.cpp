#include "capture_helper/wgc_capture_manager.h"

#include "capture_helper/capture_event_handler.h"
#include "capture_helper/unique_hstring.h"
#include "capture_helper/win_errors.h"
#include "logging/logging.h"

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;

constexpr INT64 kMinUpdateIntervalTicks = 10000;  // 1 ms

// Folds everything except the 16-bit float format into 8-bit BGRA, zero included. The raw value
// stays in _pixel_format, so a zero can still be refused when the pool is created.
wgc::DirectXPixelFormat pool_format(std::uint32_t pixel_format) {
  return static_cast<wgc::DirectXPixelFormat>(pixel_format == kFormatR16G16B16A16Float ? kFormatR16G16B16A16Float
                                                                                       : kFormatB8G8R8A8Unorm);
}

// Returns the QueryInterface error if the object has no IClosable, so callers log one HRESULT for
// either failure. The object must not be null, because As calls through it.
template <typename Closable>
HRESULT close(const ComPtr<Closable>& object) {
  ComPtr<wgc::IClosable> closable;
  const HRESULT hr = object.As(&closable);
  return SUCCEEDED(hr) ? closable->Close() : hr;
}

}  // namespace

WgcCaptureManager::WgcCaptureManager(CaptureObjects objects, std::uint32_t pixel_format, std::int32_t height,
                                     std::int32_t width, HelperClock& clock, CapturePlatform& platform)
    : _relay(std::make_shared<FrameRelay>(std::move(objects), PoolShape{pool_format(pixel_format), {width, height}},
                                          clock)),
      _device_watch(_relay->d3d11_device()),
      _platform(platform),
      _pixel_format(pixel_format) {}

bool WgcCaptureManager::create_or_recreate_frame_pool(std::uint32_t buffer_count) {
  const auto& objects = _relay->capture_objects();
  if (!objects || !objects->device || _pixel_format == 0) {
    return false;
  }
  // An existing pool is recreated, not replaced, so this call is also the way to change the buffer
  // count.
  if (_relay->frame_pool()) {
    return _relay->recreate_frame_pool(buffer_count);
  }

  ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> statics;
  throw_if_failed(_platform.activation_factory(wgc::kFramePoolClass, statics));
  ComPtr<wgc::IDirect3D11CaptureFramePool> pool;
  const PoolShape& shape = _relay->shape();
  throw_if_failed(statics->CreateFreeThreaded(objects->device.Get(), shape.format, static_cast<INT32>(buffer_count),
                                              shape.size, &pool));
  if (!pool) {
    return false;
  }
  _relay->adopt_frame_pool(pool, buffer_count);
  BOOST_LOG(logging::info_logger) << "Frame pool created with buffer size: " << buffer_count;
  return true;
}

bool WgcCaptureManager::create_capture_session() {
  const auto pool = _relay->frame_pool();
  if (!pool) {
    return false;
  }
  const auto& objects = _relay->capture_objects();
  if (!objects || !objects->capture_item) {
    BOOST_LOG(logging::error_logger) << "Cannot create capture session: missing capture item";
    return false;
  }

  // Subscribed before the session exists, so no frame and no closing goes unseen. The delegates
  // hold the relay, not this manager.
  const auto handler =
      FrameArrivedHandler::make([relay = _relay](IInspectable* sender) { return relay->frame_arrived(sender); });
  throw_if_failed(pool->add_FrameArrived(handler.Get(), &_frame_arrived_token));
  if (_item_closed_token.value == 0) {
    const auto closed = CaptureItemClosedHandler::make([relay = _relay](IInspectable*) {
      relay->capture_item_closed();
      return S_OK;
    });
    throw_if_failed(objects->capture_item->add_Closed(closed.Get(), &_item_closed_token));
  }

  ComPtr<wgc::IGraphicsCaptureSession> session;
  const HRESULT hr = pool->CreateCaptureSession(objects->capture_item.Get(), &session);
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
  set_border_off();
  set_min_update_interval();
  return true;
}

void WgcCaptureManager::set_border_off() {
  ComPtr<wgc::IGraphicsCaptureSession3> session3;
  if (FAILED(_capture_session.As(&session3)) || !session3) {
    BOOST_LOG(logging::warning_logger) << "IGraphicsCaptureSession3 not available; skipping IsBorderRequired(false)";
    return;
  }
  const HRESULT hr = session3->put_IsBorderRequired(false);
  if (FAILED(hr)) {
    const HresultError error(static_cast<std::int32_t>(hr), hresult_message(hr));
    BOOST_LOG(logging::warning_logger) << "IsBorderRequired(false) failed (continuing without it): "
                                       << describe_error(error);
  }
}

// A hint: a system that cannot take it still captures, only at its own pace.
void WgcCaptureManager::set_min_update_interval() {
  // Absence is not an error: with present at 0 the lambda returns a success code and nothing is
  // logged. Only a failed call reaches the warning below.
  const HRESULT hr = [this] {
    ComPtr<wgc::IApiInformationStatics> info;
    HRESULT result = _platform.activation_factory(wgc::kApiInformationClass, info);
    const UniqueHstring type(wgc::kCaptureSessionClass);
    const UniqueHstring property(L"MinUpdateInterval");
    boolean present = 0;
    if (SUCCEEDED(result)) {
      // Neither text is empty, so a null string means its creation failed. WinRT reads a null
      // HSTRING as an empty name, so the query is skipped and the failure reported instead.
      result = type.get() == nullptr || property.get() == nullptr
                   ? E_OUTOFMEMORY
                   : info->IsPropertyPresent(type.get(), property.get(), &present);
    }
    if (FAILED(result) || present == 0) {
      return result;
    }
    ComPtr<wgc::IGraphicsCaptureSession5> session5;
    result = _capture_session.As(&session5);
    return SUCCEEDED(result) ? session5->put_MinUpdateInterval(wgc::TimeSpan{kMinUpdateIntervalTicks}) : result;
  }();
  if (FAILED(hr)) {
    const HresultError error(static_cast<std::int32_t>(hr), hresult_message(hr));
    BOOST_LOG(logging::warning_logger) << "MinUpdateInterval could not be set (continuing without it): "
                                       << describe_error(error);
  }
}

CaptureEnd WgcCaptureManager::poll_capture_end() {
  if (_relay->capture_end() == CaptureEnd::none) {
    if (const auto loss = _device_watch.removed()) {
      _relay->device_lost_noticed(loss->how, loss->reason);
    }
  }
  return _relay->capture_end();
}

void WgcCaptureManager::start_capture() {
  if (!_capture_session) {
    return;
  }
  throw_if_failed(_capture_session->StartCapture());
  BOOST_LOG(logging::info_logger) << "Helper process started. Capturing frames using WGC...";
}

WgcCaptureManager::~WgcCaptureManager() {
  if (_relay->begin_shutdown()) {
    if (_capture_session) {
      const HRESULT closed = close(_capture_session);
      if (FAILED(closed)) {
        const HresultError error(static_cast<std::int32_t>(closed), hresult_message(closed));
        BOOST_LOG(logging::error_logger) << "Exception during _capture_session.Close(): " << describe_error(error);
      }
      _capture_session.Reset();
    }
    // Before the pool goes: a callback past its shutdown test may still be copying a frame of it.
    _relay->wait_for_callbacks();
    if (const auto pool = _relay->take_frame_pool()) {
      if (_frame_arrived_token.value != 0) {
        pool->remove_FrameArrived(_frame_arrived_token);
        _frame_arrived_token = {};
      }
      const HRESULT closed = close(pool);
      if (FAILED(closed)) {
        const HresultError error(static_cast<std::int32_t>(closed), hresult_message(closed));
        BOOST_LOG(logging::error_logger) << "Exception during _frame_pool.Close(): " << describe_error(error);
      }
    }
    const auto& objects = _relay->capture_objects();
    if (_item_closed_token.value != 0 && objects && objects->capture_item) {
      objects->capture_item->remove_Closed(_item_closed_token);
      _item_closed_token = {};
    }
  }
  _relay->release_capture_objects();
  _capture_session.Reset();
}

}  // namespace capture_helper
