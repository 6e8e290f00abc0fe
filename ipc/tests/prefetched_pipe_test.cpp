/*
 * Checks a pipe wrapper that hands out bytes read earlier before it reads from the pipe it wraps.
 * The fixture puts a PrefetchedPipe over a ScriptedPipe and gives the inner pipe away, so the
 * tests see what reached it through the log they share with it. Reads come first, then the calls
 * that are passed straight on, then a wrapper with no inner pipe.
 */
#include "ipc/prefetched_pipe.h"

#include "ipc/testing/scripted_pipe.h"

#include <gtest/gtest.h>

#include <numeric>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::ScriptedPipe;
using testing::ScriptedPipeLog;
using Bytes = std::vector<std::uint8_t>;

struct PrefetchedFixture : ::testing::Test {
  FakePipeClock clock;
  std::shared_ptr<ScriptedPipeLog> log = std::make_shared<ScriptedPipeLog>();

  std::unique_ptr<PrefetchedPipe> make(Bytes prefetched, Bytes inner_bytes) {
    auto inner = std::make_unique<ScriptedPipe>(clock, log);
    inner->then_bytes(std::move(inner_bytes));
    return std::make_unique<PrefetchedPipe>(std::move(inner), std::move(prefetched));
  }

  static Bytes one_to_ten() {
    Bytes bytes(10);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{1});
    return bytes;
  }
};

using ipc_messaging_prefetched_pipe = PrefetchedFixture;

TEST_F(ipc_messaging_prefetched_pipe, receive_hands_out_prefetched_bytes_in_order_then_reads_inner) {
  auto pipe = make(one_to_ten(), {0xEE});
  // Ten bytes through a 4-byte buffer come out as 4, 4 and 2. The third read returns what is left
  // and does not top it up from the inner pipe.
  const std::vector<Bytes> expected = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10}, {0xEE}};
  for (const auto& want : expected) {
    Bytes buffer(4);
    std::size_t got = 0;
    ASSERT_EQ(pipe->receive(buffer, got, 100), PipeResult::Success);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), want);
  }
  // Only the last read reached the inner pipe.
  EXPECT_EQ(log->receive_timeouts.size(), 1u);
}

TEST_F(ipc_messaging_prefetched_pipe, receive_latest_takes_the_newest_prefetched_bytes_then_reads_inner) {
  auto pipe = make(one_to_ten(), {0xEE});
  Bytes buffer(4);
  std::size_t got = 0;
  ASSERT_EQ(pipe->receive_latest(buffer, got, 100), PipeResult::Success);
  // Ten bytes don't fit into four, so the last four are kept and 1 to 6 are dropped; the next call
  // therefore goes to the inner pipe.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), (Bytes{7, 8, 9, 10}));
  EXPECT_TRUE(log->receive_timeouts.empty());
  ASSERT_EQ(pipe->receive_latest(buffer, got, 100), PipeResult::Success);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(ipc_messaging_prefetched_pipe, forwards_send_disconnect_and_state) {
  auto pipe = make({1}, {});
  const Bytes out{9, 9};
  EXPECT_TRUE(pipe->send(out, 100));
  ASSERT_EQ(log->sent.size(), 1u);
  EXPECT_EQ(log->sent[0], out);
  EXPECT_TRUE(pipe->is_connected());
  pipe->wait_for_client_connection(10);
  EXPECT_EQ(log->connection_waits, 1);
  pipe->disconnect();
  EXPECT_EQ(log->disconnects, 1);
  EXPECT_FALSE(pipe->is_connected());
}

TEST_F(ipc_messaging_prefetched_pipe, without_inner_pipe_reports_disconnected) {
  PrefetchedPipe pipe(nullptr, {1, 2, 3});
  Bytes buffer(4);
  // Starts at 5 so that the check for 0 proves the reset. The three prefetched bytes are not
  // handed out either.
  std::size_t got = 5;
  EXPECT_EQ(pipe.receive(buffer, got, 100), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(pipe.receive_latest(buffer, got, 100), PipeResult::Disconnected);
  EXPECT_FALSE(pipe.send(buffer, 100));
  EXPECT_FALSE(pipe.is_connected());
}

}  // namespace
}  // namespace platf::dxgi
