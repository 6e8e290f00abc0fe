#include "ipc/async_named_pipe.h"

#include "ipc/frame_reader.h"
#include "ipc/framed_pipe.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/scripted_pipe.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::InMemoryPipe;
using testing::ScriptedPipe;
using testing::ScriptedPipeLog;
using win32::testing::wait_until;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// What the callbacks saw, with a bounded wait for it.
class CallbackRecord {
 public:
  AsyncNamedPipe::MessageCallback on_message() {
    // The span only views the bytes, so they are copied into a vector before the callback returns.
    return [this](std::span<const std::uint8_t> bytes) {
      add([&] { messages_.emplace_back(bytes.begin(), bytes.end()); });
    };
  }
  AsyncNamedPipe::ErrorCallback on_error() {
    return [this](const std::string& text) { add([&] { errors_.push_back(text); }); };
  }
  AsyncNamedPipe::BrokenPipeCallback on_broken(const AsyncNamedPipe* pipe = nullptr) {
    return [this, pipe] {
      // The pipe is asked before add() takes the mutex, so no call into the pipe is made under the
      // record's lock. Without a pipe the value is false.
      const bool connected = pipe && pipe->is_connected();
      add([&] {
        ++broken_;
        connected_in_broken_ = connected;
      });
    };
  }

  // `done` runs under the record's lock: it reads the members directly.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = win32::testing::kPatientWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }
  bool wait_for_messages(std::size_t count) {
    return wait_for([&] { return messages_.size() >= count; });
  }
  bool wait_for_error() {
    return wait_for([&] { return !errors_.empty(); });
  }
  bool wait_for_broken() {
    return wait_for([&] { return broken_ > 0; });
  }

