// The Windows parts that run under Wine: the ABI identities, the agile delegate, the message pump,
// the monitor search over the real monitor list, and the failure paths of the Direct3D parts.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/desktop_switch_hook.h"
#include "capture_helper/frame_arrived_handler.h"
#include "capture_helper/monitor_selector.h"
#include "capture_helper/shared_texture.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/test_support.h"
#include "capture_helper/wgc_abi.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cwctype>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;
using testing::FakeHelperClock;

std::string guid_text(const GUID& guid) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// The Windows Runtime rule for the id of a parameterised interface.
std::string pinterface_id(const std::string& signature) {
  const auto ns = boost::uuids::string_generator()("11f47ad5-7b73-42c0-abae-878b1e16adee");
  boost::uuids::name_generator_sha1 generate(ns);
  return boost::uuids::to_string(generate(signature.data(), signature.size()));
}

TEST(capture_helper_wgc_abi, frame_arrived_delegate_id_follows_the_parameterised_interface_rule) {
  // The rule itself, checked on a known id first.
  ASSERT_EQ(pinterface_id("pinterface({913337e9-11a1-4345-a3a2-4e7f956e222d};string)"),
            "98b9acc1-4b56-532e-ac73-03d5291cca90");
  const std::string pool = "rc(Windows.Graphics.Capture.Direct3D11CaptureFramePool;{" +
                           guid_text(__uuidof(wgc::IDirect3D11CaptureFramePool)) + "})";
  const std::string handler =
      "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};" + pool + ";cinterface(IInspectable))";
  EXPECT_EQ(guid_text(__uuidof(wgc::IFrameArrivedHandler)), pinterface_id(handler));
}

TEST(capture_helper_wgc_abi, interface_ids_are_the_documented_ones) {
  const std::vector<std::pair<GUID, std::string>> rows = {
      {__uuidof(wgc::IGraphicsCaptureItemInterop), "3628e81b-3cac-4c60-b7f4-23ce0e0c3356"},
      {__uuidof(wgc::IGraphicsCaptureItem), "79c3f95b-31f7-4ec2-a464-632ef5d30760"},
      {__uuidof(wgc::IDirect3D11CaptureFramePoolStatics2), "589b103f-6bbc-5df5-a991-02e28b3b66d5"},
      {__uuidof(wgc::IDirect3D11CaptureFrame), "fa50c623-38da-4b32-acf3-fa9734ad800e"},
      {__uuidof(wgc::IGraphicsCaptureSession3), "f2cdd966-22ae-5ea1-9596-3a289344c3be"},
      {__uuidof(wgc::IGraphicsCaptureSession5), "67c0ea62-1f85-5061-925a-239be0ac09cb"},
      {__uuidof(wgc::IClosable), "30d5a829-7fa4-4026-83bb-d75bae4ea99e"},
      {__uuidof(wgc::IDirect3DDevice), "a37624ab-8d5f-4650-9d3e-9eae3d9bc670"},
      {__uuidof(wgc::IDirect3DDxgiInterfaceAccess), "a9b3d012-3df2-4ee3-b8d1-8695f457d3c1"},
      {__uuidof(wgc::IApiInformationStatics), "997439fe-f681-4a11-b416-c13a47e8ba36"},
  };
  for (const auto& [guid, text] : rows) {
    EXPECT_EQ(guid_text(guid), text);
  }
}

TEST(capture_helper_frame_arrived_handler, answers_its_own_id_iunknown_and_agile_only) {
  int invoked = 0;
  IInspectable* seen = nullptr;
  auto* handler = new FrameArrivedHandler([&](IInspectable* sender) {
    ++invoked;
    seen = sender;
    return HRESULT(0x8000000A);
  });
  for (const GUID& iid : {__uuidof(IUnknown), __uuidof(wgc::IFrameArrivedHandler), __uuidof(IAgileObject)}) {
    void* object = nullptr;
    EXPECT_EQ(handler->QueryInterface(iid, &object), S_OK) << guid_text(iid);
    EXPECT_EQ(object, static_cast<wgc::IFrameArrivedHandler*>(handler));
    handler->Release();
  }
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(handler->QueryInterface(__uuidof(IInspectable), &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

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
  EXPECT_FALSE(PeekMessageW(&left, nullptr, 0, 0, PM_NOREMOVE));

  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 2, 0, 0));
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
    info.cbSize = sizeof(info);
    if (primary == nullptr || !GetMonitorInfoW(primary, &info)) {
      return {};
    }
    return info.szDevice;
  }
  static ConfigData config_for(const std::wstring& name) {
    return *parse_config_data(testing::config_bytes(0, 2, std::u16string(name.begin(), name.end()), 0, 0));
  }

  FakeHelperClock _clock;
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
    unit = static_cast<wchar_t>(std::towlower(unit));
  }
  EXPECT_TRUE(_selector.select_monitor(config_for(name)));
  EXPECT_EQ(_clock.slept_ms(), 1500);
  EXPECT_EQ(_log.count("3|Could not find monitor with name '"), 1u);
  EXPECT_TRUE(_selector.query_monitor_info());
}

TEST_F(capture_helper_monitor_selector_wine, without_a_monitor_nothing_is_queried_or_created) {
  Microsoft::WRL::ComPtr<wgc::IGraphicsCaptureItem> item;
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
  EXPECT_EQ(log.count("2|Desktop switch - Secure desktop: "), 1u);
}

TEST(capture_helper_desktop_switch_hook, installing_twice_keeps_one_hook_and_removal_is_repeatable) {
  LogCapture log;
  const bool first = setup_desktop_switch_hook();
  const bool second = setup_desktop_switch_hook();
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
  EXPECT_FALSE(texture.get_keyed_mutex());
  EXPECT_FALSE(texture.create_shared_handle());
  EXPECT_EQ(log.count("4|Cannot create shared handle - no shared texture available"), 1u);
  EXPECT_EQ(texture.shared_handle(), nullptr);
}

TEST(capture_helper_backend, nothing_created_before_the_device_and_release_is_repeatable) {
  WinCaptureBackend backend;
  EXPECT_FALSE(backend.create_winrt_device());
  EXPECT_FALSE(backend.create_shared_texture({640, 480}, 87).has_value());
  EXPECT_FALSE(backend.create_frame_pool(1));
  EXPECT_FALSE(backend.create_capture_session());
  backend.release();
  backend.release();
  EXPECT_FALSE(backend.create_device({}));
}

}  // namespace
}  // namespace capture_helper
