// The stand-ins for Direct3D 11 and Windows.Graphics.Capture hold the documented rules, refusals
// included: what they let through, Windows lets through too.

#include "capture_helper/frame_arrived_handler.h"
#include "capture_helper/testing/fake_capture_platform.h"

#include <gtest/gtest.h>

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;
using namespace testing;

// One adapter and driver type pair with the result that D3D11CreateDevice has to give for it.
struct DeviceRuleCase {
  const char* name;
  bool with_adapter;
  D3D_DRIVER_TYPE driver_type;
  HRESULT result;
};

class capture_helper_stand_in_device_rules : public ::testing::TestWithParam<DeviceRuleCase> {};

TEST_P(capture_helper_stand_in_device_rules, d3d11_create_device_takes_only_documented_adapter_and_driver_pairs) {
  FakeD3D11 d3d11;
  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  ComPtr<ID3D11Device> device;
  IDXGIAdapter* adapter = GetParam().with_adapter ? d3d11.adapters[0].Get() : nullptr;
  EXPECT_EQ(d3d11.create_device(adapter, GetParam().driver_type, 0, &level, 1, &device, nullptr, nullptr),
            GetParam().result);
  // A device comes back exactly when the call succeeds; a refusal must leave the pointer null.
  EXPECT_EQ(device != nullptr, SUCCEEDED(GetParam().result));
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_stand_in_device_rules,
    ::testing::Values(DeviceRuleCase{"adapter_unknown", true, D3D_DRIVER_TYPE_UNKNOWN, S_OK},
                      DeviceRuleCase{"adapter_hardware", true, D3D_DRIVER_TYPE_HARDWARE, E_INVALIDARG},
                      DeviceRuleCase{"no_adapter_unknown", false, D3D_DRIVER_TYPE_UNKNOWN, E_INVALIDARG},
                      DeviceRuleCase{"no_adapter_hardware", false, D3D_DRIVER_TYPE_HARDWARE, S_OK},
                      DeviceRuleCase{"no_adapter_warp", false, D3D_DRIVER_TYPE_WARP, DXGI_ERROR_UNSUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

// `keyed_mutex` says whether the finished texture offers IDXGIKeyedMutex; it is looked at only
// when creation succeeds.
struct TextureRuleCase {
  const char* name;
  UINT misc;
  UINT mips;
  UINT cpu_access;
  HRESULT result;
  bool keyed_mutex;
};

class capture_helper_stand_in_texture_rules : public ::testing::TestWithParam<TextureRuleCase> {};

TEST_P(capture_helper_stand_in_texture_rules, create_texture2d_holds_the_sharing_rules) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
  // A null level list with count 0 asks for the default feature levels.
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = 64;
  desc.Height = 32;
  desc.MipLevels = GetParam().mips;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.CPUAccessFlags = GetParam().cpu_access;
  desc.MiscFlags = GetParam().misc;
  ComPtr<ID3D11Texture2D> texture;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), GetParam().result);
  // Refused rows leave the pointer null and end here. For the others, As() is a QueryInterface,
  // which answers IDXGIKeyedMutex only when the texture has the SHARED_KEYEDMUTEX flag.
  if (texture) {
    ComPtr<IDXGIKeyedMutex> mutex;
    EXPECT_EQ(SUCCEEDED(texture.As(&mutex)), GetParam().keyed_mutex);
  }
}

constexpr UINT kShared = D3D11_RESOURCE_MISC_SHARED;
constexpr UINT kKeyed = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
constexpr UINT kNt = D3D11_RESOURCE_MISC_SHARED_NTHANDLE;

