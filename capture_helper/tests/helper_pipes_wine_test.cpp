// The run against real named pipes and the anonymous handshake, with the host played by this test:
// the helper connects to both pipes and takes the configuration; on this machine's own capture
// platform it ends with exit code 1 for want of a device, on the stand-ins it captures: the handle
// message, every frame copied under key 0 and announced, and the shutdown when the host leaves or
// when the capture dies (its device lost, its monitor gone or of another size), each with its own
// exit code. The helper's 5 s limits run on a clock stretched four times, so that they hold on a
// loaded machine; the limits themselves are tested on the fake clock.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/capture_messages.h"
#include "capture_helper/helper_run.h"
#include "capture_helper/testing/fake_capture_platform.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/fake_system_calls.h"
#include "capture_helper/testing/stretched_helper_clock.h"
#include "capture_helper/testing/test_support.h"
#include "ipc/anonymous_pipe_factory.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/win_utils.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace capture_helper {
namespace {

using platf::dxgi::testing::LogCapture;

class capture_helper_run_wine : public ::testing::Test {
 protected:
  capture_helper_run_wine() {
    _communication_server = _host_factory.create_server(_communication_name);
    _frame_server = _host_factory.create_server(_frame_name);
  }

  // The helper's run on its own thread, as on a main thread; `host` plays the host's part
  // meanwhile and may post to the helper's thread (`_helper_thread`).
  int run_helper(HelperClock& clock, const std::function<void()>& host,
                 CapturePlatform& platform = windows_capture_platform()) {
    SystemSetup setup(_system_calls);
    ConfigIntake intake([](int) {});
    std::weak_ptr<platf::dxgi::AsyncNamedPipe> weak_pipe;
    WinCaptureBackend backend(platform, clock);
    HelperServices services{_helper_factory, setup, intake, weak_pipe, backend, clock};
    int exit_code = -1;
    std::thread helper([&] {
      _helper_thread = GetCurrentThreadId();
      exit_code = run_capture_helper({"helper.exe", _communication_name, _frame_name}, services);
    });
    host();
    helper.join();
    return exit_code;
  }

  void accept_both() {
    _communication_server->wait_for_client_connection(20000);
    _frame_server->wait_for_client_connection(20000);
  }

  // Exactly `count` bytes, however the pipe splits them; fewer when 20 s pass first.
  static std::vector<std::uint8_t> read_bytes(platf::dxgi::INamedPipe& pipe, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t have = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (have < count && std::chrono::steady_clock::now() < deadline) {
      std::size_t read = 0;
      const auto result = pipe.receive(std::span(bytes).subspan(have), read, 200);
      if (result != platf::dxgi::PipeResult::Success && result != platf::dxgi::PipeResult::Timeout) {
        break;
      }
      have += read;
    }
    bytes.resize(have);
    return bytes;
  }

  // The host's part up to a running capture on the stand-ins: both pipes, the configuration, the
  // handle message. False when the capture did not start within 20 s.
  bool host_until_capturing(testing::FakeCapturePlatform& platform, std::int32_t hdr,
                            std::vector<std::uint8_t>& handle_message) {
    accept_both();
    _communication_server->send(testing::config_bytes(hdr, 2, u"", 0, 0), 1000);
    handle_message = read_bytes(*_communication_server, kSharedHandleMessageSize);
    return win32::testing::wait_until([&] {
      const auto pool = platform.capture.pool();
      return pool && pool->session() && pool->session()->capturing();
    });
  }

  // The host stays until the helper closes the communication pipe (BrokenPipe), for up to 20 s; a
  // helper that runs on then sees the host leave, and the test fails on what this returns.
  platf::dxgi::PipeResult wait_for_the_helper_to_leave() {
    std::array<std::uint8_t, 16> buffer{};
    std::size_t read = 0;
    const auto result = _communication_server->receive(buffer, read, 20000);
    _communication_server->disconnect();
    return result;
  }

  // What a thread of the capture system does for a new frame, and the notice the host then reads.
  std::vector<std::uint8_t> deliver_and_read(testing::FakeCapturePlatform& platform, INT64 time) {
    platform.capture.pool()->deliver_frame(time);
    return read_bytes(*_frame_server, kFrameReadyMessageSize);
  }

