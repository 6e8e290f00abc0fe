// The stand-ins for Direct3D 11 and Windows.Graphics.Capture hold the documented rules, refusals
// included: what they let through, Windows lets through too.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/capture_event_handler.h"
#include "capture_helper/testing/fake_capture_platform.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <thread>

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;
using namespace testing;
using win32::testing::wait_until;

// Puts the fake Direct3D 11 device, keyed mutex and capture system through accepted and refused
// calls, and checks the HRESULT together with the state left behind. Rule tables such as this one
// feed parameterized tests: a row holds the arguments and the expected answer, and its name
// becomes the test's suffix. The mutex tests work on a bare FakeKeyedMutex, while the device tests
// create a device through FakeD3D11 and reach the fake behind it with last_device(). The capture
// tests share a fixture that builds device, frame pool and item in that order. The list behind
// unexpected_calls() outlives a single object, so the test that reads it clears it first and last.
struct DeviceRuleCase {
  const char* name;
  bool with_adapter;
  D3D_DRIVER_TYPE driver_type;
  HRESULT result;
};

class capture_helper_stand_in_device_rules : public ::testing::TestWithParam<DeviceRuleCase> {};

// Passes one adapter and driver type pair to create_device and checks both ways it reports the
// outcome, the HRESULT and the out pointer.
TEST_P(capture_helper_stand_in_device_rules, d3d11_create_device_takes_only_documented_adapter_and_driver_pairs) {
  FakeD3D11 d3d11;
  const D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
  ComPtr<ID3D11Device> device;
  IDXGIAdapter* adapter = GetParam().with_adapter ? d3d11.adapters[0].Get() : nullptr;
  EXPECT_EQ(d3d11.create_device(adapter, GetParam().driver_type, 0, &level, 1, &device, nullptr, nullptr),
            GetParam().result);
  // A refused call must leave the pointer null, and an accepted one must fill it, so callers may
  // test either.
  EXPECT_EQ(device != nullptr, SUCCEEDED(GetParam().result));
}