// The rows show that SHARED_NTHANDLE needs SHARED or SHARED_KEYEDMUTEX beside it, and that those
// two exclude each other. A keyed texture with two mip levels is refused, and so is CPU access
// with default usage, even when nothing is shared.
INSTANTIATE_TEST_SUITE_P(rows, capture_helper_stand_in_texture_rules,
                         ::testing::Values(TextureRuleCase{"keyed_nt_handle", kKeyed | kNt, 1, 0, S_OK, true},
                                           TextureRuleCase{"shared_nt_handle", kShared | kNt, 1, 0, S_OK, false},
                                           TextureRuleCase{"shared_only", kShared, 1, 0, S_OK, false},
                                           TextureRuleCase{"nt_handle_alone", kNt, 1, 0, E_INVALIDARG, false},
                                           TextureRuleCase{"shared_and_keyed", kShared | kKeyed, 1, 0, E_INVALIDARG,
                                                           false},
                                           TextureRuleCase{"keyed_with_mips", kKeyed | kNt, 2, 0, E_INVALIDARG, false},
                                           TextureRuleCase{"default_usage_with_cpu_access", 0, 1, D3D11_CPU_ACCESS_READ,
                                                           E_INVALIDARG, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Walks one mutex through a full exchange, so each step depends on the state left by the one
// before. Calls that fail must change nothing: after the refused release and the timeout on key 1,
// key 0 can still be taken.
TEST(capture_helper_stand_in_keyed_mutex, a_key_is_taken_only_as_it_was_last_released_and_released_only_when_held) {
  FakeKeyedMutex mutex;
  EXPECT_EQ(mutex.release(0), E_FAIL) << "not held";
  EXPECT_EQ(mutex.acquire(1, 200), static_cast<HRESULT>(WAIT_TIMEOUT)) << "made released with key 0";
  EXPECT_EQ(mutex.acquire(0, 200), S_OK);
  // The mutex is not recursive: the holder asking again for the same key times out, and its first
  // hold stays in place.
  EXPECT_EQ(mutex.acquire(0, 200), static_cast<HRESULT>(WAIT_TIMEOUT)) << "held already";
  EXPECT_EQ(mutex.release(1), S_OK);
  EXPECT_FALSE(mutex.host_can_acquire()) << "the host waits for key 0";
  // The mutex is free now but was released with key 1, so key 0 times out and the next line gets
  // it with key 1.
  EXPECT_EQ(mutex.acquire(0, 200), static_cast<HRESULT>(WAIT_TIMEOUT));
  EXPECT_EQ(mutex.acquire(1, 200), S_OK);
  EXPECT_EQ(mutex.release(0), S_OK);
  EXPECT_TRUE(mutex.host_can_acquire());
}

TEST(capture_helper_stand_in_shared_handle, needs_the_nt_handle_flag_and_takes_only_read_and_write_access) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  // Builds a 64 by 64 texture with the given sharing flags and returns its DXGI side. That
  // interface shares the texture's reference count, so it keeps the texture alive after the local
  // pointer is gone. EXPECT is used because ASSERT returns without a value, which a lambda with a
  // result does not allow.
  auto make = [&](UINT misc) {
    D3D11_TEXTURE2D_DESC desc{64, 64, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, misc};
    ComPtr<ID3D11Texture2D> texture;
    EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
    ComPtr<IDXGIResource1> resource;
    EXPECT_EQ(texture.As(&resource), S_OK);
    return resource;
  };
  HANDLE handle = nullptr;
  EXPECT_EQ(make(kShared)->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle), E_INVALIDARG);
  const auto keyed = make(kKeyed | kNt);
  // GENERIC_ALL is a bit outside DXGI_SHARED_RESOURCE_READ and DXGI_SHARED_RESOURCE_WRITE, so it
  // is refused although the texture itself could be shared. Read access alone is enough on the
  // next line.
  EXPECT_EQ(keyed->CreateSharedHandle(nullptr, GENERIC_ALL, nullptr, &handle), E_INVALIDARG);
  ASSERT_EQ(keyed->CreateSharedHandle(nullptr, DXGI_SHARED_RESOURCE_READ, nullptr, &handle), S_OK);
  CloseHandle(handle);
}

// Builds the chain that a frame pool needs: a Direct3D device, its DXGI interface, the WinRT
// device around that, and then a free-threaded pool from the activation factory. Each step uses
// the result of the one before, so the order is fixed.
class capture_helper_stand_in_capture_system : public ::testing::Test {
 protected:
  capture_helper_stand_in_capture_system() {
    ComPtr<ID3D11Device> device;
    _platform.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr);
    ComPtr<IDXGIDevice> dxgi;
    device.As(&dxgi);
    ComPtr<IInspectable> inspectable;
    _platform.create_winrt_device(dxgi.Get(), &inspectable);
    inspectable.As(&_device);
    ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> statics;
    _platform.activation_factory(wgc::kFramePoolClass, statics);
    ComPtr<wgc::IDirect3D11CaptureFramePool> pool;
    // The pool has a single buffer, so one undelivered or unreleased frame is enough to exhaust
    // it.
    statics->CreateFreeThreaded(_device.Get(), 87, 1, {64, 64}, &pool);
    // The same pool as its concrete type, since deliver_frame is not part of the WinRT interface.
    _pool = _platform.capture.pool();
    _item = make_fake<FakeCaptureItem>(wgc::SizeInt32{64, 64});
  }

  FakeCapturePlatform _platform;
  ComPtr<wgc::IDirect3DDevice> _device;
  ComPtr<FakeFramePool> _pool;
  ComPtr<FakeCaptureItem> _item;
};

