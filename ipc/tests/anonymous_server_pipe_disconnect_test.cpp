#include "ipc/anonymous_server_pipe.h"

#include "ipc/async_named_pipe.h"
#include "ipc/framed_pipe.h"
#include "ipc/handshake_message.h"
#include "ipc/testing/fake_pipe_clock.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::InMemoryLink;
using testing::InMemoryPipe;
using testing::InMemoryPipeFactory;
using win32::testing::wait_until;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr const char* kControlName = "control";
constexpr const char* kGuid = "{11111111-2222-3333-4444-555555555555}";
// Far longer than any test waits, so a wait that ends did not end by its own time-out.
constexpr int kControlWaitMs = 20000;

int connection_waits(InMemoryLink& link) {
  std::lock_guard lock(link.mutex);
  return link.connection_waits;
}

int connection_waits_timed_out(InMemoryLink& link) {
  std::lock_guard lock(link.mutex);
  return link.connection_waits_timed_out;
}

// Makes the data pipes in memory, keeps their links for a look afterwards, and can hold the
// handshake inside the creation until the test lets it go on.
class DataPipeMaker final : public IAsyncPipeFactory {
 public:
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool entered = false;
    std::vector<std::shared_ptr<InMemoryLink>> links;

    void hold(bool value) {
      std::lock_guard lock(mutex);
      held = value;
      changed.notify_all();
    }
    bool wait_entered() {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, win32::testing::kPatientWait, [&] { return entered; });
    }
    std::vector<std::shared_ptr<InMemoryLink>> made() {
      std::lock_guard lock(mutex);
      return links;
    }
  };

  DataPipeMaker(std::shared_ptr<InMemoryPipeFactory::Registry> registry, std::shared_ptr<Record> record)
      : registry_(registry), inner_(std::move(registry)), record_(std::move(record)) {}

  std::unique_ptr<INamedPipe> create_client(const std::string& name) override { return inner_.create_client(name); }
  std::unique_ptr<INamedPipe> create_server(const std::string& name) override {
    std::unique_lock lock(record_->mutex);
    record_->entered = true;
    record_->changed.notify_all();
    record_->changed.wait(lock, [&] { return !record_->held; });
    auto pipe = inner_.create_server(name);
    std::lock_guard names(registry_->mutex);
    record_->links.push_back(registry_->waiting[name]);
    return pipe;
  }

 private:
  std::shared_ptr<InMemoryPipeFactory::Registry> registry_;
  InMemoryPipeFactory inner_;
  std::shared_ptr<Record> record_;
};

// How far the client has come when the other thread disconnects the server.
enum class Stage {
  WaitingForClient,   // no client yet: the server waits on the control pipe
  AwaitingAck,        // the client read the pipe name and sent a stray byte: the server reads on
  MakingDataPipe,     // the client acknowledged: the server is creating the data pipe
  WaitingOnDataPipe,  // the server waits for the client on the new data pipe
  ClientOnDataPipe,   // the client has just opened the data pipe: the handshake is finishing
};

// The server end of the handshake over in-memory pipes, its wait for the client on a thread of its
// own, and the test playing the client step by step. The clock stands still, so the wait for the
// acknowledgement cannot end by its deadline: only a pipe failure ends it.
struct ServerOnThread {
  FakePipeClock clock;
  InMemoryPipeFactory factory;
  std::shared_ptr<DataPipeMaker::Record> data_pipes = std::make_shared<DataPipeMaker::Record>();
  std::unique_ptr<AnonymousServerPipe> pipe;
  const InMemoryPipe* control_server = nullptr;
  std::unique_ptr<INamedPipe> client_control;
  std::unique_ptr<INamedPipe> client_data;
  std::atomic<bool> returned{false};
  std::thread handshake;

  ServerOnThread() {
    auto control = factory.create_server(kControlName);
    control_server = dynamic_cast<const InMemoryPipe*>(control.get());
    pipe = std::make_unique<AnonymousServerPipe>(
        std::move(control), std::make_unique<DataPipeMaker>(factory.registry(), data_pipes), [] { return kGuid; },
        clock);
    handshake = std::thread([this] {
      pipe->wait_for_client_connection(kControlWaitMs);
      returned = true;
    });
  }

  ~ServerOnThread() {
    if (!returned) {
      // A failed test: end whatever still waits, so the join below cannot hang.
      disconnect();
      clock.advance(1h);
    }
    handshake.join();
  }

  ServerOnThread(const ServerOnThread&) = delete;
  ServerOnThread& operator=(const ServerOnThread&) = delete;

  Bytes read_on_control(std::size_t count) {
    Bytes all;
    Bytes buffer(count);
    wait_until([&] {
      std::size_t got = 0;
      if (client_control->receive(std::span(buffer).first(count - all.size()), got, 10) == PipeResult::Success) {
        all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      }
      return all.size() == count;
    });
    return all;
  }