// An explicit adapter goes only with the UNKNOWN driver type, and a null adapter needs a concrete
// type: adapter plus HARDWARE is E_INVALIDARG, null plus HARDWARE is S_OK. The WARP row expects a
// different code, which tells an unsupported driver from a badly formed call.
INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_stand_in_device_rules,
    ::testing::Values(DeviceRuleCase{"adapter_unknown", true, D3D_DRIVER_TYPE_UNKNOWN, S_OK},
                      DeviceRuleCase{"adapter_hardware", true, D3D_DRIVER_TYPE_HARDWARE, E_INVALIDARG},
                      DeviceRuleCase{"no_adapter_unknown", false, D3D_DRIVER_TYPE_UNKNOWN, E_INVALIDARG},
                      DeviceRuleCase{"no_adapter_hardware", false, D3D_DRIVER_TYPE_HARDWARE, S_OK},
                      DeviceRuleCase{"no_adapter_warp", false, D3D_DRIVER_TYPE_WARP, DXGI_ERROR_UNSUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

// The first three values after the name go into the texture description. keyed_mutex is compared
// only when a texture was made, so its value in a refused row has no effect.
struct TextureRuleCase {
  const char* name;
  UINT misc;
  UINT mips;
  UINT cpu_access;
  HRESULT result;
  bool keyed_mutex;
};

class capture_helper_stand_in_texture_rules : public ::testing::TestWithParam<TextureRuleCase> {};

// Everything in the description that does not come from the row stays fixed at plain valid values,
// so a refusal can be put down to the row's flags, mip count or CPU access.
TEST_P(capture_helper_stand_in_texture_rules, create_texture2d_holds_the_sharing_rules) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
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
  // Refused rows end here, since the pointer stays null. For the others, the query for
  // IDXGIKeyedMutex must succeed exactly when the texture was made with the keyed mutex flag.
  if (texture) {
    ComPtr<IDXGIKeyedMutex> mutex;
    EXPECT_EQ(SUCCEEDED(texture.As(&mutex)), GetParam().keyed_mutex);
  }
}

// These short forms of the sharing flags also serve the shared handle rows further down.
constexpr UINT kShared = D3D11_RESOURCE_MISC_SHARED;
constexpr UINT kKeyed = D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
constexpr UINT kNt = D3D11_RESOURCE_MISC_SHARED_NTHANDLE;

// The NT handle flag needs one of the two sharing flags beside it, and those two exclude each
// other. So keyed plus NT handle passes, NT handle alone fails, and shared plus keyed fails. The
// keyed row with 2 mips differs from the first row only in its mip count, which is therefore what
// gets it refused.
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

// Walks one mutex through a full round trip: key 0 is taken, released as 1, taken as 1 and
// released as 0 again. The refused calls in between must leave the state untouched, or the next
// expected S_OK would not come.
TEST(capture_helper_stand_in_keyed_mutex, a_key_is_taken_only_as_it_was_last_released_and_released_only_when_held) {
  FakeKeyedMutex mutex;
  EXPECT_EQ(mutex.release(0), E_FAIL) << "not held";
  // WAIT_TIMEOUT is a small positive number, so as an HRESULT it passes SUCCEEDED. Code that
  // acquires the key must compare with S_OK to know that it holds it.
  EXPECT_EQ(mutex.acquire(1, 0), static_cast<HRESULT>(WAIT_TIMEOUT)) << "made released with key 0";
  EXPECT_EQ(mutex.acquire(0, 0), S_OK);
  EXPECT_EQ(mutex.acquire(0, 0), static_cast<HRESULT>(WAIT_TIMEOUT)) << "held already";
  // The key given on release need not be the one acquired. Releasing with 1 makes 1 the only key
  // that opens the mutex, which is why the acquire with 0 below times out although nobody holds
  // it.
  EXPECT_EQ(mutex.release(1), S_OK);
  EXPECT_FALSE(mutex.host_can_acquire()) << "the host waits for key 0";
  EXPECT_EQ(mutex.acquire(0, 0), static_cast<HRESULT>(WAIT_TIMEOUT));
  EXPECT_EQ(mutex.acquire(1, 0), S_OK);
  EXPECT_EQ(mutex.release(0), S_OK);
  EXPECT_TRUE(mutex.host_can_acquire());
}

// AcquireSync stalls its caller until the owner releases with the key asked for, or its wait ends.
TEST(capture_helper_stand_in_keyed_mutex, a_second_acquirer_stalls_until_release_or_its_time_out) {
  FakeKeyedMutex mutex;
  // The first acquire takes the key and keeps it, so the timed acquire below cannot succeed even
  // though it comes from the same thread: ownership is not recursive.
  ASSERT_EQ(mutex.acquire(0, 0), S_OK);

  // Read before the call, so the measured span covers the whole wait and cannot come out shorter
  // than the 50 ms asked for.
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(mutex.acquire(0, 50), static_cast<HRESULT>(WAIT_TIMEOUT));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(50)) << "it waited out its time";

  // Starts as a value that acquire is not expected to return, so a result that was never written
  // cannot pass for S_OK. The waiter writes it and this thread reads it only after join(), so it
  // needs no lock.
  HRESULT second = E_PENDING;
  std::thread waiter([&] { second = mutex.acquire(0, 30000); });
  // The release must come after the waiter has stalled. If it came earlier, the second acquire
  // would find the key free and the test would show nothing about waking a waiter.
  wait_until([&] { return mutex.waiting() != 0; });
  ASSERT_EQ(mutex.waiting(), 1) << "the second acquirer stalls";
  ASSERT_EQ(mutex.release(0), S_OK);
  waiter.join();
  EXPECT_EQ(second, S_OK) << "and takes the key once it is released";
  EXPECT_TRUE(mutex.held_by_helper());
}

// The two times decide the result: the acquire succeeds when hold_ms ends before wait_ms, and
// times out when wait_ms ends first.
struct HostHoldCase {
  const char* name;
  DWORD hold_ms;
  DWORD wait_ms;
  HRESULT result;
};

class capture_helper_stand_in_host_hold : public ::testing::TestWithParam<HostHoldCase> {};

