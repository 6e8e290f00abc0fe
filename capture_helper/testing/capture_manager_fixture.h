#pragma once

// A capture manager's world for a test: the stand-in capture rig, the frame queue pipe with the
// host's end (noting at every notice whether the host could take key 0 then), the fake clock and
// the log. A stand-in method the helper called without need, or two threads on the immediate
// context at once, fails the test.

#include "capture_helper/capture_messages.h"
#include "capture_helper/testing/capture_rig.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/probing_pipe.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

namespace capture_helper::testing {

inline constexpr INT64 kFrameTime = 0x0102030405060708;

// The 9 bytes the host is told of a frame with.
inline std::vector<std::uint8_t> frame_notice(INT64 time) {
  const auto bytes = encode_frame_ready_message(time);
  return {bytes.begin(), bytes.end()};
}

class CaptureManagerTest : public ::testing::Test {
 protected:
  CaptureManagerTest() {
    auto [host, helper] = platf::dxgi::testing::InMemoryPipe::make_pair();
    _host_frames = std::move(host);
    _frame_queue_pipe = std::make_unique<ProbingPipe>(std::move(helper));
    _frame_queue_pipe->probe = [this] { return _rig.texture().keyed_mutex().host_can_acquire(); };
    unexpected_calls().clear();
  }
  void TearDown() override {
    EXPECT_EQ(unexpected_calls().names(), std::vector<std::string>{});
    EXPECT_EQ(_clock.stalled_waits(), 0) << "a wait found neither its condition nor its limit";
  }

  std::unique_ptr<WgcCaptureManager> make_manager(bool with_item = true) {
    return _rig.make_manager(*_frame_queue_pipe, _clock, with_item);
  }
  // Pool, session and StartCapture, as `main` does them.
  std::unique_ptr<WgcCaptureManager> capturing_manager() {
    auto manager = make_manager();
    EXPECT_TRUE(manager->create_or_recreate_frame_pool(1));
    EXPECT_TRUE(manager->create_capture_session());
    manager->start_capture();
    return manager;
  }

  // Everything the host has been sent on the frame queue pipe so far.
  std::vector<std::uint8_t> host_frames_received() {
    std::vector<std::uint8_t> all;
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t read = 0;
    while (_host_frames->receive(buffer, read, 0) == platf::dxgi::PipeResult::Success && read > 0) {
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
    return all;
  }

  FakeHelperClock _clock;
  std::unique_ptr<platf::dxgi::testing::InMemoryPipe> _host_frames;
  std::unique_ptr<ProbingPipe> _frame_queue_pipe;
  platf::dxgi::testing::LogCapture _log;
  CaptureRig _rig;
};

}  // namespace capture_helper::testing
