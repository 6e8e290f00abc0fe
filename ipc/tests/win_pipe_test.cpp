#include "ipc/win_pipe.h"
#include "ipc/io_context.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/pipes_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace platf::dxgi {
namespace {

using namespace std::chrono_literals;
using testing::connect_pair;
using testing::pattern_bytes;
using testing::receive_exactly;
using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds on a clock that wall-time changes do not move. The lower
// bounds in the tests sit below the timeout asked for, such as 180 for 200, to leave room for this
// rounding and for timer granularity.
long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

class WinPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = connect_pair(testing::unique_pipe_name());
    // The pointers are checked before the next lines dereference them. A fatal failure in SetUp
    // keeps the test body from running, so tests can use server() and client() without checks of
    // their own.
    ASSERT_TRUE(pair_.server && pair_.client);
    ASSERT_TRUE(pair_.server->is_connected());
    ASSERT_TRUE(pair_.client->is_connected());
  }

  INamedPipe& server() { return *pair_.server; }
  // Dereferences the owned pointer, so a test that has reset pair_.client must not call this
  // afterwards.
  INamedPipe& client() { return *pair_.client; }

  testing::PipePair pair_;
};

TEST_F(WinPipeTest, CarriesBytesBothWays) {
  const auto request = pattern_bytes(64, 1);
  const auto response = pattern_bytes(64, 2);
  ASSERT_TRUE(client().send(request, 1000));
  EXPECT_EQ(receive_exactly(server(), request.size()), request);
  ASSERT_TRUE(server().send(response, 1000));
  EXPECT_EQ(receive_exactly(client(), response.size()), response);
}

// Byte mode: what one write sends may come in several reads and several writes in one read;
// only the order and the bytes count.
struct SplitCase {
  const char* label;
  std::vector<std::size_t> writes;
  // Upper limit passed for each read; it may exceed the total, as with 4096 for 64 bytes.
  std::size_t read_chunk;
};

class WinPipeSplitTest : public WinPipeTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(WinPipeSplitTest, KeepsEveryByteInOrder) {
  std::size_t total = 0;
  for (auto size : GetParam().writes) {
    total += size;
  }
  const auto bytes = pattern_bytes(total, 7);
  // Reading must start before the writes: a send larger than the pipe's buffers cannot finish
  // until someone drains them. The async policy forces a real thread, since a deferred call would
  // run only at get(), after the sends. If a send assertion returns early, the future's destructor
  // still waits for the reader, while the captured locals are alive.
  auto reader = std::async(std::launch::async, [&] { return receive_exactly(server(), total, GetParam().read_chunk); });
  std::size_t offset = 0;
  for (auto size : GetParam().writes) {
    // Each write gets the next slice of the one pattern: sizes 3, 1 and 60 start at offsets 0, 3
    // and 4.
    ASSERT_TRUE(client().send(std::span(bytes).subspan(offset, size), 5000));
    offset += size;
  }
  EXPECT_EQ(reader.get(), bytes);
}

