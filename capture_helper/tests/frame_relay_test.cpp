// The per-frame path as the capture system drives it: FrameArrived, the frame's DXGI texture, key 0
// of the shared texture's keyed mutex for at most 200 ms, the copy, the release and the 9-byte
// notice; and the shutdown, while a callback runs and after the manager is gone.

#include "capture_helper/capture_messages.h"
#include "capture_helper/testing/capture_manager_fixture.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace capture_helper {
namespace {

using namespace testing;

constexpr INT64 kFrameTime = 0x0102030405060708;

class capture_helper_frame_relay : public CaptureManagerTest {
 protected:
  std::vector<std::uint8_t> notice(INT64 time) {
    const auto bytes = encode_frame_ready_message(time);
    return {bytes.begin(), bytes.end()};
  }
};

// What the host does with key 0 around the frame, and what must come of it.
struct FrameCase {
  const char* name;
  std::function<void(FakeKeyedMutex&)> host;
  bool copied;
  bool key_free_after;  // released with key 0, so the host can take it
  std::string line;     // "" for none at warning or above
};

class capture_helper_frame_path : public capture_helper_frame_relay, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(capture_helper_frame_path, copies_under_key_zero_and_announces_only_what_it_copied) {
  auto manager = capturing_manager();
  GetParam().host(_rig.texture().keyed_mutex());
  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime));
  EXPECT_EQ(_rig.pool()->last_invoke_result(), S_OK);

  const auto acquires = _rig.texture().keyed_mutex().acquires();
  ASSERT_EQ(acquires.size(), 1u);
  EXPECT_EQ(acquires[0].key, 0u);
  EXPECT_EQ(acquires[0].wait_ms, 200u);

  const auto copies = _rig.device().context().copies();
  ASSERT_EQ(copies.size(), GetParam().copied ? 1u : 0u);
  if (GetParam().copied) {
    EXPECT_EQ(copies[0].destination, static_cast<ID3D11Resource*>(_rig.shared_texture.texture()));
    EXPECT_TRUE(copies[0].valid) << "a texture of the pool's frame, of the shared texture's size and format";
    EXPECT_TRUE(copies[0].destination_key_held);
    EXPECT_EQ(_rig.texture().keyed_mutex().releases(), std::vector<UINT64>{0});
  } else {
    EXPECT_TRUE(_rig.texture().keyed_mutex().releases().empty());
  }
  EXPECT_EQ(_rig.texture().keyed_mutex().host_can_acquire(), GetParam().key_free_after);
  EXPECT_EQ(host_frames_received(), GetParam().copied ? notice(kFrameTime) : std::vector<std::uint8_t>{});

  const std::size_t problems = _log.count("3|") + _log.count("4|");
  EXPECT_EQ(problems, GetParam().line.empty() ? 0u : 1u) << _log.text();
  if (!GetParam().line.empty()) {
    EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  }
  EXPECT_EQ(_log.count("2|Frame drop detected"), 0u) << "a dropped copy is no pool drop";
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_frame_path,
    ::testing::Values(
        FrameCase{"key_free", [](auto&) {}, true, true, ""},
        FrameCase{"host_gives_the_key_back_within_the_wait", [](auto& m) { m.host_holds_for(150); }, true, true, ""},
        FrameCase{"host_holds_the_key_past_the_wait", [](auto& m) { m.host_holds_for(300); }, false, true,
                  "4|Timed out acquiring keyed mutex; dropping frame"},
        FrameCase{"host_ended_holding_the_key", [](auto& m) { m.host_abandons(); }, true, true,
                  "4|Keyed mutex was abandoned; continuing with lock held"},
        FrameCase{"device_removed", [](auto& m) { m.fail_next_acquire(static_cast<HRESULT>(0x887A0005)); }, false, true,
                  "4|Failed to acquire mutex key 0: : 0x887A0005"},
        FrameCase{"release_refused", [](auto& m) { m.fail_next_release(E_FAIL); }, true, false,
                  "3|Failed to release mutex key 0: : 0x80004005"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_frame_relay, every_frame_is_announced_in_order_and_its_buffer_given_back) {
  auto manager = capturing_manager();
  std::vector<std::uint8_t> expected;
  for (INT64 frame = 1; frame <= 100; ++frame) {
    // One buffer: a frame still held by the helper would leave none for the next one.
    ASSERT_TRUE(_rig.pool()->deliver_frame(frame * 166'667)) << "frame " << frame;
    const auto bytes = notice(frame * 166'667);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(host_frames_received(), expected);
  EXPECT_EQ(_rig.device().context().copy_count(), 100u);
  EXPECT_EQ(_log.count("2|First FrameArrived callback invoked"), 1u);
  EXPECT_EQ(_log.count("2|Sent frame 1 to main process (send_ok=1)"), 1u);
  EXPECT_EQ(_log.count("2|Sent frame 100 to main process (send_ok=1)"), 1u);
  EXPECT_EQ(_log.count("2|Sent frame "), 2u);
}

TEST_F(capture_helper_frame_relay, a_notice_the_host_cannot_take_is_counted_and_frames_go_on) {
  auto manager = capturing_manager();
  _host_frames->disconnect();
  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime));
  ASSERT_TRUE(_rig.pool()->deliver_frame(kFrameTime + 1));
  EXPECT_EQ(_log.count("2|Sent frame 1 to main process (send_ok=0)"), 1u);
  EXPECT_EQ(_rig.device().context().copy_count(), 2u);
}

// A surface that is no DXGI surface.
class PlainSurface final : public Inspectable<wgc::IDirect3DSurface> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (answer<IUnknown>(iid, this, object) || answer<wgc::IDirect3DSurface>(iid, this, object)) {
      return S_OK;
    }
    return no_interface(object);
  }
  HRESULT STDMETHODCALLTYPE get_Description(wgc::Direct3DSurfaceDescription*) override { return E_NOTIMPL; }
};

TEST_F(capture_helper_frame_relay, a_surface_without_a_dxgi_texture_is_neither_copied_nor_a_drop) {
  auto manager = capturing_manager();
  manager->process_frame(make_fake<PlainSurface>().Get(), kFrameTime);
  EXPECT_EQ(_log.count("4|Failed to query IDirect3DDxgiInterfaceAccess"), 1u);
  EXPECT_TRUE(_rig.texture().keyed_mutex().acquires().empty());
  EXPECT_TRUE(host_frames_received().empty());
}

// A callback past its shutdown test, held where the pool has answered it, until the destructor
// waits for it: it must neither make a pool nor use one.
TEST_F(capture_helper_frame_relay, a_callback_still_running_at_shutdown_makes_and_uses_no_pool) {
  auto manager = capturing_manager();
  const auto pool = _rig.pool();
  ASSERT_EQ(pool->raise_frame_arrived(), S_OK);  // the first drop
  _clock.advance(std::chrono::seconds(1));       // the next callback runs the adaptive check

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool released = false;
  pool->after_take = [&] {
    std::unique_lock lock(mutex);
    if (held) {
      return;
    }
    held = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
  };
  std::thread callback([&] { pool->raise_frame_arrived(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
  }
  _clock.on_sleep = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  manager.reset();
  callback.join();

  EXPECT_TRUE(released) << "the destructor waited for the running callback";
  EXPECT_EQ(_rig.platform.capture.pools_created(), 1);
  EXPECT_TRUE(pool->recreated().empty());
  EXPECT_EQ(_log.count("2|Frame pool created"), 1u) << _log.text();
  EXPECT_EQ(_log.count("2|Frame pool recreated"), 0u) << _log.text();
  EXPECT_TRUE(pool->closed());
}

// Nothing documented makes Close or remove_FrameArrived wait for an invocation the capture system
// has already taken; when it runs, the manager's memory may hold anything.
TEST_F(capture_helper_frame_relay, a_callback_that_arrives_after_the_manager_is_gone_does_nothing) {
  alignas(WgcCaptureManager) std::byte storage[sizeof(WgcCaptureManager)];
  auto* manager = new (storage) WgcCaptureManager(_rig.capture_objects(*_frame_queue_pipe), _rig.pixel_format(),
                                                  _rig.size().height, _rig.size().width, _clock, _rig.platform);
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(1));
  ASSERT_TRUE(manager->create_capture_session());
  manager->start_capture();
  const auto pool = _rig.pool();
  auto taken = pool->handlers();
  ASSERT_EQ(taken.size(), 1u);

  manager->~WgcCaptureManager();
  std::memset(storage, 0, sizeof(storage));
  const int frames_taken = pool->frames_taken();

  EXPECT_EQ(taken[0]->Invoke(static_cast<wgc::IDirect3D11CaptureFramePool*>(pool.Get()), nullptr), S_OK);
  EXPECT_EQ(pool->frames_taken(), frames_taken);
  EXPECT_EQ(_log.count("2|First FrameArrived callback invoked"), 0u);
  EXPECT_EQ(_log.count("2|Frame drop detected"), 0u);
  // The pool let go of it at Close: the last reference frees the delegate and what it holds.
  EXPECT_EQ(taken[0].Detach()->Release(), 0u);
}

}  // namespace
}  // namespace capture_helper