// Follows the one buffer through its states: free but not capturing, holding a queued frame, held
// by a taken frame, and free again. The numbers passed are frame times and differ so that each
// delivery can be told apart.
TEST_F(capture_helper_stand_in_capture_system, frames_come_only_while_capturing_and_while_a_buffer_is_free) {
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), S_OK);
  EXPECT_FALSE(_pool->deliver_frame(1)) << "not started";
  ASSERT_EQ(session->StartCapture(), S_OK);
  EXPECT_TRUE(_pool->deliver_frame(2));
  EXPECT_FALSE(_pool->deliver_frame(3)) << "the only buffer holds frame 2";
  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  ASSERT_EQ(_pool->TryGetNextFrame(&frame), S_OK);
  ASSERT_NE(frame, nullptr);
  EXPECT_FALSE(_pool->deliver_frame(4)) << "taken, not yet released";
  // Dropping the last reference to the frame gives its buffer back. Without this the next delivery
  // would be refused like the one before.
  frame.Reset();
  EXPECT_TRUE(_pool->deliver_frame(5));
}

TEST_F(capture_helper_stand_in_capture_system, a_closed_pool_refuses_everything_with_ro_e_closed) {
  ComPtr<wgc::IClosable> closable;
  // Close belongs to IClosable, a separate interface that the pool object also has to answer for.
  ASSERT_EQ(_pool.As(&closable), S_OK);
  ASSERT_EQ(closable->Close(), S_OK);
  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  ComPtr<wgc::IGraphicsCaptureSession> session;
  EventRegistrationToken token{};
  EXPECT_EQ(_pool->TryGetNextFrame(&frame), kClosed);
  // The arguments here and in the calls below are valid ones, so the closed state is the only
  // reason left to refuse them.
  EXPECT_EQ(_pool->Recreate(_device.Get(), 87, 2, {64, 64}), kClosed);
  EXPECT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), kClosed);
  const auto handler = FrameArrivedHandler::make([](IInspectable*) { return S_OK; });
  EXPECT_EQ(_pool->add_FrameArrived(handler.Get(), &token), kClosed);
}

TEST_F(capture_helper_stand_in_capture_system, unknown_classes_and_interfaces_are_refused) {
  ComPtr<wgc::IApiInformationStatics> info;
  // 0x80040154 is REGDB_E_CLASSNOTREG, the result for a class name that is not registered. A known
  // class without the interface asked for gives E_NOINTERFACE instead, as the next check shows.
  EXPECT_EQ(_platform.activation_factory(L"Windows.Graphics.Capture.Nothing", info), static_cast<HRESULT>(0x80040154));
  ComPtr<wgc::IDirect3D11CaptureFramePoolStatics> first_statics;
  EXPECT_EQ(_platform.activation_factory(wgc::kFramePoolClass, first_statics), E_NOINTERFACE)
      << "the helper asks for the free-threaded statics only";
  ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
  ASSERT_EQ(_platform.activation_factory(wgc::kGraphicsCaptureItemClass, interop), S_OK);
  ComPtr<wgc::IGraphicsCaptureItem> item;
  // The interop factory itself is available; the refusal comes from the null monitor handle.
  EXPECT_EQ(interop->CreateForMonitor(nullptr, __uuidof(wgc::IGraphicsCaptureItem),
                                      reinterpret_cast<void**>(item.GetAddressOf())),
            E_INVALIDARG);
}

}  // namespace
}  // namespace capture_helper
