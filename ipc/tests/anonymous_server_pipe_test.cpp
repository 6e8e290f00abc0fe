#include "ipc/anonymous_server_pipe.h"

#include "ipc/framed_pipe.h"
#include "ipc/handshake_message.h"
#include "ipc/prefetched_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/scripted_pipe.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::ScriptedPipe;
using testing::ScriptedPipeLog;
using testing::ScriptedRead;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kGuid = "{11111111-2222-3333-4444-555555555555}";

// Makes the data pipe of the handshake; the client comes to it or not.
class DataPipeFactory final : public IAsyncPipeFactory {
 public:
  // Shared with the test because the factory itself is moved into the server pipe. The two flags
  // are read when the data pipe is created, so they can still be changed after construction but
  // must be set before the handshake runs.
  struct State {
    bool create_ok = true;
    bool client_connects = true;
    std::vector<std::string> servers;
    std::shared_ptr<ScriptedPipeLog> data_log = std::make_shared<ScriptedPipeLog>();
  };

  DataPipeFactory(FakePipeClock& clock, std::shared_ptr<State> state) : clock_(clock), state_(std::move(state)) {}

  std::unique_ptr<INamedPipe> create_client(const std::string&) override { return nullptr; }
  std::unique_ptr<INamedPipe> create_server(const std::string& name) override {
    state_->servers.push_back(name);
    if (!state_->create_ok) {
      return nullptr;
    }
    // Starts unconnected, so the data pipe becomes usable only if the handshake waits on it and
    // client_connects is set.
    auto pipe = std::make_unique<ScriptedPipe>(clock_, state_->data_log, false);
    if (state_->client_connects) {
      pipe->connect_on_wait();
    }
    // This one byte marks the data pipe: a test that receives 'D' knows which pipe answered.
    pipe->then_bytes({'D'});
    return pipe;
  }

 private:
  FakePipeClock& clock_;
  std::shared_ptr<State> state_;
};

// One reply of the client and the outcome it must lead to. The reads are played on the control
// pipe in order; once they run out, further reads time out.
struct ServerCase {
  const char* name;
  std::vector<ScriptedRead> reads;
  bool create_ok = true;
  bool client_connects = true;
  bool on_data = false;
  // What the first receive after the handshake delivers; empty: nothing waiting (a time-out).
  Bytes first_delivered;
  // A line the handshake must log, as "<severity>|<text>"; empty: none in particular.
  std::string log = {};
};

// GoogleTest finds this overload by its name and prints the row's name in failure messages.
void PrintTo(const ServerCase& row, std::ostream* out) { *out << row.name; }

// The clock is declared before the pipe because the scripted pipes keep a reference to it; members
// are destroyed in reverse order, so the pipe goes first.
struct ServerFixture {
  FakePipeClock clock;
  std::shared_ptr<ScriptedPipeLog> control_log = std::make_shared<ScriptedPipeLog>();
  std::shared_ptr<DataPipeFactory::State> data = std::make_shared<DataPipeFactory::State>();
  // Does not own the control pipe, which belongs to pipe; it must not be used once pipe is reset.
  ScriptedPipe* control = nullptr;
  std::unique_ptr<AnonymousServerPipe> pipe;

  explicit ServerFixture(const std::vector<ScriptedRead>& reads, std::string guid = kGuid, bool connected = true) {
    auto scripted = std::make_unique<ScriptedPipe>(clock, control_log, connected);
    for (const auto& read : reads) {
      scripted->then(read.result, read.bytes, read.takes_ms);
    }
    control = scripted.get();
    pipe = std::make_unique<AnonymousServerPipe>(
        std::move(scripted), std::make_unique<DataPipeFactory>(clock, data), [guid] { return guid; }, clock);
  }