// A host that holds key 0 holds it for real: the acquirer stalls until the host gives it back or
// its own wait ends, whichever comes first.
TEST_P(capture_helper_stand_in_host_hold, an_acquirer_stalls_while_the_host_holds_the_key) {
  FakeKeyedMutex mutex;
  // The hold is set up without a second acquirer in the test: the fake gives the key back by
  // itself once the time is over.
  mutex.host_holds_for(GetParam().hold_ms);
  EXPECT_TRUE(mutex.held_by_host());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(mutex.acquire(0, GetParam().wait_ms), GetParam().result);
  const auto waited = std::chrono::steady_clock::now() - began;
  // Both rows have a minimum of 60 ms, once for the hold and once for the wait. Only a lower bound
  // is checked, so a slow machine cannot fail the test by waking late.
  EXPECT_GE(waited, std::chrono::milliseconds(std::min(GetParam().hold_ms, GetParam().wait_ms)));
  // A timed-out acquire must not leave the helper marked as the owner.
  EXPECT_EQ(mutex.held_by_helper(), GetParam().result == S_OK);
}

// The two times lie far apart, 60 against 5000 ms, so scheduling delays do not change which of
// them ends first.
INSTANTIATE_TEST_SUITE_P(rows, capture_helper_stand_in_host_hold,
                         ::testing::Values(HostHoldCase{"given_back_within_the_wait", 60, 5000, S_OK},
                                           HostHoldCase{"held_past_the_wait", 5000, 60,
                                                        static_cast<HRESULT>(WAIT_TIMEOUT)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The owner ended holding the key: the texture and its mutex are no longer consistent, and stay so
// until both are made again.
TEST(capture_helper_stand_in_keyed_mutex, an_abandoned_mutex_answers_every_acquire_so_and_hands_out_nothing) {
  FakeKeyedMutex mutex;
  mutex.host_abandons();
  // The second attempt shows that the first does not use up the abandoned state. This differs from
  // an ordinary Win32 mutex, where WAIT_ABANDONED hands ownership to the waiter. As an HRESULT
  // this value also passes SUCCEEDED, so a caller has to look for it explicitly.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(mutex.acquire(0, 0), static_cast<HRESULT>(WAIT_ABANDONED)) << attempt;
    EXPECT_FALSE(mutex.held_by_helper());
  }
  // No acquire gave out the key, so there is nothing to release.
  EXPECT_EQ(mutex.release(0), E_FAIL) << "not held";
}

// A Use marks the context as busy for as long as the object lives. The test nests two of them on
// one thread to stand for an overlap, which works because the fake counts live uses and does not
// compare thread ids.
TEST(capture_helper_stand_in_immediate_context, a_use_that_begins_while_another_runs_is_recorded) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  FakeImmediateContext& context = d3d11.last_device()->context();
  // The list is shared state, so entries left from elsewhere would spoil the empty check below.
  unexpected_calls().clear();
  { const FakeImmediateContext::Use first(context, "first"); }
  { const FakeImmediateContext::Use second(context, "second"); }
  EXPECT_TRUE(unexpected_calls().names().empty()) << "one use after the other";
  {
    const FakeImmediateContext::Use outer(context, "CopyResource");
    const FakeImmediateContext::Use inner(context, "AcquireSync");
    // Both objects are alive here, hence the count of 2. It is the second one, made while the
    // first still ran, that gets recorded by name.
    EXPECT_EQ(context.users(), 2);
  }
  EXPECT_EQ(unexpected_calls().names(),
            std::vector<std::string>{"immediate context used by two threads at once: AcquireSync"});
  // The recorded call was provoked on purpose, so it is taken out again before other code looks at
  // the list.
  unexpected_calls().clear();
}

// A device gone after a driver update, an adapter switch or a GPU reset answers as documented.
TEST(capture_helper_stand_in_device, a_removed_device_answers_device_removed_and_tells_its_reason) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  // The textures and the key are made while the device still works, because creation is refused
  // after the removal. The first texture carries the sharing flags, and its keyed mutex is the one
  // tested below.
  D3D11_TEXTURE2D_DESC desc{64,
                            64,
                            1,
                            1,
                            DXGI_FORMAT_B8G8R8A8_UNORM,
                            {1, 0},
                            D3D11_USAGE_DEFAULT,
                            0,
                            0,
                            D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX | D3D11_RESOURCE_MISC_SHARED_NTHANDLE};
  ComPtr<ID3D11Texture2D> shared;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &shared), S_OK);
  // The same description without sharing flags gives a plain source texture for the copy.
  desc.MiscFlags = 0;
  ComPtr<ID3D11Texture2D> frame;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &frame), S_OK);
  ComPtr<IDXGIKeyedMutex> key;
  ASSERT_EQ(shared.As(&key), S_OK);
  EXPECT_EQ(device->GetDeviceRemovedReason(), S_OK);

  // The reason passed in comes back only from GetDeviceRemovedReason. The other calls answer the
  // general DXGI_ERROR_DEVICE_REMOVED, so a caller has to ask for the reason separately.
  d3d11.last_device()->remove(DXGI_ERROR_DEVICE_HUNG);

  EXPECT_EQ(device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_HUNG);
  // Key 0 was free, so this acquire would have succeeded before the removal. The release would
  // otherwise fail for not holding the key, so the removal takes precedence over the mutex's own
  // rules.
  EXPECT_EQ(key->AcquireSync(0, 0), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(key->ReleaseSync(0), DXGI_ERROR_DEVICE_REMOVED);
  ComPtr<ID3D11Texture2D> another;
  EXPECT_EQ(device->CreateTexture2D(&desc, nullptr, &another), DXGI_ERROR_DEVICE_REMOVED);
  ComPtr<ID3D11DeviceContext> context;
  device->GetImmediateContext(&context);
  // CopyResource returns nothing, so a caller cannot see that it failed. The fake still records
  // the call and marks it as not valid.
  context->CopyResource(shared.Get(), frame.Get());
  const auto copies = d3d11.last_device()->context().copies();
  // Stops the test before copies[0] is read from an empty list.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_FALSE(copies[0].valid) << "a removed device copies nothing";
}