  std::size_t index_of(const std::string& line) {
    const auto lines = _log.lines();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  testing::StretchedHelperClock _stretched_clock{4};
  std::atomic<DWORD> _helper_thread{0};

  // A fresh GUID in each name keeps tests, and runs side by side, from opening each other's pipes.
  std::string _communication_name = "tolvane_capture_test_" + platf::dxgi::generate_guid();
  std::string _frame_name = "tolvane_capture_frames_" + platf::dxgi::generate_guid();
  platf::dxgi::AnonymousPipeFactory _host_factory;
  platf::dxgi::AnonymousPipeFactory _helper_factory;
  std::unique_ptr<platf::dxgi::INamedPipe> _communication_server;
  std::unique_ptr<platf::dxgi::INamedPipe> _frame_server;
  testing::FakeSystemCalls _system_calls;
  LogCapture _log;
};

TEST_F(capture_helper_run_wine, takes_the_configuration_over_the_handshake_and_stops_without_a_device) {
  ASSERT_NE(_communication_server, nullptr);
  ASSERT_NE(_frame_server, nullptr);
  bool both_connected = false;
  const int exit_code = run_helper(_stretched_clock, [&] {
    accept_both();
    both_connected = _communication_server->is_connected() && _frame_server->is_connected();
    const auto config = testing::config_bytes(1, 2, u"\\\\.\\DISPLAY1", 0, 0);
    _communication_server->send(config, 1000);
  });
  EXPECT_TRUE(both_connected);
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(_log.count("2|Received config data: hdr: 1, display: '\\\\.\\DISPLAY1', adapter LUID: 0:0"), 1u)
      << _log.text();
  EXPECT_EQ(_log.count("2|Using default adapter (no LUID specified)"), 1u);
  EXPECT_EQ(_log.count("4|D3D11 device initialization failed (Direct3D 11 device), exiting..."), 1u);
}

// The servers stay alive in the fixture, so the helper sees a connected but silent host. The 5000
// ms pass on the fake clock, which adds up the requested sleeps, and the test need not wait for
// them.
TEST_F(capture_helper_run_wine, connected_host_that_sends_no_configuration_ends_the_run_with_a_time_out) {
  testing::FakeHelperClock clock;
  const int exit_code = run_helper(clock, [&] { accept_both(); });
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(_log.count("4|Timed out waiting for config data from main process (5000ms)"), 1u) << _log.text();
  EXPECT_EQ(clock.slept_ms(), 5000);
}

// With both servers destroyed before the start, no pipe exists under either name. The host has
// nothing to do, and the failure of the first pipe already decides the exit code.
TEST_F(capture_helper_run_wine, a_communication_pipe_nobody_serves_ends_the_start) {
  _communication_server.reset();
  _frame_server.reset();
  testing::FakeHelperClock clock;
  const int exit_code = run_helper(clock, [] {});
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(_log.count("4|Failed to start communication pipe"), 1u) << _log.text();
}

// One row: the hdr value the host sends and the pixel format the pool must then have.
struct StandInRunCase {
  const char* name;
  std::int32_t hdr;
  std::uint32_t format;
};

class capture_helper_run_on_stand_ins : public capture_helper_run_wine,
                                        public ::testing::WithParamInterface<StandInRunCase> {};

TEST_P(capture_helper_run_on_stand_ins,
       hands_over_the_texture_announces_every_frame_and_closes_all_when_the_host_leaves) {
  testing::FakeCapturePlatform platform;
  std::vector<std::uint8_t> handle_message;
  std::vector<std::uint8_t> notices;
  std::vector<bool> key_free_after_frame;
  bool capturing = false;
  const int exit_code = run_helper(
      _stretched_clock,
      [&] {
        capturing = host_until_capturing(platform, GetParam().hdr, handle_message);
        for (INT64 time = 1; capturing && time <= 3; ++time) {
          const auto notice = deliver_and_read(platform, time * 166'667);
          notices.insert(notices.end(), notice.begin(), notice.end());
          const auto texture = platform.d3d11.last_device()->shared_texture();
          key_free_after_frame.push_back(texture && texture->keyed_mutex().host_can_acquire());
        }
        _communication_server->disconnect();
      },
      platform);

  EXPECT_EQ(exit_code, 0) << _log.text();
  ASSERT_TRUE(capturing) << _log.text();
  ASSERT_EQ(handle_message.size(), kSharedHandleMessageSize);
  std::uint64_t handle = 0;
  std::memcpy(&handle, handle_message.data(), sizeof(handle));
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(GetDesktopWindow(), MONITOR_DEFAULTTOPRIMARY), &monitor));
  const auto expected_handle_message =
      encode_shared_handle_message(handle, static_cast<std::uint32_t>(monitor.rcMonitor.right - monitor.rcMonitor.left),
                                   static_cast<std::uint32_t>(monitor.rcMonitor.bottom - monitor.rcMonitor.top));
  EXPECT_EQ(handle_message, std::vector<std::uint8_t>(expected_handle_message.begin(), expected_handle_message.end()));

