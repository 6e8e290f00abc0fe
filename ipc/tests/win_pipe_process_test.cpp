#include "ipc/testing/child_process.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/pipes_test_support.h"
#include "win32/owners.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace platf::dxgi {
namespace {

using testing::pattern_bytes;
using testing::receive_exactly;
using Clock = std::chrono::steady_clock;

// The peer program is built beside this test.
class PeerProcess : public testing::ChildProcess {
 public:
  explicit PeerProcess(const std::string& arguments)
      : ChildProcess(testing::sibling_program(L"ipc_pipes_peer.exe"), arguments) {}
};

TEST(WinPipeProcesses, PeerEchoesSmallAndMebibyteMessages) {
  const auto name = testing::unique_pipe_name();
  auto server = NamedPipeFactory().create_server(name);
  ASSERT_TRUE(server);
  PeerProcess peer("echo " + name);
  ASSERT_TRUE(peer.started());
  server->wait_for_client_connection(10000);
  ASSERT_TRUE(server->is_connected());

  const auto small = pattern_bytes(64, 1);
  ASSERT_TRUE(server->send(small, 2000));
  EXPECT_EQ(receive_exactly(*server, small.size()), small);

  // The peer echoes while we still write, so the write runs beside the read.
  const auto large = pattern_bytes(1 << 20, 2);
  // launch::async starts the write at once. A deferred call would not run before get(), which
  // comes after the read that needs its bytes.
  auto writer = std::async(std::launch::async, [&] { return server->send(large, 10000); });
  EXPECT_EQ(receive_exactly(*server, large.size()), large);
  EXPECT_TRUE(writer.get());

  server->disconnect();
  EXPECT_EQ(peer.exit_code(), 0);
}

TEST(WinPipeProcesses, ClientWaitsForAServerThatAppearsLate) {
  testing::LogCapture log;
  const auto name = testing::unique_pipe_name();
  win32::UniqueHandle started(CreateEventW(nullptr, TRUE, FALSE, testing::peer_started_event_name(name).c_str()));
  ASSERT_TRUE(started);
  PeerProcess peer("serve-late " + name + " 600");
  ASSERT_TRUE(peer.started());
  // The client's two seconds of tries start once the peer runs; its pause is then all that is late.
  ASSERT_EQ(WaitForSingleObject(started.get(), 30000), WAIT_OBJECT_0);

  const auto start = Clock::now();
  auto client = NamedPipeFactory().create_client(name);
  ASSERT_TRUE(client);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));

  const std::string greeting = "hello from the late server";
  const auto got = receive_exactly(*client, greeting.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), greeting);
  EXPECT_EQ(log.count("1|Pipe not found, waiting for server to create it..."), 1u) << log.text();
  EXPECT_EQ(log.count("1|CreateFileW succeeded after "), 1u) << log.text();

  client->disconnect();
  EXPECT_EQ(peer.exit_code(), 0);
}

TEST(WinPipeProcesses, PeerVanishingMidMessageLeavesItsBytesThenBrokenPipe) {
  const auto name = testing::unique_pipe_name();
  auto server = NamedPipeFactory().create_server(name);
  ASSERT_TRUE(server);
  PeerProcess peer("vanish " + name + " 1000 2000");
  ASSERT_TRUE(peer.started());
  server->wait_for_client_connection(10000);
  ASSERT_TRUE(server->is_connected());
  // The peer has ended before the first read, so all that is read below was left behind in the
  // pipe.
  EXPECT_EQ(peer.exit_code(), 7);

  const auto expected = pattern_bytes(2000, 11);
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buffer(256);
  PipeResult result = PipeResult::Success;
  // 1000 bytes need at least four reads of 256. The cap of 100 ends the loop should BrokenPipe not
  // come.
  for (int reads = 0; reads < 100 && result == PipeResult::Success; ++reads) {
    std::size_t count = 0;
    result = server->receive(buffer, count, 1000);
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
  }
  EXPECT_EQ(result, PipeResult::BrokenPipe);
  // Has to stop the test on a mismatch, since std::equal would run past the 2000 expected bytes if
  // more had arrived.
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
  EXPECT_FALSE(server->is_connected());
}

}  // namespace
}  // namespace platf::dxgi
