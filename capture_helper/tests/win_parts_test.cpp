// The Windows parts that run under Wine: the agile delegate, the message pump, the monitor search
// over the real monitor list, and the failure paths of the Direct3D parts.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/capture_event_handler.h"
#include "capture_helper/desktop_switch_hook.h"
#include "capture_helper/monitor_selector.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/testing/com_fake.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/test_support.h"
#include "capture_helper/wgc_abi.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <type_traits>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;
using testing::FakeHelperClock;
using testing::guid_text;

template <typename Handler>
class capture_helper_event_handler : public ::testing::Test {};

using Handlers = ::testing::Types<FrameArrivedHandler, CaptureItemClosedHandler>;
TYPED_TEST_SUITE(capture_helper_event_handler, Handlers);

// The capture system calls its delegates on its own threads and asks them for their own id and
// IAgileObject.
TYPED_TEST(capture_helper_event_handler, answers_its_own_id_iunknown_and_agile_only) {
  using Interface = typename TypeParam::EventInterface;
  int invoked = 0;
  IInspectable* seen = nullptr;
  auto* handler = new TypeParam([&](IInspectable* sender) {
    ++invoked;
    seen = sender;
    return HRESULT(0x8000000A);
  });
  for (const GUID& iid : {__uuidof(IUnknown), __uuidof(Interface), __uuidof(IAgileObject)}) {
    void* object = nullptr;
    EXPECT_EQ(handler->QueryInterface(iid, &object), S_OK) << guid_text(iid);
    EXPECT_EQ(object, static_cast<Interface*>(handler));
    handler->Release();
  }
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(__uuidof(IInspectable), &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  const GUID other = std::is_same_v<Interface, wgc::IFrameArrivedHandler>
                         ? __uuidof(wgc::IGraphicsCaptureItemClosedHandler)
                         : __uuidof(wgc::IFrameArrivedHandler);
  EXPECT_EQ(handler->QueryInterface(other, &object), E_NOINTERFACE) << "the other delegate's id";

  auto* sender = reinterpret_cast<IInspectable*>(0x1234);
  EXPECT_EQ(handler->Invoke(sender, nullptr), HRESULT(0x8000000A));
  EXPECT_EQ(invoked, 1);
  EXPECT_EQ(seen, sender);
  EXPECT_EQ(handler->AddRef(), 2u);
  EXPECT_EQ(handler->Release(), 1u);
  EXPECT_EQ(handler->Release(), 0u);
}

TEST(capture_helper_message_pump, drains_the_queue_and_stops_at_wm_quit) {
  bool quit = false;
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0));
  EXPECT_TRUE(pump_pending_messages(quit));
  EXPECT_FALSE(quit);
  MSG left{};
  // Peeks without removing anything, to show that the pump left the queue empty.
  EXPECT_FALSE(PeekMessageW(&left, nullptr, 0, 0, PM_NOREMOVE));

  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0));
  // WM_QUIT is delivered only after the posted messages, so one call has to work through the user
  // message and then report the quit.
  PostQuitMessage(0);
  EXPECT_FALSE(pump_pending_messages(quit));
  EXPECT_TRUE(quit);
}

// The real monitor list: whatever the first monitor is called, it is found by that name only.
class capture_helper_monitor_selector_wine : public ::testing::Test {
 protected:
  static std::wstring first_device_name() {
    HMONITOR primary = MonitorFromWindow(GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY);
    MONITORINFOEXW info{};
    // The size tells Windows that this is the extended structure; with the smaller one the device
    // name would not be filled in.
    info.cbSize = sizeof(info);
    if (primary == nullptr || !GetMonitorInfoW(primary, &info)) {
      return {};
    }
    return info.szDevice;
  }
  static ConfigData config_for(const std::wstring& name) {
    // On Windows wchar_t is a 16-bit unit, so the name can be copied unit by unit. The dereference
    // relies on these bytes parsing successfully.
    return *parse_config_data(testing::config_bytes(0, 2, std::u16string(name.begin(), name.end()), 0, 0));
  }

  FakeHelperClock _clock;
  // Built from the clock, so the clock has to be declared before it.
  MonitorSelector _selector{_clock};
  LogCapture _log;
};

