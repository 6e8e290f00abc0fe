// The capture manager over stand-ins of Direct3D 11 and Windows.Graphics.Capture: the frame pool,
// the session on every Windows version the helper meets, drops and the pool's adaptation.

#include "capture_helper/wgc_capture_manager.h"

#include "capture_helper/capture_messages.h"
#include "capture_helper/hresult_error.h"
#include "capture_helper/testing/capture_manager_fixture.h"

namespace capture_helper {
namespace {

using namespace testing;

class capture_helper_capture_manager : public CaptureManagerTest {};

struct FormatCase {
  const char* name;
  std::uint32_t pixel_format;
};

// The parameter comes in through WithParamInterface because the fixture already derives from the
// Test class; TestWithParam would bring in a second copy of that base.
class capture_helper_capture_manager_format : public capture_helper_capture_manager,
                                              public ::testing::WithParamInterface<FormatCase> {};

TEST_P(capture_helper_capture_manager_format, pool_is_made_free_threaded_in_the_capture_format_and_size) {
  // A rig of its own instead of the fixture's, since the format has to be fixed when the rig is
  // built.
  CaptureRig rig(GetParam().pixel_format, {1920, 1080});
  ASSERT_TRUE(rig.ready());
  auto manager = rig.make_manager(*_frame_queue_pipe, _clock);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  ASSERT_NE(rig.pool(), nullptr);
  const auto shape = rig.pool()->shape();
  // The format number goes into the Windows Runtime enumeration unchanged, so a plain cast is all
  // the conversion there is.
  EXPECT_EQ(shape.format, static_cast<wgc::DirectXPixelFormat>(GetParam().pixel_format));
  EXPECT_EQ(shape.buffers, 1);
  EXPECT_EQ(shape.size.Width, 1920);
  EXPECT_EQ(shape.size.Height, 1080);
  EXPECT_EQ(_log.count("2|Frame pool created with buffer size: 1"), 1u);
}

INSTANTIATE_TEST_SUITE_P(rows, capture_helper_capture_manager_format,
                         ::testing::Values(FormatCase{"sdr", 87}, FormatCase{"hdr", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_capture_manager, no_pool_without_a_pixel_format) {
  // Filled by hand with only a device, so that the format 0 below can be passed straight to the
  // constructor.
  CaptureObjects objects;
  objects.device = _rig.devices.winrt_device();
  WgcCaptureManager manager(std::move(objects), 0, 1080, 1920, _clock, _rig.platform);
  EXPECT_FALSE(manager.create_or_recreate_frame_pool(1));
  // The refusal comes before the platform is asked, so not even a failed pool is left behind.
  EXPECT_EQ(_rig.platform.capture.pools_created(), 0);
}

// What each Windows version offers the session, and what the helper makes of it.
struct SessionCase {
  const char* name;
  // Edits traits that by default offer everything, so the row for the newest system has nothing to
  // change and the others switch features off.
  std::function<void(CaptureSystemTraits&)> windows;
  bool border_off;
  // Empty when the interval was never accepted. The value counts units of 100 ns, so 10000 is one
  // millisecond.
  std::optional<INT64> min_update_interval;
  // Where a row's text ends in " - ", the system's own message follows in the log and is left out
  // of the comparison.
  std::string warning;  // "" for none
};

class capture_helper_capture_session : public capture_helper_capture_manager,
                                       public ::testing::WithParamInterface<SessionCase> {};

TEST_P(capture_helper_capture_session, is_made_tuned_as_far_as_windows_allows_and_started) {
  // The traits must be set first, because capturing_manager() already creates and starts the
  // session.
  GetParam().windows(_rig.platform.capture.traits);
  auto manager = capturing_manager();

  const auto session = _rig.pool()->session();
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(session->capturing());
  EXPECT_EQ(session->starts(), 1);
  EXPECT_EQ(session->border_required(), !GetParam().border_off);
  EXPECT_EQ(session->min_update_interval(), GetParam().min_update_interval);
  EXPECT_EQ(_rig.pool()->handler_count(), 1);
  EXPECT_EQ(_log.count("2|Helper process started. Capturing frames using WGC..."), 1u);
  // Counts all warnings, so a row fails on an unexpected extra one as well as on a missing one.
  EXPECT_EQ(_log.count("3|"), GetParam().warning.empty() ? 0u : 1u) << _log.text();
  if (!GetParam().warning.empty()) {
    EXPECT_EQ(_log.count(GetParam().warning), 1u) << _log.text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_capture_session,
    ::testing::Values(
        SessionCase{"windows_11_24h2", [](auto&) {}, true, 10000, ""},
        SessionCase{"windows_11",
                    [](auto& w) {
                      w.session5 = false;
                      w.reports_min_update_interval = false;
                    },
                    true, std::nullopt, ""},
        SessionCase{"windows_10_1903", [](auto& w) { w.session3 = w.session5 = w.reports_min_update_interval = false; },
                    false, std::nullopt, "3|IGraphicsCaptureSession3 not available; skipping IsBorderRequired(false)"},
        SessionCase{"border_refused", [](auto& w) { w.border_result = E_ACCESSDENIED; }, false, 10000,
                    "3|IsBorderRequired(false) failed (continuing without it): 0x80070005 - "},
        SessionCase{"min_update_interval_refused", [](auto& w) { w.min_update_interval_result = E_INVALIDARG; }, true,
                    std::nullopt, "3|MinUpdateInterval could not be set (continuing without it): 0x80070057 - "},
        SessionCase{"reported_present_but_not_offered", [](auto& w) { w.session5 = false; }, true, std::nullopt,
                    "3|MinUpdateInterval could not be set (continuing without it): 0x80004002 - "},
        SessionCase{"no_api_information", [](auto& w) { w.api_information = false; }, true, std::nullopt,
                    "3|MinUpdateInterval could not be set (continuing without it): 0x80040154 - "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_capture_manager, asks_api_information_for_the_session_property_by_its_runtime_name) {
  auto manager = capturing_manager();
  // Comparing the whole list also shows that a single query is made.
  EXPECT_EQ(_rig.platform.capture.api_queries(),
            std::vector<std::wstring>{L"Windows.Graphics.Capture.GraphicsCaptureSession.MinUpdateInterval"});
}

TEST_F(capture_helper_capture_manager, session_failures_are_logged_and_reported) {
  auto without_item = make_manager(false);
  ASSERT_TRUE(without_item->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(without_item->create_capture_session());
  EXPECT_EQ(_log.count("4|Cannot create capture session: missing capture item"), 1u);

  _rig.platform.capture.traits.create_session_result = E_ACCESSDENIED;
  auto manager = make_manager();
  EXPECT_FALSE(manager->create_capture_session()) << "no pool yet";
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(manager->create_capture_session());
  EXPECT_EQ(_log.count("4|CreateCaptureSession threw: 0x80070005 - "), 1u) << _log.text();
  manager->start_capture();
  EXPECT_EQ(_log.count("2|Helper process started."), 0u);
}

// Grown by drops, the pool keeps the capture's format: a frame of another format is a copy that
// Windows refuses, and the host would be told of frames that never reached its texture.
TEST_P(capture_helper_capture_manager_format, empty_callbacks_are_drops_that_grow_the_pool_in_its_own_format) {
  CaptureRig rig(GetParam().pixel_format, {1920, 1080});
  ASSERT_TRUE(rig.ready());
  _frame_queue_pipe->probe = [&rig] { return rig.texture().keyed_mutex().host_can_acquire(); };
  auto manager = rig.make_manager(*_frame_queue_pipe, _clock);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  ASSERT_TRUE(manager->create_capture_session());
  manager->start_capture();
  const auto pool = rig.pool();

  EXPECT_EQ(pool->raise_frame_arrived(), S_OK);
  EXPECT_EQ(pool->raise_frame_arrived(), S_OK);
  EXPECT_TRUE(pool->recreated().empty());
  _clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(pool->raise_frame_arrived(), S_OK);

  EXPECT_EQ(pool->recreated(), std::vector<INT32>{2});
  EXPECT_EQ(pool->shape().format, static_cast<wgc::DirectXPixelFormat>(GetParam().pixel_format));
  EXPECT_EQ(manager->buffer_count(), 2u);
  EXPECT_EQ(_log.count("2|Frame drop detected (total drops in 5s window: 3)"), 1u);
  EXPECT_EQ(_log.count("2|Detected 3 frame drops in 5s window, increasing buffer from 1 to 2"), 1u);
  EXPECT_EQ(_log.count("2|Frame pool recreated with buffer size: 2"), 1u);

  ASSERT_TRUE(pool->deliver_frame(166'667));
  const auto copies = rig.device().context().copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].valid) << "a frame of the recreated pool fits the shared texture";
  EXPECT_EQ(host_frames_received().size(), kFrameReadyMessageSize);
}

TEST_F(capture_helper_capture_manager, a_failed_recreate_keeps_the_buffer_count_and_ends_the_capture) {
  _rig.platform.capture.traits.recreate_result = E_FAIL;
  auto manager = make_manager();
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(manager->create_or_recreate_frame_pool(3));
  EXPECT_EQ(manager->buffer_count(), 1u);
  EXPECT_EQ(_log.count("4|Failed to recreate frame pool: 0x80004005 - "), 1u) << _log.text();
  EXPECT_EQ(manager->capture_end(), CaptureEnd::capture_failed);
}

// The pool's buffers are textures of the device: a removed device makes no pool.
TEST_F(capture_helper_capture_manager, no_pool_is_made_on_a_removed_device) {
  auto manager = make_manager();
  _rig.device().remove(DXGI_ERROR_DEVICE_REMOVED);
  try {
    manager->create_or_recreate_frame_pool(1);
    ADD_FAILURE() << "CreateFreeThreaded's failure is raised";
  } catch (const HresultError& error) {
    EXPECT_EQ(error.code(), static_cast<std::int32_t>(DXGI_ERROR_DEVICE_REMOVED));
  }
  EXPECT_EQ(_rig.platform.capture.pools_created(), 0);
}

TEST_F(capture_helper_capture_manager, shutdown_closes_the_session_then_unsubscribes_and_closes_the_pool_once) {
  auto manager = capturing_manager();
  const auto pool = _rig.pool();
  const auto session = pool->session();
  const auto item = _rig.item();
  manager.reset();
  EXPECT_TRUE(session->closed());
  EXPECT_TRUE(pool->closed());
  EXPECT_EQ(pool->handlers_at_close(), 0) << "FrameArrived unsubscribed before the pool was closed";
  EXPECT_EQ(item->handler_count(), 0) << "Closed unsubscribed";
  EXPECT_FALSE(pool->deliver_frame(1)) << "nothing captures any more";
}

}  // namespace
}  // namespace capture_helper
