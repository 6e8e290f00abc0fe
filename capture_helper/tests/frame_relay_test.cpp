// The per-frame path as the capture system drives it: FrameArrived, the frame's DXGI texture, key 0
// of the shared texture's keyed mutex for at most 200 ms, the copy, the release and the 9-byte
// notice; and the shutdown, while a callback runs and after the manager is gone.

#include "capture_helper/capture_backend_win.h"
#include "capture_helper/capture_messages.h"
#include "capture_helper/testing/capture_manager_fixture.h"
#include "win32/testing/wait_until.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace capture_helper {
namespace {

using namespace testing;
using win32::testing::wait_until;

class capture_helper_frame_relay : public CaptureManagerTest {};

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
  EXPECT_EQ(host_frames_received(), GetParam().copied ? frame_notice(kFrameTime) : std::vector<std::uint8_t>{});
  // The host, told of a frame, acquires key 0 at once: by then the helper must have given it back.
  EXPECT_EQ(_frame_queue_pipe->probes(),
            GetParam().copied ? std::vector<bool>{GetParam().key_free_after} : std::vector<bool>{});
  EXPECT_EQ(manager->capture_end(), CaptureEnd::none);

  const std::size_t problems = _log.count("3|") + _log.count("4|");
  EXPECT_EQ(problems, GetParam().line.empty() ? 0u : 1u) << _log.text();
  if (!GetParam().line.empty()) {
    EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  }
  EXPECT_EQ(_log.count("2|Frame drop detected"), 0u) << "a dropped copy is no pool drop";
}