  // Plays the client up to `stage` and waits until the server stands where that stage puts it.
  void reach(Stage stage) {
    if (stage == Stage::WaitingForClient) {
      ASSERT_TRUE(wait_until([&] { return control_server->connection_waits() > 0; }));
      return;
    }
    client_control = factory.create_client(kControlName);
    ASSERT_NE(client_control, nullptr);
    const HandshakeMessage message = encode_handshake_message(kGuid);
    ASSERT_EQ(read_on_control(message.size()), Bytes(message.begin(), message.end()));
    if (stage == Stage::AwaitingAck) {
      // Neither an acknowledgement nor a frame: the server holds it and reads on.
      ASSERT_TRUE(client_control->send(Bytes{0x07}, 100));
      ASSERT_TRUE(wait_until([&] { return control_server->receive_calls() >= 2; }));
      return;
    }
    data_pipes->hold(stage == Stage::MakingDataPipe);
    ASSERT_TRUE(client_control->send(Bytes{kHandshakeAck}, 100));
    if (stage == Stage::MakingDataPipe) {
      ASSERT_TRUE(data_pipes->wait_entered());
      return;
    }
    ASSERT_TRUE(wait_until([&] {
      const auto made = data_pipes->made();
      return !made.empty() && connection_waits(*made.front()) > 0;
    }));
    if (stage == Stage::ClientOnDataPipe) {
      client_data = factory.create_client(kGuid);
      ASSERT_NE(client_data, nullptr);
    }
  }

  // The other thread's disconnect; a handshake held in making the data pipe then goes on.
  void disconnect() {
    pipe->disconnect();
    data_pipes->hold(false);
  }

  bool wait_returned() {
    return wait_until([&] { return returned.load(); }, 10s);
  }

  // What a client end still held sees: the server gone, not a pipe that stays open.
  static PipeResult client_sees(INamedPipe& end) {
    Bytes buffer(128);
    std::size_t got = 0;
    PipeResult result = PipeResult::Success;
    // Unread handshake traffic is not what is asked about: read past it.
    while ((result = end.receive(buffer, got, 5000)) == PipeResult::Success) {
    }
    return result;
  }

  // Right after the disconnect, while the handshake thread may still be unwinding: the server is
  // gone for this thread and for every client end.
  void expect_gone_at_once() {
    EXPECT_FALSE(pipe->is_connected());
    if (client_control) {
      EXPECT_EQ(client_sees(*client_control), PipeResult::BrokenPipe);
    }
    if (client_data) {
      EXPECT_EQ(client_sees(*client_data), PipeResult::BrokenPipe);
    }
    EXPECT_FALSE(pipe->is_connected());
  }

  // Once the handshake has returned: every wait it was in ended on the disconnect, not by its
  // time-out, and no pipe of this server takes a client any more.
  void expect_gone_for_good() {
    EXPECT_FALSE(pipe->is_connected());
    EXPECT_EQ(control_server->connection_waits_timed_out(), 0);
    for (const auto& link : data_pipes->made()) {
      EXPECT_EQ(connection_waits_timed_out(*link), 0);
    }
    EXPECT_EQ(factory.create_client(kControlName), nullptr);
    EXPECT_EQ(factory.create_client(kGuid), nullptr);
    // Bytes held when the disconnect came are not handed out afterwards.
    Bytes buffer(16);
    std::size_t got = 0;
    EXPECT_EQ(pipe->receive(buffer, got, 10), PipeResult::Disconnected);
    EXPECT_EQ(got, 0u);
  }
};

struct DisconnectCase {
  const char* name;
  Stage stage;
};

