// The Direct3D 11 device on the adapter the host names, and the shared texture the host opens, made
// by the helper's own parts over the documented rules of the stand-ins.

#include "capture_helper/device_manager.h"
#include "capture_helper/monitor_selector.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/testing/fake_capture_platform.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/test_support.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;
using platf::dxgi::testing::LogCapture;
using namespace testing;

// Compared as a whole vector, so the order counts as well as the set: D3D11CreateDevice tries the
// levels from first to last and takes the first one that works.
const std::vector<D3D_FEATURE_LEVEL> kAllLevels = {
    D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
    D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};

// A machine with two adapters; the second shares the first one's low LUID part.
class capture_helper_device : public ::testing::Test {
 protected:
  // The second adapter differs from the first only in the high LUID part, so a lookup that
  // compares the low part alone picks the wrong one. The record of unexpected calls does not
  // belong to the fixture, so it is emptied before each test.
  capture_helper_device() {
    _platform.d3d11.adapters.push_back(make_fake<FakeDxgiAdapter>(LUID{0x1a2b, 1}, L"Second stand-in"));
    unexpected_calls().clear();
  }
  void TearDown() override { EXPECT_EQ(unexpected_calls().names(), std::vector<std::string>{}); }

  // Declared before _devices, which is constructed with it, and so destroyed after it.
  FakeCapturePlatform _platform;
  DeviceManager _devices{_platform};
  LogCapture _log;
};

struct AdapterCase {
  const char* name;
  AdapterLuid luid;
  std::function<void(FakeD3D11&)> machine;
  int adapter;  // index of the adapter asked for; -1 for none
  std::string line;
};

class capture_helper_device_adapter : public capture_helper_device,
                                      public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(capture_helper_device_adapter, is_the_named_one_else_the_default_with_the_driver_type_each_needs) {
  GetParam().machine(_platform.d3d11);
  ASSERT_TRUE(_devices.create_device(GetParam().luid));

  const auto requests = _platform.d3d11.device_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  // D3D11CreateDevice accepts an explicit adapter only with driver type UNKNOWN and a null adapter
  // only with a real type such as HARDWARE. The two values therefore have to change together.
  if (GetParam().adapter < 0) {
    EXPECT_EQ(request.adapter, nullptr);
    EXPECT_EQ(request.driver_type, D3D_DRIVER_TYPE_HARDWARE);
  } else {
    EXPECT_EQ(request.adapter,
              static_cast<IDXGIAdapter*>(_platform.d3d11.adapters[static_cast<std::size_t>(GetParam().adapter)].Get()));
    EXPECT_EQ(request.driver_type, D3D_DRIVER_TYPE_UNKNOWN);
  }
  EXPECT_EQ(request.flags, 0u) << "no debug layer, no BGRA or single-threaded flag";
  EXPECT_EQ(request.levels, kAllLevels);
  EXPECT_EQ(request.result, S_OK);
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  EXPECT_NE(_devices.device(), nullptr);
  EXPECT_NE(_devices.context(), nullptr);
  // 7 is the highest value SetGPUThreadPriority takes; its range is -7 to 7.
  EXPECT_EQ(_platform.d3d11.last_device()->gpu_thread_priority(), 7);
  EXPECT_EQ(_log.count("2|GPU thread priority set to 7 for optimal capture performance"), 1u);
}