// The sizes force different regroupings. Writes of 3, 1 and 60 bytes fit in one 4096-byte read,
// 1000 bytes in reads of 7 need at least 143 of them, and 4 + 65536 + 1 bytes cannot fit in a
// single 65536-byte read.
INSTANTIATE_TEST_SUITE_P(Writes, WinPipeSplitTest,
                         ::testing::Values(SplitCase{"three_small_writes_one_read", {3, 1, 60}, 4096},
                                           SplitCase{"one_write_small_reads", {1000}, 7},
                                           SplitCase{"header_then_body", {4, 65536, 1}, 65536},
                                           SplitCase{"one_mebibyte_in_64k_reads", {1 << 20}, 65536},
                                           SplitCase{"many_writes_beyond_pipe_buffer", {40000, 40000, 40000}, 5000}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(WinPipeTest, ReceiveWithZeroTimeoutLeavesNoReadPending) {
  std::vector<std::uint8_t> buffer(16);
  // Starts at a value the call cannot leave by accident, so the zero below proves that a timeout
  // resets the count.
  std::size_t got = 99;
  EXPECT_EQ(server().receive(buffer, got, 0), PipeResult::Timeout);
  EXPECT_EQ(got, 0u);
  // A read left pending would swallow these bytes.
  const auto bytes = pattern_bytes(10);
  ASSERT_TRUE(client().send(bytes, 1000));
  EXPECT_EQ(receive_exactly(server(), bytes.size()), bytes);
}

TEST_F(WinPipeTest, ReceiveTimesOutAfterItsTimeout) {
  std::vector<std::uint8_t> buffer(16);
  std::size_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(server().receive(buffer, got, 200), PipeResult::Timeout);
  EXPECT_GE(elapsed_ms(start), 180);
  EXPECT_LT(elapsed_ms(start), 2000);
}

// Every operation of a thread completes on the thread's one event. A read or write that finished
// at once leaves it signalled, and a timed-out read's cancel signals it too; the next operation must
// still wait for its own completion.
TEST_F(WinPipeTest, AnOperationWaitsForItsOwnCompletionOnTheThreadsEvent) {
  const auto bytes = pattern_bytes(10, 4);
  std::vector<std::uint8_t> buffer(16);
  std::size_t got = 0;
  ASSERT_TRUE(client().send(bytes, 1000));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(server().receive(buffer, got, 1000), PipeResult::Success);
  ASSERT_EQ(got, bytes.size());
  ASSERT_TRUE(server().send(bytes, 1000));

  auto start = Clock::now();
  EXPECT_EQ(server().receive(buffer, got, 200), PipeResult::Timeout);
  EXPECT_GE(elapsed_ms(start), 180);

  // Timed from before the sender starts, so a slow start of the main thread cannot eat the pause.
  start = Clock::now();
  std::thread late([&] {
    std::this_thread::sleep_for(150ms);
    client().send(bytes, 1000);
  });
  ASSERT_EQ(server().receive(buffer, got, 3000), PipeResult::Success);
  EXPECT_GE(elapsed_ms(start), 130);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), bytes);
  late.join();
  EXPECT_EQ(receive_exactly(client(), bytes.size()), bytes);
}

TEST_F(WinPipeTest, ReceiveLatestKeepsOnlyTheNewestRead) {
  const auto bytes = pattern_bytes(100, 3);
  ASSERT_TRUE(client().send(bytes, 1000));
  // All 100 bytes should be in the pipe before the call, otherwise it could stop at an earlier
  // piece.
  std::this_thread::sleep_for(50ms);
  std::vector<std::uint8_t> buffer(40);
  std::size_t got = 0;
  ASSERT_EQ(server().receive_latest(buffer, got, 1000), PipeResult::Success);
  // A 40-byte buffer splits 100 bytes into reads of 40, 40 and 20. Each read replaces the one
  // before, so what remains is the last 20 bytes, from offset 80.
  ASSERT_EQ(got, 20u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 20, bytes.begin() + 80));
}

TEST_F(WinPipeTest, ReceiveLatestWithNothingWaitingTimesOut) {
  std::vector<std::uint8_t> buffer(40);
  std::size_t got = 0;
  const auto start = Clock::now();
  EXPECT_EQ(server().receive_latest(buffer, got, 150), PipeResult::Timeout);
  EXPECT_GE(elapsed_ms(start), 130);
}

TEST_F(WinPipeTest, PeerCloseIsBrokenPipeOnReceiveButNotOnSend) {
  testing::LogCapture log;
  pair_.client->disconnect();
  // A failed send leaves the connected flag set, because bytes from the peer may still be waiting
  // to be read. It is the receive further down that clears it.
  EXPECT_FALSE(server().send(pattern_bytes(8), 500));
  EXPECT_TRUE(server().is_connected());
  // A write towards a closed end usually fails with ERROR_NO_DATA ("the pipe is being closed"),
  // sometimes with ERROR_BROKEN_PIPE; either way it is one line and the flag stays.
  EXPECT_EQ(log.count("3|Pipe broken during WriteFile (ERROR_BROKEN_PIPE)") +
                log.count("4|WriteFile failed (232) in WinPipe::send"),
            1u)
      << log.text();

  std::vector<std::uint8_t> buffer(16);
  std::size_t got = 0;
  // The first receive finds the break and clears the flag; the second then reports Disconnected.
  // Together they must log the loss once, whichever of the two messages is used.
  EXPECT_EQ(server().receive(buffer, got, 1000), PipeResult::BrokenPipe);
  EXPECT_FALSE(server().is_connected());
  EXPECT_EQ(server().receive(buffer, got, 1000), PipeResult::Disconnected);
  EXPECT_EQ(log.count("3|Pipe broken during ReadFile (ERROR_BROKEN_PIPE)") +
                log.count("3|IPC pipe connection to helper process was lost."),
            1u);
}