  std::vector<Bytes> messages() {
    // A copy is returned because the worker may still append once the lock is released.
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  int broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  bool connected_in_broken() {
    std::lock_guard lock(mutex_);
    return connected_in_broken_;
  }

 private:
  void add(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> messages_;
  std::vector<std::string> errors_;
  int broken_ = 0;
  // Starts as true so that a test expecting false passes only if the broken-pipe callback ran and
  // found the pipe disconnected.
  bool connected_in_broken_ = true;
};

// An async pipe over a framed in-memory server end, with the raw client end to play the peer.
struct AsyncOverMemory {
  std::unique_ptr<InMemoryPipe> peer;
  std::unique_ptr<AsyncNamedPipe> pipe;
  // Owned by `pipe`, for a look at how its receives went.
  InMemoryPipe* server_end = nullptr;
  CallbackRecord record;

  AsyncOverMemory() {
    auto [server, client] = InMemoryPipe::make_pair();
    peer = std::move(client);
    server_end = server.get();
    pipe = std::make_unique<AsyncNamedPipe>(std::make_unique<FramedPipe>(std::move(server)));
  }
  bool start() { return pipe->start(record.on_message(), record.on_error(), record.on_broken(pipe.get())); }
  void peer_sends(const Bytes& payload) { ASSERT_TRUE(peer->send(encode_frame(payload), 100)); }
};

TEST(ipc_messaging_async_pipe, delivers_frames_in_order_and_skips_one_too_large_for_its_buffer) {
  testing::LogCapture log;
  AsyncOverMemory async;
  ASSERT_TRUE(async.start());
  async.peer_sends({1});
  // One byte over the limit: the log line checked below gives 65537, so kBufferSize is 65536.
  async.peer_sends(Bytes(AsyncNamedPipe::kBufferSize + 1, 0xEE));
  async.peer_sends({2, 2});
  async.peer_sends({});
  async.peer_sends({3, 3, 3});
  // Five frames go out but three messages come back, as the oversized and the empty one give none.
  // The last frame sent is the third message, so by then both of those have been passed over.
  ASSERT_TRUE(async.record.wait_for_messages(3));
  EXPECT_EQ(async.record.messages(), (std::vector<Bytes>{{1}, {2, 2}, {3, 3, 3}}));
  async.pipe->stop();
  EXPECT_EQ(log.count("4|Dropping framed message of 65537 bytes"), 1u) << log.text();
  EXPECT_EQ(async.record.broken(), 0);
  EXPECT_TRUE(async.record.errors().empty());
}

TEST(ipc_messaging_async_pipe, a_frame_of_exactly_the_buffer_size_is_delivered) {
  AsyncOverMemory async;
  ASSERT_TRUE(async.start());
  // The limit counts payload only: with its four-byte header this frame is larger than the buffer
  // on the wire and still has to arrive.
  async.peer_sends(Bytes(AsyncNamedPipe::kBufferSize, 0x11));
  ASSERT_TRUE(async.record.wait_for_messages(1));
  EXPECT_EQ(async.record.messages()[0].size(), AsyncNamedPipe::kBufferSize);
}

TEST(ipc_messaging_async_pipe, second_start_is_refused_and_keeps_the_first_callbacks) {
  AsyncOverMemory async;
  ASSERT_TRUE(async.start());
  CallbackRecord other;
  EXPECT_FALSE(async.pipe->start(other.on_message(), other.on_error(), other.on_broken()));
  async.peer_sends({7});
  ASSERT_TRUE(async.record.wait_for_messages(1));
  EXPECT_TRUE(other.messages().empty());
}

TEST(ipc_messaging_async_pipe, start_without_a_pipe_reports_on_the_callers_thread) {
  AsyncNamedPipe pipe(nullptr);
  std::vector<std::pair<std::string, std::thread::id>> errors;
  // The error callback runs before start() returns, so a plain vector without a lock is enough
  // here. The other two callbacks may be null.
  EXPECT_FALSE(pipe.start(
      nullptr, [&](const std::string& text) { errors.emplace_back(text, std::this_thread::get_id()); }, nullptr));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, "No pipe available - failed to create pipe");
  EXPECT_EQ(errors[0].second, std::this_thread::get_id());
  EXPECT_FALSE(pipe.is_connected());
}

TEST(ipc_messaging_async_pipe, client_that_never_comes_is_reported_once) {
  testing::LogCapture lines;
  FakePipeClock clock;
  auto log = std::make_shared<ScriptedPipeLog>();
  AsyncNamedPipe pipe(std::make_unique<ScriptedPipe>(clock, log, false));
  CallbackRecord record;
  ASSERT_TRUE(pipe.start(record.on_message(), record.on_error(), record.on_broken()));
  ASSERT_TRUE(record.wait_for_error());
  EXPECT_EQ(record.errors(), (std::vector<std::string>{"Failed to establish connection within timeout"}));
  pipe.stop();
  // There is one wait for a client, of 5000 ms, and when it fails the worker goes on to no receive
  // at all.
  EXPECT_EQ(log->connection_wait_timeouts, std::vector<int>{5000});
  EXPECT_TRUE(log->receive_timeouts.empty());
  EXPECT_EQ(lines.count("4|AsyncNamedPipe: Failed to establish connection within timeout"), 1u) << lines.text();
  EXPECT_TRUE(record.messages().empty());
}

TEST(ipc_messaging_async_pipe, peer_closing_fires_broken_pipe_once_after_the_disconnect) {
  AsyncOverMemory async;
  ASSERT_TRUE(async.start());
  async.peer->disconnect();
  ASSERT_TRUE(async.record.wait_for_broken());
  // Stopping first means that a second broken-pipe callback would already be in the count checked
  // next.
  async.pipe->stop();
  EXPECT_EQ(async.record.broken(), 1);
  EXPECT_FALSE(async.record.connected_in_broken());
  EXPECT_FALSE(async.pipe->is_connected());
}

TEST(ipc_messaging_async_pipe, stop_during_a_receive_returns_quickly_without_callbacks) {
  testing::LogCapture log;
  AsyncOverMemory async;
  ASSERT_TRUE(async.start());
  ASSERT_TRUE(wait_until([&] { return async.server_end->receive_calls() > 0; }));
  const int ran_out_before = async.server_end->receives_timed_out();
  async.pipe->stop();
  // The receive in progress was cut short by the stop, not left to run out its second.
  EXPECT_EQ(async.server_end->receives_timed_out(), ran_out_before);
  EXPECT_EQ(async.record.broken(), 0);
  EXPECT_TRUE(async.record.errors().empty());
  EXPECT_TRUE(async.record.messages().empty());
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST(ipc_messaging_async_pipe, a_throwing_message_callback_loses_only_its_message) {
  testing::LogCapture log;
  AsyncOverMemory async;
  std::mutex mutex;
  std::vector<Bytes> seen;
  ASSERT_TRUE(async.pipe->start(
      [&](std::span<const std::uint8_t> bytes) {
        {
          std::lock_guard lock(mutex);
          seen.emplace_back(bytes.begin(), bytes.end());
        }
        if (bytes[0] == 1) {
          throw std::runtime_error("bad message");
        }
        if (bytes[0] == 2) {
          throw 42;
        }
      },
      nullptr, nullptr));
  async.peer_sends({1});
  async.peer_sends({2});
  async.peer_sends({3});
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<Bytes>{{1}, {2}, {3}}));
  EXPECT_EQ(log.count("4|AsyncNamedPipe: Exception in message callback: bad message"), 1u) << log.text();
  EXPECT_EQ(log.count("4|AsyncNamedPipe: Unknown exception in message callback"), 1u) << log.text();
}

