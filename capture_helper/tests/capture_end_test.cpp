// A capture that can no longer serve the host ends by itself, with its cause logged once: a lost
// device (seen by a frame call, the keyed mutex, the copy, or the main loop while no frame comes),
// a frame of another size, a closed capture item, an abandoned keyed mutex, and a capture system
// that fails for good. Until then every failure is seen in the log.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/testing/capture_manager_fixture.h"

#include <functional>

namespace capture_helper {
namespace {

using namespace testing;

class capture_helper_capture_end : public CaptureManagerTest {
 protected:
  // A later callback, once the capture ended, touches neither the key nor the pool.
  void expect_callbacks_do_nothing() {
    const std::size_t acquires = _rig.texture().keyed_mutex().acquires().size();
    const int taken = _rig.pool()->frames_taken();
    EXPECT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);
    EXPECT_EQ(_rig.texture().keyed_mutex().acquires().size(), acquires);
    EXPECT_EQ(_rig.pool()->frames_taken(), taken);
  }
};

struct DeviceLossCase {
  const char* name;
  // Brings the loss about and raises FrameArrived.
  std::function<void(CaptureRig&)> loss;
  std::string line;
};

class capture_helper_device_loss : public capture_helper_capture_end,
                                   public ::testing::WithParamInterface<DeviceLossCase> {};

// After a device loss every resource of the device would have to be made again, the texture the
// host opened among them: the capture ends, with the reason in the log once, and no frame that
// never reached the texture is announced.
TEST_P(capture_helper_device_loss, ends_the_capture_with_the_reason_and_announces_nothing) {
  auto manager = capturing_manager();
  GetParam().loss(_rig);

  EXPECT_EQ(_rig.pool()->last_invoke_result(), S_OK) << "seen here, not handed to the capture system";
  EXPECT_EQ(manager->capture_end(), CaptureEnd::device_lost);
  EXPECT_TRUE(host_frames_received().empty());
  EXPECT_EQ(_log.count("4|Direct3D device lost ("), 1u) << _log.text();
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  EXPECT_EQ(_log.count("3|"), 0u) << "no release warning beside the loss: " << _log.text();

  expect_callbacks_do_nothing();
  EXPECT_EQ(_log.count("4|Direct3D device lost ("), 1u);
}

// A frame waiting in the pool when the device goes, then FrameArrived.
auto removed_with_a_frame_waiting(HRESULT reason) {
  return [reason](CaptureRig& rig) {
    ASSERT_TRUE(rig.pool()->queue_frame(kFrameTime));
    rig.device().remove(reason);
    rig.pool()->raise_frame_arrived();
  };
}

auto removed_under_the_copy(HRESULT reason) {
  return [reason](CaptureRig& rig) {
    rig.device().context().during_copy = [&rig, reason] { rig.device().remove(reason); };
    ASSERT_TRUE(rig.pool()->deliver_frame(kFrameTime));
  };
}

// The keyed mutex's release answers `code`.
auto release_answers(HRESULT code) {
  return [code](CaptureRig& rig) {
    rig.texture().keyed_mutex().fail_next_release(code);
    ASSERT_TRUE(rig.pool()->deliver_frame(kFrameTime));
  };
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_device_loss,
    ::testing::Values(
        DeviceLossCase{"removed_with_a_frame_waiting", removed_with_a_frame_waiting(DXGI_ERROR_DEVICE_REMOVED),
                       "4|Direct3D device lost (TryGetNextFrame answered 0x887A0005), GetDeviceRemovedReason: "
                       "0x887A0005"},
        DeviceLossCase{"hung_with_a_frame_waiting", removed_with_a_frame_waiting(DXGI_ERROR_DEVICE_HUNG),
                       "4|Direct3D device lost (TryGetNextFrame answered 0x887A0005), GetDeviceRemovedReason: "
                       "0x887A0006"},
        DeviceLossCase{"acquire_answers_hung",
                       [](CaptureRig& rig) {
                         rig.texture().keyed_mutex().fail_next_acquire(DXGI_ERROR_DEVICE_HUNG);
                         ASSERT_TRUE(rig.pool()->deliver_frame(kFrameTime));
                       },
                       "4|Direct3D device lost (AcquireSync answered 0x887A0006)"},
        DeviceLossCase{"reset_under_the_copy", removed_under_the_copy(DXGI_ERROR_DEVICE_RESET),
                       "4|Direct3D device lost (the device was removed under CopyResource), GetDeviceRemovedReason: "
                       "0x887A0007"},
        DeviceLossCase{"driver_error_under_the_copy", removed_under_the_copy(DXGI_ERROR_DRIVER_INTERNAL_ERROR),
                       "4|Direct3D device lost (the device was removed under CopyResource), GetDeviceRemovedReason: "
                       "0x887A0020"},
        DeviceLossCase{"release_answers_removed", release_answers(DXGI_ERROR_DEVICE_REMOVED),
                       "4|Direct3D device lost (ReleaseSync answered 0x887A0005)"},
        DeviceLossCase{"release_answers_hung", release_answers(DXGI_ERROR_DEVICE_HUNG),
                       "4|Direct3D device lost (ReleaseSync answered 0x887A0006)"},
        DeviceLossCase{"release_answers_reset", release_answers(DXGI_ERROR_DEVICE_RESET),
                       "4|Direct3D device lost (ReleaseSync answered 0x887A0007)"},
        DeviceLossCase{"release_answers_driver_error", release_answers(DXGI_ERROR_DRIVER_INTERNAL_ERROR),
                       "4|Direct3D device lost (ReleaseSync answered 0x887A0020)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StillScreenCase {
  const char* name;
  bool device4;  // the device offers ID3D11Device4 and its device-removed event
  std::string line;
};

class capture_helper_still_screen : public capture_helper_capture_end,
                                    public ::testing::WithParamInterface<StillScreenCase> {};

// FrameArrived comes only for new content: on a still screen no frame call fails, and only the
// main loop's pass can see the device go.
TEST_P(capture_helper_still_screen, a_device_removed_while_no_frame_comes_ends_the_capture_at_the_next_pass) {
  CaptureRig rig(kFormatB8G8R8A8Unorm, {1920, 1080}, GetParam().device4);
  ASSERT_TRUE(rig.ready());
  auto manager = rig.make_manager(*_frame_queue_pipe, _clock);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  ASSERT_TRUE(manager->create_capture_session());
  manager->start_capture();
  EXPECT_EQ(manager->poll_capture_end(), CaptureEnd::none);

  rig.device().remove(DXGI_ERROR_DEVICE_HUNG);
  EXPECT_FALSE(rig.pool()->deliver_frame(kFrameTime)) << "a removed device renders no new frame";

  EXPECT_EQ(manager->poll_capture_end(), CaptureEnd::device_lost);
  EXPECT_EQ(manager->poll_capture_end(), CaptureEnd::device_lost);
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  EXPECT_EQ(_log.count("4|Direct3D device lost ("), 1u) << "logged once: " << _log.text();
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_still_screen,
    ::testing::Values(StillScreenCase{"windows_10_device_removed_event", true,
                                      "4|Direct3D device lost (the device-removed event was signalled), "
                                      "GetDeviceRemovedReason: 0x887A0006"},
                      StillScreenCase{"without_the_event", false,
                                      "4|Direct3D device lost (GetDeviceRemovedReason on the main loop), "
                                      "GetDeviceRemovedReason: 0x887A0006"}),
    [](const auto& info) { return std::string(info.param.name); });

// The event is the watch's own: registered while the manager lives, unregistered when it goes.
TEST_F(capture_helper_capture_end, the_device_removed_event_is_registered_for_the_manager_s_life) {
  EXPECT_EQ(_rig.device().removed_events(), 0u);
  auto manager = capturing_manager();
  EXPECT_EQ(_rig.device().removed_events(), 1u);
  manager.reset();
  EXPECT_EQ(_rig.device().removed_events(), 0u);
}

struct FrameCallCase {
  const char* name;
  std::function<void(CaptureSystemTraits&)> fail;
  CaptureEnd end;  // none: the frame is dropped and the capture goes on
  std::string line;
};

class capture_helper_frame_call_failure : public capture_helper_capture_end,
                                          public ::testing::WithParamInterface<FrameCallCase> {};

// A failing TryGetNextFrame, ContentSize or Surface is seen in the log, never handed back to the
// capture system unseen; what it answered decides whether the capture can go on.
TEST_P(capture_helper_frame_call_failure, is_logged_once_and_ends_the_capture_only_when_it_cannot_go_on) {
  auto manager = capturing_manager();
  GetParam().fail(_rig.platform.capture.traits);
  for (int frame = 0; frame < 3; ++frame) {
    _rig.pool()->queue_frame(kFrameTime + frame);
    EXPECT_EQ(_rig.pool()->raise_frame_arrived(), S_OK) << "seen here, not handed to the capture system";
  }

  EXPECT_EQ(manager->capture_end(), GetParam().end);
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  EXPECT_EQ(_rig.device().context().copy_count(), 0u);
  EXPECT_TRUE(host_frames_received().empty());
  EXPECT_EQ(_log.count("2|Frame drop detected"), 0u) << "a failed call is no empty pool";
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_frame_call_failure,
    ::testing::Values(
        FrameCallCase{"next_frame_refused", [](auto& t) { t.next_frame_result = E_FAIL; }, CaptureEnd::none,
                      "4|TryGetNextFrame failed: 0x80004005 - "},
        FrameCallCase{"content_size_refused", [](auto& t) { t.content_size_result = E_FAIL; }, CaptureEnd::none,
                      "4|ContentSize failed: 0x80004005 - "},
        FrameCallCase{"surface_out_of_memory", [](auto& t) { t.surface_result = E_OUTOFMEMORY; }, CaptureEnd::none,
                      "4|Surface failed: 0x8007000E - "},
        FrameCallCase{"next_frame_on_a_closed_pool", [](auto& t) { t.next_frame_result = kClosed; },
                      CaptureEnd::capture_failed, "4|Capture failed (TryGetNextFrame answered 0x80000013 - "},
        FrameCallCase{"surface_of_a_closed_frame", [](auto& t) { t.surface_result = kClosed; },
                      CaptureEnd::capture_failed, "4|Capture failed (Surface answered 0x80000013 - "},
        FrameCallCase{"content_size_of_a_lost_device", [](auto& t) { t.content_size_result = DXGI_ERROR_DEVICE_HUNG; },
                      CaptureEnd::device_lost, "4|Direct3D device lost (ContentSize answered 0x887A0006)"},
        FrameCallCase{"surface_of_a_lost_device", [](auto& t) { t.surface_result = DXGI_ERROR_DEVICE_REMOVED; },
                      CaptureEnd::device_lost, "4|Direct3D device lost (Surface answered 0x887A0005)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure that comes back on every frame would drop frames for ever: the capture ends instead.
TEST_F(capture_helper_capture_end, a_frame_call_that_fails_on_every_frame_ends_the_capture) {
  auto manager = capturing_manager();
  _rig.platform.capture.traits.next_frame_result = E_FAIL;
  for (int frame = 1; frame < FrameCallFailures::kFailingFramesToEnd; ++frame) {
    ASSERT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);
    ASSERT_EQ(manager->capture_end(), CaptureEnd::none) << "frame " << frame;
  }
  ASSERT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);
  EXPECT_EQ(manager->capture_end(), CaptureEnd::capture_failed);
  EXPECT_EQ(_log.count("4|TryGetNextFrame failed: 0x80004005"), 1u) << _log.text();
  EXPECT_EQ(_log.count("4|Capture failed (frame calls failed on 10 frames in a row, the last: TryGetNextFrame "
                       "answered 0x80004005 - "),
            1u)
      << _log.text();
  expect_callbacks_do_nothing();
}

TEST_F(capture_helper_capture_end, frames_that_go_through_between_failures_keep_the_capture_going) {
  auto manager = capturing_manager();
  for (int round = 0; round < 3; ++round) {
    _rig.platform.capture.traits.next_frame_result = E_FAIL;
    for (int frame = 1; frame < FrameCallFailures::kFailingFramesToEnd; ++frame) {
      ASSERT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);
    }
    _rig.platform.capture.traits.next_frame_result = S_OK;
    ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime + round));
  }
  EXPECT_EQ(manager->capture_end(), CaptureEnd::none);
  EXPECT_EQ(_rig.device().context().copy_count(), 3u);
}

struct RecreateCase {
  const char* name;
  HRESULT result;
  CaptureEnd end;
  std::string line;
};

class capture_helper_recreate_failure : public capture_helper_capture_end,
                                        public ::testing::WithParamInterface<RecreateCase> {};

// Two drops grow the pool at the next check; a pool that cannot be made again ends the capture,
// as a lost device when Recreate says so.
TEST_P(capture_helper_recreate_failure, a_pool_that_cannot_be_made_again_ends_the_capture) {
  auto manager = capturing_manager();
  _rig.platform.capture.traits.recreate_result = GetParam().result;
  ASSERT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);
  ASSERT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);
  _clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(_rig.pool()->raise_frame_arrived(), S_OK);

  EXPECT_EQ(_rig.pool()->recreated(), std::vector<INT32>{2});
  EXPECT_EQ(manager->buffer_count(), 1u);
  EXPECT_EQ(manager->capture_end(), GetParam().end);
  EXPECT_EQ(_log.count("4|Failed to recreate frame pool: " + hresult_hex(GetParam().result) + " - "), 1u)
      << _log.text();
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  expect_callbacks_do_nothing();
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_recreate_failure,
    ::testing::Values(RecreateCase{"refused", E_FAIL, CaptureEnd::capture_failed,
                                   "4|Capture failed (the frame pool could not be made again); ending capture"},
                      RecreateCase{"device_lost", DXGI_ERROR_DEVICE_REMOVED, CaptureEnd::device_lost,
                                   "4|Direct3D device lost (Recreate answered 0x887A0005)"}),
    [](const auto& info) { return std::string(info.param.name); });