// The log prints a LUID as high:low in hex, so {0x9999, 0} becomes 0:9999. In
// unreadable_one_skipped the wanted first adapter cannot be described, and the second one shares
// its low part 0x1a2b but has high part 1, so the default is the right answer. In no_factory the
// lookup fails with an error line, yet a device is still made on the default adapter.
INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_device_adapter,
    ::testing::Values(AdapterCase{"default", {0, 0}, [](auto&) {}, -1, "2|Using default adapter (no LUID specified)"},
                      AdapterCase{"named", {0x1a2b, 1}, [](auto&) {}, 1, "2|Found matching adapter: Second stand-in"},
                      AdapterCase{"absent",
                                  {0x9999, 0},
                                  [](auto&) {},
                                  -1,
                                  "3|Could not find adapter with LUID 0:9999, using default adapter"},
                      AdapterCase{"unreadable_one_skipped",
                                  {0x1a2b, 0},
                                  [](auto& m) { m.adapters[0]->desc_result = E_FAIL; },
                                  -1,
                                  "3|Could not find adapter with LUID 0:1a2b, using default adapter"},
                      AdapterCase{"no_factory",
                                  {0x1a2b, 1},
                                  [](auto& m) { m.factory_result = E_FAIL; },
                                  -1,
                                  "4|Failed to create DXGI factory for adapter lookup"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_device, a_refused_device_is_an_error_with_its_hresult) {
  _platform.d3d11.device_result = DXGI_ERROR_UNSUPPORTED;
  EXPECT_FALSE(_devices.create_device({}));
  EXPECT_EQ(_log.count("4|Failed to create D3D11 device: 0x887A0004"), 1u) << _log.text();
  EXPECT_FALSE(_devices.create_winrt_device());
}

TEST_F(capture_helper_device, a_refused_gpu_thread_priority_only_warns) {
  _platform.d3d11.gpu_thread_priority_result = E_ACCESSDENIED;
  EXPECT_TRUE(_devices.create_device({}));
  EXPECT_EQ(_log.count("3|Failed to set GPU thread priority to 7: 0x80070005 (may require administrator privileges "
                       "for optimal performance)"),
            1u)
      << _log.text();
}

// Unwraps the WinRT device through IDirect3DDxgiInterfaceAccess and compares pointers. A wrapper
// around a second device would fail, and textures of one device cannot be used directly with the
// context of another.
TEST_F(capture_helper_device, the_winrt_device_wraps_the_same_dxgi_device) {
  ASSERT_TRUE(_devices.create_device({}));
  ASSERT_TRUE(_devices.create_winrt_device());
  ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
  ASSERT_EQ(_devices.winrt_device()->QueryInterface(__uuidof(wgc::IDirect3DDxgiInterfaceAccess),
                                                    reinterpret_cast<void**>(access.GetAddressOf())),
            S_OK);
  ComPtr<ID3D11Device> inner;
  ASSERT_EQ(access->GetInterface(__uuidof(ID3D11Device), reinterpret_cast<void**>(inner.GetAddressOf())), S_OK);
  EXPECT_EQ(inner.Get(), _devices.device());
}

struct TextureCase {
  const char* name;
  std::uint32_t format;
};

class capture_helper_shared_texture_contract : public capture_helper_device,
                                               public ::testing::WithParamInterface<TextureCase> {};

// What the host opens through the handle; it relies on every field.
TEST_P(capture_helper_shared_texture_contract, is_a_keyed_mutex_nt_handle_texture_of_the_capture_size) {
  ASSERT_TRUE(_devices.create_device({}));
  // The texture comes first, because both the keyed mutex and the shared handle are obtained from
  // it.
  SharedTexture shared;
  ASSERT_TRUE(shared.create_texture(*_devices.device(), {2560, 1440}, GetParam().format));
  ASSERT_TRUE(shared.get_keyed_mutex());
  ASSERT_TRUE(shared.create_shared_handle());

  D3D11_TEXTURE2D_DESC desc{};
  shared.texture()->GetDesc(&desc);
  EXPECT_EQ(desc.Width, 2560u);
  EXPECT_EQ(desc.Height, 1440u);
  EXPECT_EQ(desc.Format, static_cast<DXGI_FORMAT>(GetParam().format));
  EXPECT_EQ(desc.MipLevels, 1u);
  EXPECT_EQ(desc.ArraySize, 1u);
  EXPECT_EQ(desc.SampleDesc.Count, 1u);
  EXPECT_EQ(desc.SampleDesc.Quality, 0u);
  EXPECT_EQ(desc.Usage, D3D11_USAGE_DEFAULT);
  // 0x28 is D3D11_BIND_SHADER_RESOURCE (0x8) with D3D11_BIND_RENDER_TARGET (0x20).
  EXPECT_EQ(desc.BindFlags, 0x28u);
  EXPECT_EQ(desc.CPUAccessFlags, 0u);
  // 0x900 is SHARED_KEYEDMUTEX (0x100) with SHARED_NTHANDLE (0x800).
  EXPECT_EQ(desc.MiscFlags, 0x900u);

  auto* texture = dynamic_cast<FakeTexture*>(shared.texture());
  ASSERT_NE(texture, nullptr);
  const auto requests = texture->shared_handle_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].access, 0x80000001u) << "DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE";
  EXPECT_FALSE(requests[0].named);
  EXPECT_FALSE(requests[0].with_security_attributes);
  DWORD flags = 0;
  // GetHandleInformation succeeds only for a handle that is open in this process.
  EXPECT_TRUE(GetHandleInformation(shared.shared_handle(), &flags));
  EXPECT_TRUE(texture->keyed_mutex().host_can_acquire()) << "made released with key 0";
}