INSTANTIATE_TEST_SUITE_P(rows, capture_helper_frame_path,
                         ::testing::Values(FrameCase{"key_free", [](auto&) {}, true, true, ""},
                                           FrameCase{"host_gives_the_key_back_within_the_wait",
                                                     [](auto& m) { m.host_holds_for(150); }, true, true, ""},
                                           FrameCase{"host_holds_the_key_past_the_wait",
                                                     [](auto& m) { m.host_holds_for(300); }, false, true,
                                                     "4|Timed out acquiring keyed mutex; dropping frame"},
                                           FrameCase{"acquire_refused", [](auto& m) { m.fail_next_acquire(E_FAIL); },
                                                     false, true, "4|Failed to acquire mutex key 0: : 0x80004005"},
                                           FrameCase{"release_refused", [](auto& m) { m.fail_next_release(E_FAIL); },
                                                     true, false, "3|Failed to release mutex key 0: : 0x80004005"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_frame_relay, every_frame_is_announced_in_order_and_its_buffer_given_back) {
  auto manager = capturing_manager();
  std::vector<std::uint8_t> expected;
  for (INT64 frame = 1; frame <= 100; ++frame) {
    // One buffer: a frame still held by the helper would leave none for the next one.
    ASSERT_TRUE(_rig.pool()->deliver_frame(frame * 166'667)) << "frame " << frame;
    const auto bytes = frame_notice(frame * 166'667);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(host_frames_received(), expected);
  EXPECT_EQ(_frame_queue_pipe->probes(), std::vector<bool>(100, true));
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

// One FrameArrived callback, raised on a thread of its own and held where the pool has answered it
// until a wait on the clock begins: the manager's destructor waiting for running callbacks.
class CallbackHeldUntilShutdownWaits {
 public:
  CallbackHeldUntilShutdownWaits(FakeFramePool& pool, FakeHelperClock& clock) : _pool(pool), _clock(clock) {}
  // A test that stopped early still lets its callback go, and leaves no hook behind that points here.
  ~CallbackHeldUntilShutdownWaits() {
    release();
    join();
    _clock.on_wait = nullptr;
    _pool.after_take = nullptr;
  }

  // True once the callback is held; only then does the clock's next wait let it go.
  bool hold() {
    _pool.after_take = [this] {
      std::unique_lock lock(_mutex);
      if (_held) {
        return;
      }
      _held = true;
      _changed.notify_all();
      _changed.wait_for(lock, std::chrono::seconds(10), [this] { return _released; });
    };
    _callback = std::thread([this] { _pool.raise_frame_arrived(); });
    {
      std::unique_lock lock(_mutex);
      if (!_changed.wait_for(lock, std::chrono::seconds(10), [this] { return _held; })) {
        return false;
      }
    }
    _clock.on_wait = [this] { release(); };
    return true;
  }
  void join() {
    if (_callback.joinable()) {
      _callback.join();
    }
  }
  // Whether a wait on the clock let the callback go.
  [[nodiscard]] bool released() {
    const std::lock_guard lock(_mutex);
    return _released;
  }

 private:
  void release() {
    const std::lock_guard lock(_mutex);
    _released = true;
    _changed.notify_all();
  }

  FakeFramePool& _pool;
  FakeHelperClock& _clock;
  std::mutex _mutex;
  std::condition_variable _changed;
  bool _held{false};
  bool _released{false};
  std::thread _callback;
};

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
// waits for it: it must neither make a pool nor use one. Its drop is the second within the window
// and its check the first a second later, so only the shutdown keeps it from recreating the pool.
TEST_F(capture_helper_frame_relay, a_callback_still_running_at_shutdown_makes_and_uses_no_pool) {
  auto manager = capturing_manager();
  const auto pool = _rig.pool();
  ASSERT_EQ(pool->raise_frame_arrived(), S_OK);  // the first drop
  _clock.advance(std::chrono::seconds(1));       // the next callback runs the adaptive check

  CallbackHeldUntilShutdownWaits callback(*pool.Get(), _clock);
  ASSERT_TRUE(callback.hold());
  const std::int64_t began = _clock.steady_now_ns();

  manager.reset();
  callback.join();

  EXPECT_TRUE(callback.released()) << "the destructor waited for the running callback";
  EXPECT_EQ(_clock.steady_now_ns(), began) << "a wait for callbacks spends no simulated time";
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

  const std::weak_ptr<FrameRelay> relay = manager->relay();

  manager->~WgcCaptureManager();
  std::memset(storage, 0, sizeof(storage));
  const int frames_taken = pool->frames_taken();

  // What the late callback works on is alive, not freed memory that happens to read well.
  EXPECT_FALSE(relay.expired()) << "the delegate holds what it works with";
  EXPECT_EQ(taken[0]->Invoke(static_cast<wgc::IDirect3D11CaptureFramePool*>(pool.Get()), nullptr), S_OK);
  EXPECT_EQ(pool->frames_taken(), frames_taken);
  EXPECT_EQ(_log.count("2|First FrameArrived callback invoked"), 0u);
  EXPECT_EQ(_log.count("2|Frame drop detected"), 0u);
  // The pool let go of it at Close and the item at remove_Closed: the last reference frees the
  // delegate and what it holds.
  EXPECT_EQ(taken[0].Detach()->Release(), 0u);
  EXPECT_TRUE(relay.expired());
}

// Closed comes through the message queue of the thread that made the item: one raised before the
// manager unsubscribed is dispatched whenever that thread next pumps, the manager gone by then.
TEST_F(capture_helper_frame_relay, a_closed_event_dispatched_after_the_manager_is_gone_finds_the_relay_alive) {
  auto manager = capturing_manager();
  const std::weak_ptr<FrameRelay> relay = manager->relay();
  const auto item = _rig.item();
  ASSERT_EQ(item->close(), S_OK);
  manager.reset();
  EXPECT_EQ(item->handler_count(), 0) << "unsubscribed at shutdown";

  EXPECT_FALSE(relay.expired()) << "the queued event holds the delegate, and the delegate what it works with";
  bool quit = false;
  EXPECT_TRUE(pump_pending_messages(quit));
  EXPECT_EQ(_log.count("3|Capture item closed"), 0u) << "a capture already shut down ends no more: " << _log.text();
  EXPECT_TRUE(relay.expired()) << "the last reference went with the event";
}

// A callback that already holds its frame when the shutdown begins finishes with it: the copy and
// the notice come before the capture objects go.
TEST_F(capture_helper_frame_relay, a_callback_holding_a_frame_at_shutdown_still_copies_and_announces_it) {
  auto manager = capturing_manager();
  const auto pool = _rig.pool();
  ASSERT_TRUE(pool->queue_frame(kFrameTime));

  CallbackHeldUntilShutdownWaits callback(*pool.Get(), _clock);
  ASSERT_TRUE(callback.hold());

  manager.reset();
  callback.join();

  EXPECT_TRUE(callback.released()) << "the destructor waited for the running callback";
  const auto copies = _rig.device().context().copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].valid);
  EXPECT_EQ(host_frames_received(), frame_notice(kFrameTime));
  EXPECT_EQ(_frame_queue_pipe->probes(), std::vector<bool>{true});
  EXPECT_TRUE(pool->closed());
}

// Between its count and its shutdown test the callback lets the shutdown begin: the destructor must
// wait for it, and the callback must then find the flag set and leave the pool alone.
TEST_F(capture_helper_frame_relay, a_callback_is_counted_in_before_it_tests_the_shutdown_flag) {
  auto manager = capturing_manager();
  const auto pool = _rig.pool();
  ASSERT_TRUE(pool->queue_frame(kFrameTime));

  std::mutex mutex;
  std::condition_variable changed;
  bool destructor_waits = false;
  _clock.on_wait = [&] {
    std::lock_guard lock(mutex);
    destructor_waits = true;
    changed.notify_all();
  };
  std::thread destroyer;
  bool shutdown_seen_waiting = false;
  manager->relay().lock()->set_counted_in_hook([&] {
    if (destroyer.joinable()) {
      return;
    }
    destroyer = std::thread([&] { manager.reset(); });
    std::unique_lock lock(mutex);
    shutdown_seen_waiting = changed.wait_for(lock, std::chrono::seconds(10), [&] { return destructor_waits; });
  });
  const int frames_taken = pool->frames_taken();

  EXPECT_EQ(pool->raise_frame_arrived(), S_OK);
  destroyer.join();

  EXPECT_TRUE(shutdown_seen_waiting) << "the destructor waited for a callback that was counted in";
  EXPECT_EQ(pool->frames_taken(), frames_taken) << "a callback that found the shutdown took no frame";
  EXPECT_EQ(_rig.device().context().copy_count(), 0u);
  EXPECT_TRUE(host_frames_received().empty());
}

// Two callbacks on a two-buffer pool, each with its own frame. The first holds its copy until the
// second has taken its frame's texture and has had time to reach the keyed mutex: one callback at a
// time may use the immediate context, whose wait and signal the keyed mutex's calls are too, so the
// second may reach it only once the first has left.
TEST_F(capture_helper_frame_relay, two_overlapping_callbacks_copy_and_announce_one_at_a_time) {
  auto manager = capturing_manager();
  ASSERT_TRUE(manager->create_or_recreate_frame_pool(2));
  const auto pool = _rig.pool();
  ASSERT_TRUE(pool->queue_frame(kFrameTime));
  ASSERT_TRUE(pool->queue_frame(kFrameTime + 1));

  FakeKeyedMutex& key = _rig.texture().keyed_mutex();
  std::atomic<bool> first_copy{true};
  bool second_took_its_frame = false;
  bool second_reached_key_during_first_copy = false;
  _rig.device().context().during_copy = [&] {
    if (!first_copy.exchange(false)) {
      return;
    }
    second_took_its_frame = wait_until([&] { return pool->frames_taken() >= 2; });
    // The second callback's window to reach the keyed mutex while the first holds it.
    second_reached_key_during_first_copy =
        wait_until([&] { return key.waiting() > 0; }, std::chrono::milliseconds(500));
  };
  std::thread first([&] { pool->raise_frame_arrived(); });
  std::thread second([&] { pool->raise_frame_arrived(); });
  first.join();
  second.join();

  EXPECT_TRUE(second_took_its_frame);
  EXPECT_FALSE(second_reached_key_during_first_copy);
  const auto copies = _rig.device().context().copies();
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_TRUE(copies[0].valid && copies[1].valid);
  EXPECT_TRUE(copies[0].destination_key_held && copies[1].destination_key_held);
  EXPECT_EQ(host_frames_received().size(), 2 * kFrameReadyMessageSize);
  EXPECT_EQ(_frame_queue_pipe->probes(), (std::vector<bool>{true, true}));
  EXPECT_EQ(key.acquires().size(), 2u);
  // The immediate context's own record of two threads at once is checked as the test ends.
}

}  // namespace
}  // namespace capture_helper