// ID3D11Device4's device-removed event is signalled at the removal itself, with no call failing
// first; one registered on a device already gone is signalled at once.
TEST(capture_helper_stand_in_device, registered_device_removed_events_are_signalled_at_the_removal) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  ComPtr<ID3D11Device4> device4;
  ASSERT_EQ(device.As(&device4), S_OK);
  // Both events are manual-reset and start unsignalled, so a zero-time wait reads their state
  // without changing it.
  win32::UniqueEvent kept(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  win32::UniqueEvent dropped(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD kept_cookie = 0;
  DWORD dropped_cookie = 0;
  ASSERT_EQ(device4->RegisterDeviceRemovedEvent(kept.get(), &kept_cookie), S_OK);
  ASSERT_EQ(device4->RegisterDeviceRemovedEvent(dropped.get(), &dropped_cookie), S_OK);
  EXPECT_NE(kept_cookie, dropped_cookie);
  // Only this registration is taken back before the removal. The cookies must differ, or the call
  // could drop the wrong event.
  device4->UnregisterDeviceRemoved(dropped_cookie);
  // Shows that registering alone does not signal, so the signal seen after remove() comes from the
  // removal.
  EXPECT_EQ(WaitForSingleObject(kept.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  d3d11.last_device()->remove(DXGI_ERROR_DEVICE_RESET);
  EXPECT_EQ(WaitForSingleObject(kept.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(dropped.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "unregistered";

  // Registered after the removal, so no later change would signal it. Without the immediate
  // signal, a helper that registers late would wait for ever.
  win32::UniqueEvent late(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD late_cookie = 0;
  ASSERT_EQ(device4->RegisterDeviceRemovedEvent(late.get(), &late_cookie), S_OK);
  EXPECT_EQ(WaitForSingleObject(late.get(), 0), WAIT_OBJECT_0);
  device4->UnregisterDeviceRemoved(kept_cookie);
  device4->UnregisterDeviceRemoved(late_cookie);
}

// The device itself is still created with S_OK. Only the query for ID3D11Device4 fails, so a
// caller must treat the removed event as optional.
TEST(capture_helper_stand_in_device, a_device_without_the_windows_10_interface_offers_no_device_removed_event) {
  FakeD3D11 d3d11;
  d3d11.offers_device4 = false;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  ComPtr<ID3D11Device4> device4;
  EXPECT_EQ(device.As(&device4), E_NOINTERFACE);
}

// The misc flags in every row are ones that CreateTexture2D accepts, so a refusal can come only
// from CreateSharedHandle. with_handle set to false passes a null out pointer.
struct SharedHandleCase {
  const char* name;
  UINT misc;
  DWORD access;
  bool with_handle;
  HRESULT result;
};

class capture_helper_stand_in_shared_handle : public ::testing::TestWithParam<SharedHandleCase> {};

// CreateSharedHandle takes the generic rights as well as DXGI_SHARED_RESOURCE_READ and _WRITE, and
// answers an invalid call with DXGI_ERROR_INVALID_CALL.
TEST_P(capture_helper_stand_in_shared_handle, needs_the_nt_handle_flag_and_documented_access_rights) {
  FakeD3D11 d3d11;
  ComPtr<ID3D11Device> device;
  ASSERT_EQ(d3d11.create_device(nullptr, D3D_DRIVER_TYPE_HARDWARE, 0, nullptr, 0, &device, nullptr, nullptr), S_OK);
  D3D11_TEXTURE2D_DESC desc{
      64, 64, 1, 1, DXGI_FORMAT_B8G8R8A8_UNORM, {1, 0}, D3D11_USAGE_DEFAULT, 0, 0, GetParam().misc};
  ComPtr<ID3D11Texture2D> texture;
  ASSERT_EQ(device->CreateTexture2D(&desc, nullptr, &texture), S_OK);
  ComPtr<IDXGIResource1> resource;
  ASSERT_EQ(texture.As(&resource), S_OK);

  // Starts as null so that the check after the call can tell whether a refused call wrote a
  // handle.
  HANDLE handle = nullptr;
  EXPECT_EQ(
      resource->CreateSharedHandle(nullptr, GetParam().access, nullptr, GetParam().with_handle ? &handle : nullptr),
      GetParam().result);
  EXPECT_EQ(handle != nullptr, SUCCEEDED(GetParam().result));
  // An NT handle belongs to the caller and keeps the resource referenced until it is closed.
  if (handle != nullptr) {
    CloseHandle(handle);
  }
}

constexpr DWORD kReadWrite = DXGI_SHARED_RESOURCE_READ | DXGI_SHARED_RESOURCE_WRITE;

// One right outside the accepted set spoils the whole mask: read and write pass, but the same two
// with DELETE are refused. A mask of 0 is refused as well, so a caller has to name at least one
// right.
INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_stand_in_shared_handle,
    ::testing::Values(
        SharedHandleCase{"read_and_write", kKeyed | kNt, kReadWrite, true, S_OK},
        SharedHandleCase{"read_only", kKeyed | kNt, DXGI_SHARED_RESOURCE_READ, true, S_OK},
        SharedHandleCase{"generic_all", kKeyed | kNt, GENERIC_ALL, true, S_OK},
        SharedHandleCase{"generic_read_and_write", kShared | kNt, GENERIC_READ | GENERIC_WRITE, true, S_OK},
        SharedHandleCase{"no_rights", kKeyed | kNt, 0, true, DXGI_ERROR_INVALID_CALL},
        SharedHandleCase{"a_right_it_does_not_take", kKeyed | kNt, kReadWrite | DELETE, true, DXGI_ERROR_INVALID_CALL},
        SharedHandleCase{"without_the_nt_handle_flag", kShared, kReadWrite, true, DXGI_ERROR_INVALID_CALL},
        SharedHandleCase{"nowhere_to_put_the_handle", kKeyed | kNt, kReadWrite, false, DXGI_ERROR_INVALID_CALL}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a capture system ready for use, with a hardware device, a free-threaded frame pool and a
// 64 by 64 item. No session exists yet, so tests that need frames create one and start it
// themselves.
class capture_helper_stand_in_capture_system : public ::testing::Test {
 protected:
  // Each step needs the one before: the Direct3D device gives its DXGI interface, that is wrapped
  // as a WinRT device, and the pool is created on the wrapper. The results are not checked here,
  // so a failed step shows up later as a null member.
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
    // The pool gets a single buffer, so one frame that is queued or held is enough to block the
    // next. The tests below count on this.
    statics->CreateFreeThreaded(_device.Get(), 87, 1, {64, 64}, &pool);
    // The local pointer is the public interface. The member points to the fake, which adds calls
    // such as queue_frame and handler_count.
    _pool = _platform.capture.pool();
    // Made on the test's own thread, which is the thread whose message queue must later carry the
    // Closed event.
    _item = make_fake<FakeCaptureItem>(wgc::SizeInt32{64, 64});
  }

  // Declared first and so destroyed last, after the device, pool and item below have dropped their
  // references.
  FakeCapturePlatform _platform;
  ComPtr<wgc::IDirect3DDevice> _device;
  ComPtr<FakeFramePool> _pool;
  ComPtr<FakeCaptureItem> _item;
};

TEST_F(capture_helper_stand_in_capture_system, frames_come_only_while_capturing_and_while_a_buffer_is_free) {
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), S_OK);
  // A session alone is not enough: without StartCapture the frame is refused although the buffer
  // is free.
  EXPECT_FALSE(_pool->deliver_frame(1)) << "not started";
  ASSERT_EQ(session->StartCapture(), S_OK);
  EXPECT_TRUE(_pool->deliver_frame(2));
  EXPECT_FALSE(_pool->deliver_frame(3)) << "the only buffer holds frame 2";
  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  ASSERT_EQ(_pool->TryGetNextFrame(&frame), S_OK);
  ASSERT_NE(frame, nullptr);
  // Taking the frame out of the pool does not free its buffer. The buffer stays in use until the
  // last reference to the frame goes.
  EXPECT_FALSE(_pool->deliver_frame(4)) << "taken, not yet released";
  // Dropping the reference gives the buffer back, so holding a frame for long costs the capture
  // its next ones.
  frame.Reset();
  EXPECT_TRUE(_pool->deliver_frame(5));
}

// Recreate makes new buffers; a frame taken before gives its buffer back to the set it came from,
// never a slot of the new one, which may hold a newer frame.
TEST_F(capture_helper_stand_in_capture_system, a_frame_held_across_recreate_gives_back_only_its_own_buffer) {
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), S_OK);
  ASSERT_EQ(session->StartCapture(), S_OK);
  ASSERT_TRUE(_pool->queue_frame(1));
  ComPtr<wgc::IDirect3D11CaptureFrame> old_frame;
  ASSERT_EQ(_pool->TryGetNextFrame(&old_frame), S_OK);
  ASSERT_NE(old_frame, nullptr);

  // Same size and same count as before, so any change in what can be queued comes from the new set
  // of buffers and not from a larger pool.
  ASSERT_EQ(_pool->Recreate(_device.Get(), 87, 1, {64, 64}), S_OK);
  ASSERT_TRUE(_pool->queue_frame(2)) << "the new buffer is free";
  EXPECT_FALSE(_pool->queue_frame(3)) << "and now taken by frame 2";
  // The single new buffer still holds frame 2 at this point. If the old frame freed a slot in the
  // new set, frame 4 would be accepted and two frames would share one buffer.
  old_frame.Reset();
  EXPECT_FALSE(_pool->queue_frame(4)) << "the old frame's buffer is not one of the new pool's";
  ComPtr<wgc::IDirect3D11CaptureFrame> new_frame;
  ASSERT_EQ(_pool->TryGetNextFrame(&new_frame), S_OK);
  // Only the release of a frame from the new set makes room, which is why frame 5 is accepted.
  new_frame.Reset();
  EXPECT_TRUE(_pool->queue_frame(5));
}

// A frame tells the size its content was rendered at, the item's; its buffer keeps the pool's.
TEST_F(capture_helper_stand_in_capture_system, frames_carry_the_item_s_size_as_their_content_size) {
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), S_OK);
  ASSERT_EQ(session->StartCapture(), S_OK);
  // The item changes before the frame is queued and the pool is not recreated. The frame then
  // reports 128 by 32 as content while its surface stays 64 by 64, so the content size must not be
  // taken for the texture's size.
  _item->resize({128, 32});
  ASSERT_TRUE(_pool->queue_frame(1));
  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  ASSERT_EQ(_pool->TryGetNextFrame(&frame), S_OK);
  wgc::SizeInt32 content{};
  ASSERT_EQ(frame->get_ContentSize(&content), S_OK);
  EXPECT_EQ(content.Width, 128);
  EXPECT_EQ(content.Height, 32);
  ComPtr<wgc::IDirect3DSurface> surface;
  ASSERT_EQ(frame->get_Surface(&surface), S_OK);
  wgc::Direct3DSurfaceDescription description{};
  ASSERT_EQ(surface->get_Description(&description), S_OK);
  EXPECT_EQ(description.Width, 64);
  EXPECT_EQ(description.Height, 64);
}

TEST_F(capture_helper_stand_in_capture_system, a_closed_item_raises_closed_once_per_subscriber_and_frames_stop) {
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), S_OK);
  ASSERT_EQ(session->StartCapture(), S_OK);
  int raised = 0;
  // Kept only to compare addresses, so no reference is taken.
  IInspectable* sender = nullptr;
  const auto kept = CaptureItemClosedHandler::make([&](IInspectable* from) {
    ++raised;
    sender = from;
    return S_OK;
  });
  // Subscribed and then removed before the close. If it is called at all, it fails the test.
  const auto removed = CaptureItemClosedHandler::make([&](IInspectable*) {
    ADD_FAILURE() << "raised after remove_Closed";
    return S_OK;
  });
  EventRegistrationToken kept_token{};
  EventRegistrationToken removed_token{};
  ASSERT_EQ(_item->add_Closed(kept.Get(), &kept_token), S_OK);
  ASSERT_EQ(_item->add_Closed(removed.Get(), &removed_token), S_OK);
  EXPECT_NE(kept_token.value, removed_token.value);
  // Removing the same token twice must succeed both times, so clean-up code may run again without
  // a special case.
  ASSERT_EQ(_item->remove_Closed(removed_token), S_OK);
  EXPECT_EQ(_item->remove_Closed(removed_token), S_OK) << "an unknown token is no error";

  // Closed from another thread: it reaches the subscribers only through this thread's message
  // queue, the thread that made the item.
  std::thread closer([&] { EXPECT_EQ(_item->close(), S_OK); });
  // The join also shows that close() does not wait for the handlers. This thread is not pumping
  // messages yet, so a close that waited for them would hang here.
  closer.join();
  EXPECT_EQ(raised, 0) << "not on the closing thread, nor before this thread pumps";
  // Frames stop at the close itself, before the subscribers have heard of it.
  EXPECT_FALSE(_pool->queue_frame(1)) << "nothing captures a closed item";
  bool quit = false;
  EXPECT_TRUE(pump_pending_messages(quit));
  EXPECT_EQ(raised, 1);
  // A class with several WinRT interfaces has an IInspectable base in each, possibly at different
  // addresses. The inner cast picks the one that belongs to IGraphicsCaptureItem, so that equal
  // objects compare equal.
  EXPECT_EQ(sender, static_cast<IInspectable*>(static_cast<wgc::IGraphicsCaptureItem*>(_item.Get())));
}