// The numbers are DXGI_FORMAT values: 87 is B8G8R8A8_UNORM and 10 is R16G16B16A16_FLOAT.
INSTANTIATE_TEST_SUITE_P(rows, capture_helper_shared_texture_contract,
                         ::testing::Values(TextureCase{"sdr", 87}, TextureCase{"hdr", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_device, a_second_shared_handle_closes_the_first_and_the_texture_closes_the_last) {
  ASSERT_TRUE(_devices.create_device({}));
  HANDLE second = nullptr;
  {
    // The inner scope ends the texture's life while `second` keeps the bare handle value, so the
    // value can be probed afterwards.
    SharedTexture shared;
    ASSERT_TRUE(shared.create_texture(*_devices.device(), {64, 64}, 87));
    ASSERT_TRUE(shared.create_shared_handle());
    // The stand-in's handles are manual-reset events: a signalled first one still open would stay
    // signalled, while a closed value is either invalid or reused by the unsignalled second one.
    const HANDLE first = shared.shared_handle();
    ASSERT_TRUE(SetEvent(first));
    ASSERT_TRUE(shared.create_shared_handle());
    second = shared.shared_handle();
    // A closed handle value gives WAIT_FAILED, and a value reused by the second event gives
    // WAIT_TIMEOUT. Only a first event that is still open gives WAIT_OBJECT_0.
    EXPECT_NE(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(second, &flags));
  }
  DWORD flags = 0;
  // Nothing may open a handle between the end of the scope and this check, because Windows can
  // hand out the same value again.
  EXPECT_FALSE(GetHandleInformation(second, &flags));
}

TEST_F(capture_helper_device, a_texture_the_device_refuses_is_an_error) {
  ASSERT_TRUE(_devices.create_device({}));
  SharedTexture shared;
  EXPECT_FALSE(shared.create_texture(*_devices.device(), {0, 1080}, 87));
  EXPECT_EQ(_log.count("4|Failed to create NT shared texture: 0x80070057"), 1u) << _log.text();
  EXPECT_FALSE(shared.get_keyed_mutex());
}

struct RefusedStepCase {
  const char* name;
  // Runs the step on a machine that refuses it; false is the step's failure.
  std::function<bool(FakeCapturePlatform&, DeviceManager&)> step;
  std::string line;
};

class capture_helper_refused_step : public capture_helper_device,
                                    public ::testing::WithParamInterface<RefusedStepCase> {};

// Each refused set-up call names itself, with its HRESULT as the platform documents it.
TEST_P(capture_helper_refused_step, is_logged_with_its_hresult_in_hexadecimal) {
  EXPECT_FALSE(GetParam().step(_platform, _devices));
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_refused_step,
    ::testing::Values(RefusedStepCase{"interop_device",
                                      [](auto& platform, auto& devices) {
                                        platform.capture.winrt_device_result = E_NOINTERFACE;
                                        return devices.create_device({}) && devices.create_winrt_device();
                                      },
                                      "4|Failed to create interop device: 0x80004002"},
                      RefusedStepCase{"capture_item",
                                      [](auto& platform, auto&) {
                                        platform.capture.traits.item_failures = 1;
                                        FakeHelperClock clock;
                                        MonitorSelector selector(clock, platform);
                                        Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> item;
                                        return selector.select_monitor(
                                                   *parse_config_data(config_bytes(0, 2, u"", 0, 0))) &&
                                               selector.create_capture_item(item);
                                      },
                                      "4|Failed to create GraphicsCaptureItem for monitor: 0x80004005"},
                      RefusedStepCase{"shared_handle_of_a_removed_device",
                                      [](auto& platform, auto& devices) {
                                        SharedTexture shared;
                                        if (!devices.create_device({}) ||
                                            !shared.create_texture(*devices.device(), {64, 64}, 87) ||
                                            !shared.get_keyed_mutex()) {
                                          return true;
                                        }
                                        platform.d3d11.last_device()->remove(DXGI_ERROR_DEVICE_HUNG);
                                        return shared.create_shared_handle();
                                      },
                                      "4|Failed to create shared handle: 0x887A0005"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace capture_helper