TEST(ipc_messaging_async_pipe, send_goes_out_only_while_connected) {
  testing::LogCapture lines;
  FakePipeClock clock;
  auto log = std::make_shared<ScriptedPipeLog>();
  auto scripted = std::make_unique<ScriptedPipe>(clock, log, true);
  ScriptedPipe* inner = scripted.get();
  AsyncNamedPipe pipe(std::move(scripted));
  const Bytes payload{4, 5};
  // No start() came before this: a send goes to the inner pipe from the caller's thread and does
  // not need the worker.
  pipe.send(payload);
  ASSERT_EQ(log->sent.size(), 1u);
  EXPECT_EQ(log->sent[0], payload);
  EXPECT_EQ(log->send_timeouts, std::vector<int>{5000});
  inner->disconnect();
  pipe.send(payload);
  // Still one entry: the second payload was dropped without reaching the inner pipe, and without a
  // log line.
  EXPECT_EQ(log->sent.size(), 1u);
  EXPECT_TRUE(lines.lines().empty()) << lines.text();
}

TEST(ipc_messaging_async_pipe, a_clean_end_of_connection_fires_no_callback) {
  FakePipeClock clock;
  auto log = std::make_shared<ScriptedPipeLog>();
  auto scripted = std::make_unique<ScriptedPipe>(clock, log, true);
  scripted->then_bytes({9}).then(PipeResult::Disconnected);
  AsyncNamedPipe pipe(std::move(scripted));
  CallbackRecord record;
  ASSERT_TRUE(pipe.start(record.on_message(), record.on_error(), record.on_broken()));
  ASSERT_TRUE(record.wait_for_messages(1));
  ASSERT_TRUE(wait_until([&] { return !pipe.is_connected(); }));
  // The worker ended on its own: a new start needs a stop first.
  CallbackRecord again;
  EXPECT_FALSE(pipe.start(again.on_message(), again.on_error(), again.on_broken()));
  pipe.stop();
  EXPECT_EQ(record.broken(), 0);
  EXPECT_TRUE(record.errors().empty());
  EXPECT_FALSE(pipe.is_connected());
  EXPECT_EQ(log->receive_timeouts, (std::vector<int>{1000, 1000}));
}

TEST(ipc_messaging_async_pipe, stop_during_the_connection_wait_reports_no_failure) {
  testing::LogCapture lines;
  testing::InMemoryPipeFactory factory;
  auto server = factory.create_server("nobody_comes");
  const auto* server_end = dynamic_cast<const InMemoryPipe*>(server.get());
  ASSERT_NE(server_end, nullptr);
  AsyncNamedPipe pipe(std::move(server));
  CallbackRecord record;
  ASSERT_TRUE(pipe.start(record.on_message(), record.on_error(), record.on_broken()));
  ASSERT_TRUE(wait_until([&] { return server_end->connection_waits() > 0; }));
  pipe.stop();
  // The stop cut the five-second wait short.
  EXPECT_EQ(server_end->connection_waits_timed_out(), 0);
  // The owner ended the wait; nothing failed.
  EXPECT_TRUE(record.errors().empty());
  EXPECT_TRUE(lines.lines().empty()) << lines.text();
}

}  // namespace
}  // namespace platf::dxgi