TEST_F(WinPipeTest, BytesSentBeforeThePeerClosedStillArrive) {
  const auto bytes = pattern_bytes(300, 5);
  ASSERT_TRUE(client().send(bytes, 1000));
  // Destroys the client's end while 300 bytes are unread. They must be delivered first, and only
  // the read after them reports the broken pipe.
  pair_.client.reset();
  EXPECT_EQ(receive_exactly(server(), bytes.size()), bytes);
  std::vector<std::uint8_t> buffer(16);
  std::size_t got = 0;
  EXPECT_EQ(server().receive(buffer, got, 1000), PipeResult::BrokenPipe);
}

TEST_F(WinPipeTest, DisconnectFromAnotherThreadWakesABlockedReceiveSilently) {
  testing::LogCapture log;
  auto receiver = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buffer(16);
    std::size_t got = 0;
    const auto start = Clock::now();
    const PipeResult result = server().receive(buffer, got, 10000);
    return std::make_pair(result, elapsed_ms(start));
  });
  // Lets the other thread block in its read first. Its timeout is 10 seconds, so a return within 3
  // shows that the disconnect ended the wait.
  std::this_thread::sleep_for(200ms);
  server().disconnect();
  const auto [result, waited] = receiver.get();
  EXPECT_EQ(result, PipeResult::Disconnected);
  EXPECT_LT(waited, 3000);
  EXPECT_FALSE(server().is_connected());
  EXPECT_EQ(log.count("4|"), 0u) << log.text();
}

TEST_F(WinPipeTest, DisconnectIsFinalAndHarmlessTwice) {
  server().disconnect();
  server().disconnect();
  EXPECT_FALSE(server().is_connected());
  EXPECT_FALSE(server().send(pattern_bytes(4), 100));
  std::vector<std::uint8_t> buffer(4);
  std::size_t got = 7;
  EXPECT_EQ(server().receive(buffer, got, 100), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);
  // Waiting again must not revive an end that was disconnected.
  server().wait_for_client_connection(100);
  EXPECT_FALSE(server().is_connected());
}

TEST_F(WinPipeTest, SendTimesOutWhenNobodyReads) {
  testing::LogCapture log;
  // Far more than the pipe's buffers hold, with no reader.
  const auto bytes = pattern_bytes(4 << 20);
  const auto start = Clock::now();
  EXPECT_FALSE(client().send(bytes, 200));
  EXPECT_LT(elapsed_ms(start), 3000);
  EXPECT_EQ(log.count("3|Send operation timed out after 200ms"), 1u) << log.text();
}

TEST_F(WinPipeTest, ServerKnowsItsClient) {
  // The client queries are called on the concrete class; a reference cast throws if the factory
  // ever returns another type.
  auto& pipe = dynamic_cast<WinPipe&>(server());
  std::uint32_t id = 0;
  ASSERT_TRUE(pipe.client_process_id(id));
  // Both ends live in this process, so the client's id is our own.
  EXPECT_EQ(id, GetCurrentProcessId());

  std::wstring sid;
  ASSERT_TRUE(pipe.client_user_sid(sid));
  EXPECT_TRUE(sid.starts_with(L"S-1-")) << to_utf8(sid);

  auto& client_pipe = dynamic_cast<WinPipe&>(client());
  // Asking from the client's end fails and also clears id, which still held this process's id.
  EXPECT_FALSE(client_pipe.client_process_id(id));
  EXPECT_EQ(id, 0u);
}

TEST_F(WinPipeTest, WriteBlockingDeliversEverything) {
  const auto bytes = pattern_bytes(200000, 9);
  // write_blocking takes no timeout, so a reader has to be running in case the bytes exceed what
  // the pipe buffers.
  auto reader = std::async(std::launch::async, [&] { return receive_exactly(server(), bytes.size()); });
  EXPECT_TRUE(dynamic_cast<WinPipe&>(client()).write_blocking(bytes));
  EXPECT_EQ(reader.get(), bytes);
}

