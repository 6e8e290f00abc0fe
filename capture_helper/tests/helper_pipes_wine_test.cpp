// The run against real named pipes and the anonymous handshake, with the host played by this test:
// the helper connects to both pipes, takes the configuration and ends with exit code 1 where this
// machine has no capture device.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/helper_run.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/fake_system_calls.h"
#include "capture_helper/testing/test_support.h"
#include "ipc/anonymous_pipe_factory.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/win_utils.h"

#include <gtest/gtest.h>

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

  // The helper's run on its own thread; `host` plays the host's part meanwhile.
  int run_helper(HelperClock& clock, const std::function<void()>& host) {
    SystemSetup setup(_system_calls);
    ConfigIntake intake([](int) {});
    std::weak_ptr<platf::dxgi::AsyncNamedPipe> weak_pipe;
    WinCaptureBackend backend;
    HelperServices services{_helper_factory, setup, intake, weak_pipe, backend, clock};
    int exit_code = -1;
    std::thread helper([&] {
      exit_code = run_capture_helper({"helper.exe", _communication_name, _frame_name}, services);
    });
    host();
    helper.join();
    return exit_code;
  }

  void accept_both() {
    _communication_server->wait_for_client_connection(5000);
    _frame_server->wait_for_client_connection(5000);
  }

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
  const int exit_code = run_helper(system_helper_clock(), [&] {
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
  EXPECT_EQ(_log.count("4|D3D11 device initialization failed, exiting..."), 1u);
}

TEST_F(capture_helper_run_wine, connected_host_that_sends_no_configuration_ends_the_run_with_a_time_out) {
  testing::FakeHelperClock clock;
  const int exit_code = run_helper(clock, [&] { accept_both(); });
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(_log.count("4|Timed out waiting for config data from main process (5000ms)"), 1u) << _log.text();
  EXPECT_EQ(clock.slept_ms(), 5000);
}

TEST_F(capture_helper_run_wine, a_communication_pipe_nobody_serves_ends_the_start) {
  _communication_server.reset();
  _frame_server.reset();
  testing::FakeHelperClock clock;
  const int exit_code = run_helper(clock, [] {});
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(_log.count("4|Failed to start communication pipe"), 1u) << _log.text();
}

}  // namespace
}  // namespace capture_helper