void PrintTo(const DisconnectCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_server_handshake_disconnect : public ::testing::TestWithParam<DisconnectCase> {};

TEST_P(ipc_messaging_server_handshake_disconnect, from_another_thread_ends_the_wait_at_once_and_for_good) {
  const auto& row = GetParam();
  ServerOnThread server;
  ASSERT_NO_FATAL_FAILURE(server.reach(row.stage));

  server.disconnect();
  server.expect_gone_at_once();
  ASSERT_TRUE(server.wait_returned());
  server.expect_gone_for_good();
  if (row.stage != Stage::ClientOnDataPipe) {
    // Nothing moved anywhere after the disconnect. (A client already on the data pipe may have
    // been adopted just before it; the disconnect then closed that pipe.)
    EXPECT_FALSE(server.pipe->on_data_pipe());
  }
}

INSTANTIATE_TEST_SUITE_P(
    stages, ipc_messaging_server_handshake_disconnect,
    ::testing::Values(DisconnectCase{"waiting_for_the_client", Stage::WaitingForClient},
                      DisconnectCase{"awaiting_the_ack_with_a_byte_held", Stage::AwaitingAck},
                      DisconnectCase{"while_the_data_pipe_is_made", Stage::MakingDataPipe},
                      DisconnectCase{"waiting_for_the_client_on_the_data_pipe", Stage::WaitingOnDataPipe},
                      DisconnectCase{"as_the_client_opens_the_data_pipe", Stage::ClientOnDataPipe}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ipc_messaging_server_handshake_disconnect_race, the_end_of_the_handshake_and_a_disconnect_never_leave_it_open) {
  // The disconnect comes right behind the client's arrival on the data pipe, while the handshake
  // adopts that pipe: some rounds it comes first, some after.
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ServerOnThread server;
    ASSERT_NO_FATAL_FAILURE(server.reach(Stage::ClientOnDataPipe));
    server.disconnect();
    server.expect_gone_at_once();
    ASSERT_TRUE(server.wait_returned());
    server.expect_gone_for_good();
  }
}

struct WatchCase {
  const char* name;
  Bytes client_sends;  // on the control pipe, once it has the pipe name
  bool on_data = false;
};

void PrintTo(const WatchCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_server_handshake_watched : public ::testing::TestWithParam<WatchCase> {};

// The owner of an asynchronous pipe asks whether it is connected while the worker runs the
// handshake: the answer is read safely, and the move to the data pipe or into the prefetched
// control pipe never shows as a moment without a connection.
TEST_P(ipc_messaging_server_handshake_watched, is_connected_from_another_thread_holds_through_the_move) {
  const auto& row = GetParam();
  ServerOnThread server;
  std::atomic<bool> seen_connected{false};
  std::atomic<bool> dropped_after{false};
  std::jthread watcher([&](const std::stop_token& stop) {
    while (!stop.stop_requested() && !server.returned.load()) {
      if (server.pipe->is_connected()) {
        seen_connected = true;
      } else if (seen_connected) {
        dropped_after = true;
      }
      std::this_thread::yield();
    }
  });

  server.client_control = server.factory.create_client(kControlName);
  ASSERT_NE(server.client_control, nullptr);
  const HandshakeMessage message = encode_handshake_message(kGuid);
  ASSERT_EQ(server.read_on_control(message.size()), Bytes(message.begin(), message.end()));
  // The watcher is under way before the handshake can end.
  ASSERT_TRUE(wait_until([&] { return seen_connected.load(); }));
  ASSERT_TRUE(server.client_control->send(row.client_sends, 100));
  if (row.on_data) {
    ASSERT_TRUE(wait_until([&] {
      const auto made = server.data_pipes->made();
      return !made.empty() && connection_waits(*made.front()) > 0;
    }));
    server.client_data = server.factory.create_client(kGuid);
    ASSERT_NE(server.client_data, nullptr);
  }
  ASSERT_TRUE(server.wait_returned());
  watcher.join();

  EXPECT_FALSE(dropped_after);
  EXPECT_TRUE(server.pipe->is_connected());
  EXPECT_EQ(server.pipe->on_data_pipe(), row.on_data);
  INamedPipe& client = row.on_data ? *server.client_data : *server.client_control;
  ASSERT_TRUE(client.send(Bytes{'h', 'i'}, 100));
  const Bytes expected = row.on_data ? Bytes{'h', 'i'} : row.client_sends;
  Bytes buffer(expected.size());
  std::size_t got = 0;
  ASSERT_EQ(server.pipe->receive(buffer, got, 5000), PipeResult::Success);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), expected);
}

INSTANTIATE_TEST_SUITE_P(clients, ipc_messaging_server_handshake_watched,
                         ::testing::Values(WatchCase{"speaks_the_handshake", {kHandshakeAck}, true},
                                           WatchCase{"sends_a_frame_at_once", {0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ipc_messaging_server_handshake_async_stop, during_the_data_pipe_wait_returns_at_once_quietly) {
  testing::LogCapture lines;
  FakePipeClock clock;
  InMemoryPipeFactory factory;
  auto data_pipes = std::make_shared<DataPipeMaker::Record>();
  auto server = std::make_unique<AnonymousServerPipe>(
      factory.create_server(kControlName), std::make_unique<DataPipeMaker>(factory.registry(), data_pipes),
      [] { return kGuid; }, clock);
  AsyncNamedPipe pipe(std::make_unique<FramedPipe>(std::move(server)));
  std::mutex mutex;
  std::vector<std::string> errors;
  ASSERT_TRUE(pipe.start({},
                         [&](const std::string& text) {
                           std::lock_guard lock(mutex);
                           errors.push_back(text);
                         },
                         {}));

  auto client = factory.create_client(kControlName);
  ASSERT_NE(client, nullptr);
  Bytes name(kHandshakeMessageSize);
  std::size_t got = 0;
  ASSERT_TRUE(wait_until([&] { return client->receive(name, got, 10) == PipeResult::Success; }));
  ASSERT_TRUE(client->send(Bytes{kHandshakeAck}, 100));
  ASSERT_TRUE(wait_until([&] {
    const auto made = data_pipes->made();
    return !made.empty() && connection_waits(*made.front()) > 0;
  }));

  pipe.stop();
  // The stop reached the data pipe's wait rather than joining a worker that sat it out.
  EXPECT_EQ(connection_waits_timed_out(*data_pipes->made().front()), 0);
  EXPECT_FALSE(pipe.is_connected());
  EXPECT_EQ(factory.create_client(kGuid), nullptr);
  std::lock_guard lock(mutex);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(lines.count("3|"), 0u) << lines.text();
  EXPECT_EQ(lines.count("4|"), 0u) << lines.text();
}

}  // namespace
}  // namespace platf::dxgi