// WAIT_ABANDONED: the texture the host opened and its mutex are no longer consistent. A copy into
// it would announce a frame the host cannot trust; only a new texture can serve it.
TEST_F(capture_helper_capture_end, an_abandoned_keyed_mutex_is_not_copied_into_or_announced_and_ends_the_capture) {
  auto manager = capturing_manager();
  _rig.texture().keyed_mutex().host_abandons();
  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime));

  EXPECT_EQ(manager->capture_end(), CaptureEnd::keyed_mutex_abandoned);
  EXPECT_EQ(_rig.device().context().copy_count(), 0u);
  EXPECT_TRUE(host_frames_received().empty());
  EXPECT_TRUE(_rig.texture().keyed_mutex().releases().empty()) << "nothing was handed out to release";
  EXPECT_EQ(_log.count("4|Keyed mutex was abandoned (AcquireSync answered WAIT_ABANDONED"), 1u) << _log.text();
  expect_callbacks_do_nothing();
}

struct SizeChangeCase {
  const char* name;
  wgc::SizeInt32 monitor;
  std::string line;
};

class capture_helper_content_size : public capture_helper_capture_end,
                                    public ::testing::WithParamInterface<SizeChangeCase> {};

// The shared texture the host opened has the size the capture began with; a frame rendered at
// another one does not fit it, whichever side changed.
TEST_P(capture_helper_content_size, a_frame_of_another_size_is_not_announced_and_ends_the_capture) {
  auto manager = capturing_manager();
  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime));
  _rig.item()->resize(GetParam().monitor);
  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime + 1));

  EXPECT_EQ(manager->capture_end(), CaptureEnd::content_size_changed);
  EXPECT_EQ(host_frames_received(), frame_notice(kFrameTime)) << "only the frame of the capture's own size";
  EXPECT_EQ(_rig.device().context().copy_count(), 1u);
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();

  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime + 2));
  EXPECT_EQ(_log.count("3|Frame content size "), 1u) << "logged once";
  EXPECT_EQ(_rig.device().context().copy_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_content_size,
    ::testing::Values(
        SizeChangeCase{
            "new_resolution", {2560, 1440}, "3|Frame content size 2560x1440 differs from the capture size 1920x1080"},
        SizeChangeCase{"turned_to_portrait",
                       {1080, 1920},
                       "3|Frame content size 1080x1920 differs from the capture size 1920x1080"},
        SizeChangeCase{
            "taller_only", {1920, 1200}, "3|Frame content size 1920x1200 differs from the capture size 1920x1080"},
        SizeChangeCase{
            "narrower_only", {1440, 1080}, "3|Frame content size 1440x1080 differs from the capture size 1920x1080"}),
    [](const auto& info) { return std::string(info.param.name); });

// Closed comes through this thread's message queue, which made the item: only its pump delivers it.
TEST_F(capture_helper_capture_end, a_closed_capture_item_ends_the_capture_once_pumped_and_is_unsubscribed_at_shutdown) {
  auto manager = capturing_manager();
  const auto item = _rig.item();
  EXPECT_EQ(item->handler_count(), 1);

  EXPECT_EQ(item->close(), S_OK);
  EXPECT_EQ(manager->capture_end(), CaptureEnd::none) << "not before this thread pumps";
  bool quit = false;
  EXPECT_TRUE(pump_pending_messages(quit));
  EXPECT_EQ(manager->capture_end(), CaptureEnd::capture_item_closed);
  EXPECT_EQ(_log.count("3|Capture item closed (the monitor went away); ending capture"), 1u) << _log.text();
  EXPECT_EQ(item->close(), S_OK);
  EXPECT_TRUE(pump_pending_messages(quit));
  EXPECT_EQ(_log.count("3|Capture item closed"), 1u) << "logged once";

  manager.reset();
  EXPECT_EQ(item->handler_count(), 0);
}

}  // namespace
}  // namespace capture_helper