TEST_F(capture_helper_monitor_selector_wine, monitor_found_by_its_device_name_without_retries) {
  const auto name = first_device_name();
  ASSERT_FALSE(name.empty());
  EXPECT_TRUE(_selector.select_monitor(config_for(name)));
  EXPECT_EQ(_clock.sleeps(), 0);
  EXPECT_TRUE(_selector.query_monitor_info());
}

TEST_F(capture_helper_monitor_selector_wine, a_name_in_other_case_is_not_found_and_the_primary_is_taken) {
  auto name = first_device_name();
  ASSERT_FALSE(name.empty());
  for (auto& unit : name) {
    // Device names such as \\.\DISPLAY1 contain capitals, so the lower-case form differs from the
    // real name.
    unit = static_cast<wchar_t>(std::towlower(unit));
  }
  EXPECT_TRUE(_selector.select_monitor(config_for(name)));
  // The retries add up to 1500 ms on the fake clock, without real waiting, before the primary
  // monitor is taken.
  EXPECT_EQ(_clock.slept_ms(), 1500);
  EXPECT_EQ(_log.count("3|Could not find monitor with name '"), 1u);
  EXPECT_TRUE(_selector.query_monitor_info());
}

TEST_F(capture_helper_monitor_selector_wine, without_a_monitor_nothing_is_queried_or_created) {
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> item;
  // No monitor was selected first, and both calls must fail without logging.
  EXPECT_FALSE(_selector.query_monitor_info());
  EXPECT_FALSE(_selector.create_capture_item(item));
  EXPECT_TRUE(_log.lines().empty());
}

TEST(capture_helper_desktop_switch_hook, only_desktop_switch_events_are_looked_at) {
  LogCapture log;
  desktop_switch_hook_proc(nullptr, EVENT_SYSTEM_FOREGROUND, nullptr, 0, 0, 0, 0);
  EXPECT_TRUE(log.lines().empty());
  desktop_switch_hook_proc(nullptr, EVENT_SYSTEM_DESKTOPSWITCH, nullptr, 0, 0, 0, 0);
  EXPECT_EQ(log.count("2|Desktop switch detected!"), 1u);
  // The text stops before YES or NO because the answer depends on the desktop the test runs on.
  EXPECT_EQ(log.count("2|Desktop switch - Secure desktop: "), 1u);
}

TEST(capture_helper_desktop_switch_hook, installing_twice_keeps_one_hook_and_removal_is_repeatable) {
  LogCapture log;
  const bool first = setup_desktop_switch_hook();
  const bool second = setup_desktop_switch_hook();
  // Whether a hook can be installed depends on the environment, so either result is accepted as
  // long as both calls agree and log the same outcome.
  EXPECT_EQ(first, second);
  EXPECT_EQ(log.count("2|Setting up desktop switch hook..."), 2u);
  EXPECT_EQ(
      log.count(first ? "2|Desktop switch hook installed successfully" : "4|Failed to set up desktop switch hook: "),
      2u);
  remove_desktop_switch_hook();
  remove_desktop_switch_hook();
}

TEST(capture_helper_shared_texture, no_texture_means_no_keyed_mutex_and_no_handle) {
  LogCapture log;
  SharedTexture texture;
  // Fails without a log line; the error counted below comes from create_shared_handle().
  EXPECT_FALSE(texture.get_keyed_mutex());
  EXPECT_FALSE(texture.create_shared_handle());
  EXPECT_EQ(log.count("4|Cannot create shared handle - no shared texture available"), 1u);
  EXPECT_EQ(texture.shared_handle(), nullptr);
}

TEST(capture_helper_backend, nothing_created_before_the_device_and_release_is_repeatable) {
  WinCaptureBackend backend;
  // Each later stage needs the device, so called out of order they must report failure instead of
  // using a null pointer.
  EXPECT_FALSE(backend.create_winrt_device());
  EXPECT_FALSE(backend.create_shared_texture({640, 480}, 87).has_value());
  EXPECT_FALSE(backend.create_frame_pool(1));
  EXPECT_FALSE(backend.create_capture_session());
  backend.release();
  // A second release finds nothing left to free and must do no harm.
  backend.release();
  EXPECT_FALSE(backend.create_device({}));
}

}  // namespace
}  // namespace capture_helper