TEST(WinPipeConnect, ClientArrivingBeforeTheConnectCallIsConnected) {
  testing::LogCapture log;
  const auto name = testing::unique_pipe_name();
  NamedPipeFactory factory;
  auto server = factory.create_server(name);
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->is_connected());
  // The client opens the pipe between its creation and the server's connect call. Windows reports
  // that as ERROR_PIPE_CONNECTED, which has to count as success.
  auto client = factory.create_client(name);
  ASSERT_TRUE(client);
  server->wait_for_client_connection(1000);
  EXPECT_TRUE(server->is_connected());
  EXPECT_EQ(log.count("1|NamedPipe server: client already connected (ERROR_PIPE_CONNECTED)"), 1u) << log.text();
}

TEST(WinPipeConnect, TimedOutConnectFindsALaterClientOnTheNextCall) {
  testing::LogCapture log;
  const auto name = testing::unique_pipe_name();
  NamedPipeFactory factory;
  auto server = factory.create_server(name);
  ASSERT_TRUE(server);
  server->wait_for_client_connection(100);
  EXPECT_FALSE(server->is_connected());
  EXPECT_EQ(log.count("4|ConnectNamedPipe timeout after 100ms"), 1u) << log.text();

  auto client = factory.create_client(name);
  ASSERT_TRUE(client);
  // Reuses the same server object: the timed-out attempt must leave the pipe able to accept the
  // client that came since.
  server->wait_for_client_connection(1000);
  EXPECT_TRUE(server->is_connected());
}

// The parameter is the timeout passed in; zero and negative values both select the five-second
// default.
class WinPipeDefaultConnectWait : public ::testing::TestWithParam<int> {};

TEST_P(WinPipeDefaultConnectWait, WaitsFiveSeconds) {
  auto server = NamedPipeFactory().create_server(testing::unique_pipe_name());
  ASSERT_TRUE(server);
  const auto start = Clock::now();
  server->wait_for_client_connection(GetParam());
  EXPECT_GE(elapsed_ms(start), 4900);
  EXPECT_LT(elapsed_ms(start), 8000);
}

INSTANTIATE_TEST_SUITE_P(NonPositive, WinPipeDefaultConnectWait, ::testing::Values(0, -1));

TEST(WinPipeConnect, ClientPipeReturnsAtOnce) {
  auto pair = connect_pair(testing::unique_pipe_name());
  ASSERT_TRUE(pair.client);
  const auto start = Clock::now();
  pair.client->wait_for_client_connection(3000);
  EXPECT_LT(elapsed_ms(start), 500);
  EXPECT_TRUE(pair.client->is_connected());
}

TEST(WinPipeState, ServerStartsUnconnectedAndClientConnected) {
  auto server = NamedPipeFactory().create_server(testing::unique_pipe_name());
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->is_connected());
  std::vector<std::uint8_t> buffer(4);
  std::size_t got = 5;
  EXPECT_EQ(server->receive(buffer, got, 1000), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);

  // An end built on an empty handle is unconnected and refuses to send.
  WinPipe no_handle(win32::UniqueHandle(), false);
  EXPECT_FALSE(no_handle.is_connected());
  EXPECT_FALSE(no_handle.send(pattern_bytes(2), 10));
}

TEST(IoContextTest, AThreadsOperationsShareOneAutoResetEvent) {
  HANDLE mine = nullptr;
  {
    IoContext first;
    ASSERT_TRUE(first.is_valid());
    mine = first.event();
    EXPECT_EQ(first.get()->hEvent, mine);
    // Moving hands over the event and leaves the source invalid.
    IoContext moved(std::move(first));
    EXPECT_FALSE(first.is_valid());
    EXPECT_EQ(moved.event(), mine);
  }
  // Both earlier contexts are gone, yet the same handle comes back: the event belongs to the
  // thread and outlives each context.
  IoContext again;
  EXPECT_EQ(again.event(), mine);
  // Auto-reset: a wait that sees the signal takes it.
  ASSERT_TRUE(SetEvent(again.event()));
  EXPECT_EQ(WaitForSingleObject(again.event(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(again.event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  HANDLE other = nullptr;
  // The handle is only compared after the join, not used, as its thread has ended by then.
  std::thread([&] { other = IoContext().event(); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
}

}  // namespace
}  // namespace platf::dxgi