// The capture system's own objects: frames, pools and their buffers come from the device.
TEST_F(capture_helper_stand_in_capture_system, a_removed_device_refuses_frames_and_pools) {
  ComPtr<wgc::IGraphicsCaptureSession> session;
  ASSERT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), S_OK);
  ASSERT_EQ(session->StartCapture(), S_OK);
  // A frame is already waiting when the device goes, yet TryGetNextFrame below must refuse to hand
  // it out.
  ASSERT_TRUE(_pool->queue_frame(1));
  _platform.d3d11.last_device()->remove(DXGI_ERROR_DEVICE_HUNG);

  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  EXPECT_EQ(_pool->TryGetNextFrame(&frame), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(frame, nullptr);
  EXPECT_FALSE(_pool->queue_frame(2)) << "a removed device renders no new frame";
  EXPECT_EQ(_pool->Recreate(_device.Get(), 87, 2, {64, 64}), DXGI_ERROR_DEVICE_REMOVED);
  ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> statics;
  // The factory does not depend on the device and still answers. It is the creation of a pool on
  // the removed device that fails.
  ASSERT_EQ(_platform.activation_factory(wgc::kFramePoolClass, statics), S_OK);
  ComPtr<wgc::IDirect3D11CaptureFramePool> another;
  EXPECT_EQ(statics->CreateFreeThreaded(_device.Get(), 87, 1, {64, 64}, &another), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(another, nullptr);
}

// handlers_at_close() stays empty until Close, which keeps "not closed yet" apart from "closed
// with 0 handlers". The count is noted before the handlers are let go, so it reads 1 while
// handler_count() is already 0.
TEST_F(capture_helper_stand_in_capture_system, a_pool_notes_the_handlers_still_subscribed_when_it_was_closed) {
  const auto handler = FrameArrivedHandler::make([](IInspectable*) { return S_OK; });
  EventRegistrationToken token{};
  ASSERT_EQ(_pool->add_FrameArrived(handler.Get(), &token), S_OK);
  EXPECT_EQ(_pool->handlers_at_close(), std::nullopt);
  ComPtr<wgc::IClosable> closable;
  ASSERT_EQ(_pool.As(&closable), S_OK);
  ASSERT_EQ(closable->Close(), S_OK);
  EXPECT_EQ(_pool->handlers_at_close(), 1);
  EXPECT_EQ(_pool->handler_count(), 0) << "Close lets go of them all the same";
}

// The pool, item and device are the ones that work in the other tests, so the closed state is what
// makes these calls fail.
TEST_F(capture_helper_stand_in_capture_system, a_closed_pool_refuses_everything_with_ro_e_closed) {
  ComPtr<wgc::IClosable> closable;
  ASSERT_EQ(_pool.As(&closable), S_OK);
  ASSERT_EQ(closable->Close(), S_OK);
  ComPtr<wgc::IDirect3D11CaptureFrame> frame;
  ComPtr<wgc::IGraphicsCaptureSession> session;
  EventRegistrationToken token{};
  EXPECT_EQ(_pool->TryGetNextFrame(&frame), kClosed);
  EXPECT_EQ(_pool->Recreate(_device.Get(), 87, 2, {64, 64}), kClosed);
  EXPECT_EQ(_pool->CreateCaptureSession(_item.Get(), &session), kClosed);
  const auto handler = FrameArrivedHandler::make([](IInspectable*) { return S_OK; });
  EXPECT_EQ(_pool->add_FrameArrived(handler.Get(), &token), kClosed);
}

TEST_F(capture_helper_stand_in_capture_system, unknown_classes_and_interfaces_are_refused) {
  ComPtr<wgc::IApiInformationStatics> info;
  // An unknown class and a known class asked for an interface it lacks give different codes, so a
  // caller can tell the two apart.
  EXPECT_EQ(_platform.activation_factory(L"Windows.Graphics.Capture.Nothing", info), static_cast<HRESULT>(0x80040154));
  ComPtr<wgc::IDirect3D11CaptureFramePoolStatics> first_statics;
  EXPECT_EQ(_platform.activation_factory(wgc::kFramePoolClass, first_statics), E_NOINTERFACE)
      << "the helper asks for the free-threaded statics only";
  ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
  ASSERT_EQ(_platform.activation_factory(wgc::kGraphicsCaptureItemClass, interop), S_OK);
  ComPtr<wgc::IGraphicsCaptureItem> item;
  // The null monitor is what makes this call invalid, since the interface id and the out pointer
  // are both proper ones.
  EXPECT_EQ(interop->CreateForMonitor(nullptr, __uuidof(wgc::IGraphicsCaptureItem),
                                      reinterpret_cast<void**>(item.GetAddressOf())),
            E_INVALIDARG);
}

}  // namespace
}  // namespace capture_helper
