// The capture manager's wiring over stand-in capture objects: pool creation and adaptation, the
// FrameArrived subscription, drops, frame failures and the shutdown order.

#include "capture_helper/wgc_capture_manager.h"

#include "capture_helper/testing/fake_capture_objects.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "ipc/testing/pipes_test_log.h"

#include <gtest/gtest.h>

namespace capture_helper {
namespace {

using Microsoft::WRL::ComPtr;
using platf::dxgi::testing::LogCapture;
using namespace testing;

struct PoolRequest {
  wgc::DirectXPixelFormat format = 0;
  INT32 buffers = 0;
  wgc::SizeInt32 size{};
};

class capture_helper_capture_manager : public ::testing::Test {
 protected:
  std::unique_ptr<WgcCaptureManager> make_manager(std::uint32_t format, bool with_item = true) {
    CaptureObjects objects;
    objects.device = make_fake<FakeDevice>();
    if (with_item) {
      objects.capture_item = make_fake<FakeCaptureItem>();
    }
    objects.shared_texture = &_texture;
    auto factory = [this](wgc::IDirect3DDevice*, wgc::DirectXPixelFormat pool_format, INT32 buffers,
                          wgc::SizeInt32 size, wgc::IDirect3D11CaptureFramePool** result) {
      _requests.push_back({pool_format, buffers, size});
      *result = ComPtr<FakeFramePool>(_pool).Detach();
      return S_OK;
    };
    return std::make_unique<WgcCaptureManager>(std::move(objects), format, 1080, 1920, _clock, factory);
  }

  // What the capture system does for each frame: call the subscribed handler with the pool.
  HRESULT deliver() {
    return _pool->handler->Invoke(static_cast<wgc::IDirect3D11CaptureFramePool*>(_pool.Get()), nullptr);
  }

  ComPtr<FakeFramePool> _pool = make_fake<FakeFramePool>();
  SharedTexture _texture;
  FakeHelperClock _clock;
  std::vector<PoolRequest> _requests;
  LogCapture _log;
};

TEST_F(capture_helper_capture_manager, pool_is_made_free_threaded_in_the_capture_format_and_size) {
  for (const auto& [format, expected] : std::vector<std::pair<std::uint32_t, INT32>>{{87, 87}, {10, 10}}) {
    _requests.clear();
    auto manager = make_manager(format);
    ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
    ASSERT_EQ(_requests.size(), 1u);
    EXPECT_EQ(_requests[0].format, expected);
    EXPECT_EQ(_requests[0].buffers, 1);
    EXPECT_EQ(_requests[0].size.Width, 1920);
    EXPECT_EQ(_requests[0].size.Height, 1080);
  }
  EXPECT_EQ(_log.count("2|Frame pool created with buffer size: 1"), 2u);
}

TEST_F(capture_helper_capture_manager, no_pool_without_a_pixel_format) {
  auto manager = make_manager(0);
  EXPECT_FALSE(manager->create_or_recreate_frame_pool(1));
  EXPECT_TRUE(_requests.empty());
}

TEST_F(capture_helper_capture_manager, empty_callbacks_are_drops_that_grow_the_pool_at_the_next_check) {
  auto manager = make_manager(87);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(manager->create_capture_session());
  ASSERT_NE(_pool->handler, nullptr) << "subscribed before the session is made";

  EXPECT_EQ(deliver(), S_OK);
  EXPECT_EQ(deliver(), S_OK);
  EXPECT_TRUE(_pool->recreated.empty());
  _clock.sleep_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(deliver(), S_OK);

  EXPECT_EQ(_pool->recreated, std::vector<INT32>{2});
  EXPECT_EQ(_pool->recreated_format, 87);
  EXPECT_EQ(manager->buffer_count(), 2u);
  EXPECT_EQ(_log.count("2|Frame drop detected (total drops in 5s window: 3)"), 1u);
  EXPECT_EQ(_log.count("2|Detected 3 frame drops in 5s window, increasing buffer from 1 to 2"), 1u);
  EXPECT_EQ(_log.count("2|Frame pool recreated with buffer size: 2"), 1u);
}

TEST_F(capture_helper_capture_manager, a_failed_recreate_keeps_the_buffer_count) {
  _pool->recreate_result = E_FAIL;
  auto manager = make_manager(87);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(manager->create_or_recreate_frame_pool(3));
  EXPECT_EQ(manager->buffer_count(), 1u);
  EXPECT_EQ(_log.count("4|Failed to recreate frame pool: -2147467259 - "), 1u) << _log.text();
}

TEST_F(capture_helper_capture_manager, a_frame_that_is_no_dxgi_surface_is_neither_copied_nor_a_drop) {
  _pool->frames = {true};
  auto manager = make_manager(87);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  manager->create_capture_session();
  EXPECT_EQ(deliver(), S_OK);
  EXPECT_EQ(_log.count("4|Failed to query IDirect3DDxgiInterfaceAccess"), 1u);
  EXPECT_EQ(_log.count("2|Frame drop detected"), 0u);
}

TEST_F(capture_helper_capture_manager, session_failures_are_logged_and_reported) {
  auto without_item = make_manager(87, false);
  ASSERT_TRUE(without_item->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(without_item->create_capture_session());
  EXPECT_EQ(_log.count("4|Cannot create capture session: missing capture item"), 1u);

  auto manager = make_manager(87);
  EXPECT_FALSE(manager->create_capture_session()) << "no pool yet";
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  EXPECT_FALSE(manager->create_capture_session());
  EXPECT_EQ(_log.count("4|CreateCaptureSession threw: -2147024891 - "), 1u) << _log.text();
}

TEST_F(capture_helper_capture_manager, shutdown_unsubscribes_and_closes_the_pool_once) {
  {
    auto manager = make_manager(87);
    ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
    manager->create_capture_session();
  }
  EXPECT_EQ(_pool->removed_tokens, std::vector<INT64>{42});
  EXPECT_EQ(_pool->closes, 1);
  EXPECT_EQ(_pool->handler, nullptr);
}

}  // namespace
}  // namespace capture_helper