  // Reads at most 100 bytes, which is why the rows with 65600 bytes of garbage expect just 100
  // back. A time-out and a broken pipe both give an empty result.
  Bytes first_receive() {
    Bytes buffer(100);
    std::size_t got = 0;
    const PipeResult result = pipe->receive(buffer, got, 10);
    if (result != PipeResult::Success) {
      return {};
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
};

class ipc_messaging_server_handshake : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ipc_messaging_server_handshake, ends_on_the_right_pipe_without_losing_bytes) {
  const auto& row = GetParam();
  // Must exist before the handshake runs, or its log lines would be missed.
  testing::LogCapture log;
  ServerFixture server(row.reads);
  server.data->create_ok = row.create_ok;
  server.data->client_connects = row.client_connects;

  server.pipe->wait_for_client_connection(100);

  // Stops the test here if nothing was sent, since the next check reads element 0.
  ASSERT_FALSE(server.control_log->sent.empty());
  const HandshakeMessage expected = encode_handshake_message(kGuid);
  EXPECT_EQ(server.control_log->sent[0], Bytes(expected.begin(), expected.end()));
  // Comparing the whole list also proves that there was just one send.
  EXPECT_EQ(server.control_log->send_timeouts, std::vector<int>{5000});
  EXPECT_EQ(server.pipe->on_data_pipe(), row.on_data);
  // Once on the data pipe the control pipe is let go; otherwise it stays in use.
  EXPECT_EQ(server.control_log->disconnects, row.on_data ? 1 : 0);
  // On the control pipe the bytes read during the handshake must come back first and in order.
  EXPECT_EQ(server.first_receive(), row.on_data ? Bytes{'D'} : row.first_delivered);
  if (!row.log.empty()) {
    EXPECT_EQ(log.count(row.log), 1u) << log.text();
  }
}

Bytes repeated(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

// An acknowledgement is the byte 0x02, but a frame of length 2 starts with the same byte, since
// the length comes first in little-endian order. So 02 00 00 00 must be returned untouched, and so
// must 02 followed by 05 in a second read, while 02 05 in a single read counts as an
// acknowledgement with a surplus byte. If the data pipe then fails, the acknowledgement is dropped
// and only the surplus is delivered. Row names become test names, so they must be unique and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    clients, ipc_messaging_server_handshake,
    ::testing::Values(
        ServerCase{"lone_ack", {{PipeResult::Success, {0x02}}}, true, true, true, {}},
        ServerCase{"ack_with_surplus_byte",
                   {{PipeResult::Success, {0x02, 0x05}}},
                   true,
                   true,
                   true,
                   {},
                   "3|Discarding 1 byte(s) received alongside handshake ACK."},
        ServerCase{"frame_sent_at_once",
                   {{PipeResult::Success, {0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}}},
                   true,
                   true,
                   false,
                   {0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}},
        ServerCase{"frame_of_length_2_looks_like_ack",
                   {{PipeResult::Success, {0x02, 0x00, 0x00, 0x00}}},
                   true,
                   true,
                   false,
                   {0x02, 0x00, 0x00, 0x00}},
        ServerCase{"ack_then_byte_during_extra_read",
                   {{PipeResult::Success, {0x02}}, {PipeResult::Success, {0x05}}},
                   true,
                   true,
                   false,
                   {0x02, 0x05}},
        ServerCase{
            "silent_client", {}, true, true, false, {}, "1|Anonymous handshake: ACK not received; using control pipe."},
        ServerCase{"pipe_breaks", {{PipeResult::BrokenPipe, {}}}, true, true, false, {}},
        ServerCase{"garbage_beyond_limit",
                   {{PipeResult::Success, repeated(65600, 0xFF)}},
                   true,
                   true,
                   false,
                   repeated(100, 0xFF)},
        ServerCase{"data_pipe_not_created",
                   {{PipeResult::Success, {0x02}}},
                   false,
                   true,
                   false,
                   {},
                   "3|Anonymous handshake: failed to create data pipe; using control pipe."},
        ServerCase{"surplus_kept_when_data_pipe_not_created",
                   {{PipeResult::Success, {0x02, 0x05}}},
                   false,
                   true,
                   false,
                   {0x05}},
        ServerCase{"client_never_on_data_pipe",
                   {{PipeResult::Success, {0x02, 0x07}}},
                   true,
                   false,
                   false,
                   {0x07},
                   "3|Anonymous handshake: client did not connect to data pipe; using control pipe."}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing in the script, each receive moves the clock on by its full time-out, so the elapsed
// time is the sum of the time-outs passed.
TEST(ipc_messaging_server_handshake_timing, silent_client_falls_back_after_the_deadline_and_the_read_in_progress) {
  ServerFixture server({});
  server.pipe->wait_for_client_connection(100);
  // Reads of 1000 ms started at 0 and 1000 ms: the deadline of 1200 ms is seen at 2000 ms.
  EXPECT_EQ(server.clock.elapsed_ms(), 2000);
  EXPECT_EQ(server.control_log->receive_timeouts, (std::vector<int>{1000, 1000}));
  EXPECT_FALSE(server.pipe->on_data_pipe());
}

// The window for the acknowledgement: 1.2 s, and the read then in progress (reads of 1 s). An
// acknowledgement inside it moves the host to the data pipe; one after it is read as data, and as
// the first byte of a frame length it swallows the host's frames behind it.
TEST(ipc_messaging_server_handshake_timing, an_ack_in_the_read_in_progress_counts) {
  ServerFixture server({{PipeResult::Timeout, {}}, {PipeResult::Success, {kHandshakeAck}, 900}});
  server.pipe->wait_for_client_connection(100);
  // The second read began at 1000 ms, inside the window, and brought the ack at 1900 ms; the
  // short extra read that confirms a lone ack took 10 ms more.
  EXPECT_EQ(server.clock.elapsed_ms(), 1910);
  EXPECT_TRUE(server.pipe->on_data_pipe());
}

TEST(ipc_messaging_server_handshake_timing, an_ack_after_the_wait_is_the_first_byte_of_a_frame_length) {
  const Bytes heartbeat{0x01, 0x00, 0x00, 0x00, 0xfe};
  Bytes late = {kHandshakeAck};
  late.insert(late.end(), heartbeat.begin(), heartbeat.end());
  ServerFixture server({{PipeResult::Timeout, {}},
                        {PipeResult::Timeout, {}},
                        {PipeResult::Success, late},
                        {PipeResult::Success, heartbeat}});
  server.pipe->wait_for_client_connection(100);
  ASSERT_EQ(server.clock.elapsed_ms(), 2000);
  ASSERT_FALSE(server.pipe->on_data_pipe());

  // 02 01 00 00 reads as a frame of 258 bytes, which the two heartbeats do not fill.
  FramedPipe framed(std::move(server.pipe));
  Bytes buffer(512);
  for (int i = 0; i < 4; ++i) {
    std::size_t got = 0;
    EXPECT_NE(framed.receive(buffer, got, 10), PipeResult::Success) << "a frame of " << got << " bytes";
  }
}

// The second scripted read is there to be left alone: one unread step shows that the server did
// not ask for more after the first 65600 bytes.
TEST(ipc_messaging_server_handshake_timing, endless_garbage_falls_back_once_the_held_bytes_pass_the_limit) {
  // Neither a frame nor an acknowledgement, and more keeps coming.
  ServerFixture server({{PipeResult::Success, repeated(65600, 0xFF)}, {PipeResult::Success, repeated(1000, 0xEE)}});
  server.pipe->wait_for_client_connection(100);
  EXPECT_FALSE(server.pipe->on_data_pipe());
  // At once, without reading on or waiting for the deadline: what is held stays bounded.
  EXPECT_EQ(server.control->unread_steps(), 1u);
  EXPECT_EQ(server.clock.elapsed_ms(), 0);
  EXPECT_EQ(server.first_receive(), repeated(100, 0xFF));
}

TEST(ipc_messaging_server_handshake_timing, lone_ack_is_confirmed_by_a_short_extra_read) {
  ServerFixture server({{PipeResult::Success, {0x02}}});
  server.pipe->wait_for_client_connection(100);
  // The first read finds the 0x02; the second, of 10 ms, finds the script empty and times out,
  // which shows that no frame follows.
  EXPECT_EQ(server.control_log->receive_timeouts, (std::vector<int>{1000, 10}));
  EXPECT_EQ(server.data->servers, (std::vector<std::string>{kGuid}));
  // The data pipe's default wait (5000 ms in the overlapped pipe) is asked for, not the caller's time-out.
  EXPECT_EQ(server.data->data_log->connection_wait_timeouts, std::vector<int>{0});
}

// The control pipe starts unconnected here, and a receive in that state must not set off the
// handshake.
TEST(ipc_messaging_server_handshake_once, runs_once_and_only_after_a_client_is_connected) {
  ServerFixture server({{PipeResult::Success, {0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}}}, kGuid, false);
  Bytes buffer(16);
  std::size_t got = 0;
  EXPECT_EQ(server.pipe->receive(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_TRUE(server.control_log->sent.empty());

  server.control->connect_on_wait();
  server.pipe->wait_for_client_connection(100);
  EXPECT_EQ(server.control_log->sent.size(), 1u);
  // A second wait must not send the name again, as the client would take it for data.
  server.pipe->wait_for_client_connection(100);
  ASSERT_EQ(server.pipe->receive(buffer, got, 10), PipeResult::Success);
  // 4 bytes of length and 5 of text, returned in one piece from what the handshake had read.
  EXPECT_EQ(got, 9u);
  EXPECT_EQ(server.control_log->sent.size(), 1u);
}

// The cases stop at different points. Without a name nothing is sent or read. With a failing send
// the attempt is still logged, because ScriptedPipe records the bytes before it reports failure,
// but no read follows and no data pipe is created.
TEST(ipc_messaging_server_handshake_once, stays_on_control_when_no_name_or_no_send) {
  {
    ServerFixture server({{PipeResult::Success, {0x02}}}, "");
    server.pipe->wait_for_client_connection(100);
    EXPECT_TRUE(server.control_log->sent.empty());
    EXPECT_TRUE(server.control_log->receive_timeouts.empty());
    EXPECT_FALSE(server.pipe->on_data_pipe());
  }
  {
    ServerFixture server({{PipeResult::Success, {0x02}}});
    server.control->fail_sends();
    server.pipe->wait_for_client_connection(100);
    EXPECT_EQ(server.control_log->sent.size(), 1u);
    EXPECT_TRUE(server.control_log->receive_timeouts.empty());
    EXPECT_TRUE(server.data->servers.empty());
    EXPECT_FALSE(server.pipe->on_data_pipe());
    // The unread ACK is still there for the caller: nothing was consumed.
    EXPECT_EQ(server.first_receive(), Bytes{0x02});
  }
}

// What the helper's service loop takes for a connection is what is still connected once the
// wait (and the handshake in it) is over. A host gone before the handshake message could be written
// leaves a connection whose first read finds the pipe broken; one gone while the helper waits for
// its 02 leaves none.
TEST(ipc_messaging_server_handshake_once, a_host_gone_before_the_message_is_a_connection_and_after_it_none) {
  {
    ServerFixture server({{PipeResult::BrokenPipe, {}}});
    server.control->fail_sends();
    server.pipe->wait_for_client_connection(100);
    EXPECT_TRUE(server.pipe->is_connected());
    EXPECT_EQ(server.first_receive(), Bytes{});
    EXPECT_FALSE(server.pipe->is_connected());
  }
  {
    ServerFixture server({{PipeResult::BrokenPipe, {}}});
    server.pipe->wait_for_client_connection(100);
    EXPECT_EQ(server.control_log->sent.size(), 1u);
    EXPECT_FALSE(server.pipe->is_connected());
  }
}

// A data pipe whose wait for the client throws, as a pipe that breaks its promise not to might.
class ThrowingWaitPipe final : public INamedPipe {
 public:
  struct Record {
    bool destroyed = false;
    int disconnects_after_destruction = 0;
  };
  explicit ThrowingWaitPipe(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~ThrowingWaitPipe() override { record_->destroyed = true; }
  bool send(std::span<const std::uint8_t>, int) override { return false; }
  PipeResult receive(std::span<std::uint8_t>, std::size_t& read, int) override {
    read = 0;
    return PipeResult::Disconnected;
  }
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return receive(buffer, read, timeout_ms);
  }
  void wait_for_client_connection(int) override { throw std::runtime_error("the data pipe broke"); }
  void disconnect() override {
    if (record_->destroyed) {
      ++record_->disconnects_after_destruction;
    }
  }
  [[nodiscard]] bool is_connected() const override { return false; }

 private:
  std::shared_ptr<Record> record_;
};

class ThrowingDataPipes final : public IAsyncPipeFactory {
 public:
  explicit ThrowingDataPipes(std::shared_ptr<ThrowingWaitPipe::Record> record) : record_(std::move(record)) {}
  std::unique_ptr<INamedPipe> create_client(const std::string&) override { return nullptr; }
  std::unique_ptr<INamedPipe> create_server(const std::string&) override {
    return std::make_unique<ThrowingWaitPipe>(record_);
  }

 private:
  std::shared_ptr<ThrowingWaitPipe::Record> record_;
};

// The handshake names the data pipe it waits on for a disconnect from another thread; a throw out
// of that wait drops the pipe, and the name with it, so a later disconnect never reaches freed
// memory (the sanitizer builds see the reach itself).
TEST(ipc_messaging_server_handshake_once, a_throw_from_the_data_pipe_wait_leaves_disconnect_nothing_stale) {
  FakePipeClock clock;
  auto control_log = std::make_shared<ScriptedPipeLog>();
  auto control = std::make_unique<ScriptedPipe>(clock, control_log, true);
  control->then_bytes({kHandshakeAck});
  auto record = std::make_shared<ThrowingWaitPipe::Record>();
  AnonymousServerPipe pipe(
      std::move(control), std::make_unique<ThrowingDataPipes>(record), [] { return kGuid; }, clock);
  EXPECT_THROW(pipe.wait_for_client_connection(100), std::runtime_error);
  EXPECT_TRUE(record->destroyed);
  EXPECT_FALSE(pipe.on_data_pipe());
  pipe.disconnect();
  EXPECT_EQ(record->disconnects_after_destruction, 0);
  EXPECT_EQ(control_log->disconnects, 1);
}

TEST(ipc_messaging_server_handshake_once, disconnect_reaches_both_pipes_and_destruction_order_holds) {
  ServerFixture server({{PipeResult::Success, {0x02}}});
  server.pipe->wait_for_client_connection(100);
  ASSERT_TRUE(server.pipe->on_data_pipe());
  EXPECT_TRUE(server.pipe->is_connected());
  server.pipe->disconnect();
  EXPECT_FALSE(server.pipe->is_connected());
  EXPECT_EQ(server.data->data_log->disconnects, 1);
  // The switch to the data pipe had already disconnected the control pipe once, so this explicit
  // call makes it two.
  EXPECT_EQ(server.control_log->disconnects, 2);
  // The logs are held by shared pointers, so they can still be read after the pipes are gone.
  server.pipe.reset();
  EXPECT_TRUE(server.data->data_log->destroyed);
  EXPECT_TRUE(server.control_log->destroyed);
}

}  // namespace
}  // namespace platf::dxgi