  std::vector<std::uint8_t> expected_notices;
  for (INT64 time = 1; time <= 3; ++time) {
    const auto notice = encode_frame_ready_message(time * 166'667);
    expected_notices.insert(expected_notices.end(), notice.begin(), notice.end());
  }
  EXPECT_EQ(notices, expected_notices);
  EXPECT_EQ(key_free_after_frame, std::vector<bool>(3, true));
  EXPECT_EQ(platform.capture.pool()->shape().format, static_cast<wgc::DirectXPixelFormat>(GetParam().format));
  EXPECT_EQ(platform.d3d11.last_device()->context().copy_count(), 3u);

  // The helper owns the texture's NT handle and closed it on the way out, with the session and pool.
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)), &flags));
  EXPECT_TRUE(platform.capture.pool()->closed());
  EXPECT_TRUE(platform.capture.pool()->session()->closed());
  EXPECT_EQ(_log.count("2|Helper process started. Capturing frames using WGC..."), 1u);
  EXPECT_EQ(_log.count("2|WGC Helper process terminated"), 1u);
}

// The same pairing as pixel_format_for gives, here followed through the whole run to the pool: hdr
// 0 leads to format 87 and hdr 1 to format 10.
INSTANTIATE_TEST_SUITE_P(rows, capture_helper_run_on_stand_ins,
                         ::testing::Values(StandInRunCase{"sdr", 0, 87}, StandInRunCase{"hdr", 1, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CaptureEndRunCase {
  const char* name;
  // What befalls the capture once its first frame went out.
  std::function<void(testing::FakeCapturePlatform&)> end;
  int exit_code;
  std::string line;
  // Whether the device offers ID3D11Device4 and its device-removed event.
  bool device4 = true;
};

class capture_helper_run_ends_on_stand_ins : public capture_helper_run_wine,
                                             public ::testing::WithParamInterface<CaptureEndRunCase> {};

// The host stays connected: the helper itself ends the run, in the same order as when the host
// leaves, and its exit code tells the host why, so it can start capture again.
TEST_P(capture_helper_run_ends_on_stand_ins, a_capture_that_dies_ends_the_run_with_its_own_exit_code) {
  testing::FakeCapturePlatform platform;
  platform.d3d11.offers_device4 = GetParam().device4;
  std::vector<std::uint8_t> handle_message;
  std::vector<std::uint8_t> first_notice;
  std::vector<std::uint8_t> later;
  auto communication_end = platf::dxgi::PipeResult::Success;
  bool capturing = false;
  const int exit_code = run_helper(
      _stretched_clock,
      [&] {
        capturing = host_until_capturing(platform, 0, handle_message);
        if (!capturing) {
          return;
        }
        first_notice = deliver_and_read(platform, 166'667);
        GetParam().end(platform);
        // Whatever comes on either pipe until the helper has closed it.
        later = read_bytes(*_frame_server, 1);
        communication_end = wait_for_the_helper_to_leave();
      },
      platform);

  ASSERT_TRUE(capturing) << _log.text();
  EXPECT_EQ(exit_code, GetParam().exit_code) << _log.text();
  const auto expected_notice = encode_frame_ready_message(166'667);
  EXPECT_EQ(first_notice, std::vector<std::uint8_t>(expected_notice.begin(), expected_notice.end()));
  EXPECT_TRUE(later.empty()) << "no notice after the capture died";
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  const std::string ended =
      "2|Capture ended, shutting down with exit code " + std::to_string(GetParam().exit_code) + "...";
  EXPECT_LT(index_of(ended), index_of("2|WGC Helper process terminated")) << _log.text();
  EXPECT_LT(index_of("2|WGC Helper process terminated"), _log.lines().size());

  // The normal shutdown: session, pool and the item's subscription gone, the handle closed, and the
  // host finds the communication pipe closed.
  const auto pool = platform.capture.pool();
  EXPECT_TRUE(pool->closed());
  EXPECT_TRUE(pool->session()->closed());
  EXPECT_EQ(pool->handlers_at_close(), 0);
  EXPECT_EQ(platform.capture.item()->handler_count(), 0);
  ASSERT_EQ(handle_message.size(), kSharedHandleMessageSize);
  std::uint64_t handle = 0;
  std::memcpy(&handle, handle_message.data(), sizeof(handle));
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)), &flags));
  EXPECT_EQ(communication_end, platf::dxgi::PipeResult::BrokenPipe) << static_cast<int>(communication_end);
}

// Nothing but the device's removal: no frame comes to fail, as on a still screen.
void device_hangs(testing::FakeCapturePlatform& platform) {
  platform.d3d11.last_device()->remove(DXGI_ERROR_DEVICE_HUNG);
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_run_ends_on_stand_ins,
    ::testing::Values(
        CaptureEndRunCase{"device_lost_on_a_still_screen", device_hangs, 2,
                          "4|Direct3D device lost (the device-removed event was signalled), GetDeviceRemovedReason: "
                          "0x887A0006"},
        CaptureEndRunCase{"device_lost_on_a_still_screen_without_the_event", device_hangs, 2,
                          "4|Direct3D device lost (GetDeviceRemovedReason on the main loop), GetDeviceRemovedReason: "
                          "0x887A0006",
                          false},
        CaptureEndRunCase{"monitor_gone", [](auto& platform) { platform.capture.item()->close(); }, 4,
                          "3|Capture item closed (the monitor went away); ending capture"},
        CaptureEndRunCase{"monitor_turned",
                          [](auto& platform) {
                            const auto item = platform.capture.item();
                            wgc::SizeInt32 size{};
                            item->get_Size(&size);
                            item->resize({size.Height, size.Width});
                            platform.capture.pool()->deliver_frame(333'333);
                          },
                          5, "3|Frame content size "},
        CaptureEndRunCase{"keyed_mutex_abandoned",
                          [](auto& platform) {
                            platform.d3d11.last_device()->shared_texture()->keyed_mutex().host_abandons();
                            platform.capture.pool()->deliver_frame(333'333);
                          },
                          6, "4|Keyed mutex was abandoned ("},
        CaptureEndRunCase{"frame_pool_closed_under_the_capture",
                          [](auto& platform) {
                            platform.capture.traits.next_frame_result = testing::kClosed;
                            platform.capture.pool()->deliver_frame(333'333);
                          },
                          7, "4|Capture failed (TryGetNextFrame answered 0x80000013 - "}),
    [](const auto& info) { return std::string(info.param.name); });

// WM_QUIT posted to the main thread ends the run as a disconnect does, the host still connected:
// only a loop that pumps its thread's messages sees it.
TEST_F(capture_helper_run_wine, wm_quit_posted_to_the_main_thread_ends_the_run_with_exit_code_zero) {
  testing::FakeCapturePlatform platform;
  std::vector<std::uint8_t> handle_message;
  bool capturing = false;
  bool posted = false;
  auto communication_end = platf::dxgi::PipeResult::Success;
  const int exit_code = run_helper(
      _stretched_clock,
      [&] {
        capturing = host_until_capturing(platform, 0, handle_message);
        posted = capturing && PostThreadMessageW(_helper_thread.load(), WM_QUIT, 0, 0) != FALSE;
        communication_end = wait_for_the_helper_to_leave();
      },
      platform);

  ASSERT_TRUE(capturing) << _log.text();
  ASSERT_TRUE(posted) << "the helper's thread has a message queue once it pumps";
  EXPECT_EQ(exit_code, 0) << _log.text();
  EXPECT_EQ(communication_end, platf::dxgi::PipeResult::BrokenPipe)
      << "the helper ended before the host left: " << static_cast<int>(communication_end);
  EXPECT_EQ(_log.count("2|Main process disconnected, shutting down..."), 1u) << _log.text();
  EXPECT_TRUE(platform.capture.pool()->closed());
}

}  // namespace
}  // namespace capture_helper
