/*
 * Runs the server and client ends against a second program, so each test drives one end of a pipe
 * while another process drives the other. A test makes a fresh pipe name, passes it to the peer on
 * its command line, and checks both the bytes that arrive and the peer's exit code. The exit code
 * is how the peer's own verdict reaches the test. One case needs the server to exist before the
 * peer starts, another starts the peer first, and the last reads only after the peer has ended.
 */
#include "ipc/pipes_test_log.h"
#include "ipc/pipes_test_support.h"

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
  std::wstring peer_path() {
    // With no separator in the path, find_last_of gives npos and adding 1 wraps to 0, so the bare
    // program name is left.
    wchar_t self[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + L"ipc_pipes_peer.exe";
  }

  // Owns one child process for the length of a test. A failed launch leaves the handle empty, so
  // tests check started() before they wait on the peer.
  class PeerProcess {
  public:
    explicit PeerProcess(const std::string &arguments) {
      // CreateProcessW may write into its command line, so this must be a mutable string. The
      // quotes keep a path with spaces as one argument.
      std::wstring command = L"\"" + peer_path() + L"\" " + from_utf8(arguments);
      STARTUPINFOW startup {};
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION info {};
      if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        process_.reset(info.hProcess);
        win32::UniqueHandle thread(info.hThread);
      }
    }
    ~PeerProcess() {
      // A wait of 0 only asks whether the peer still runs. After a failed assertion it may, and
      // since termination is asynchronous, the second wait gives it up to 5 seconds to go.
      if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_.get(), 99);
        WaitForSingleObject(process_.get(), 5000);
      }
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    [[nodiscard]] bool started() const { return process_.valid(); }

    // The exit code, or -1 when it did not end within the wait.
    int exit_code(DWORD wait_ms = 10000) {
      if (WaitForSingleObject(process_.get(), wait_ms) != WAIT_OBJECT_0) {
        return -1;
      }
      DWORD code = 0;
      GetExitCodeProcess(process_.get(), &code);
      return static_cast<int>(code);
    }

  private:
    win32::UniqueHandle process_;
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
    auto writer = std::async(std::launch::async, [&] { return server->send(large, 10000); });
    EXPECT_EQ(receive_exactly(*server, large.size()), large);
    EXPECT_TRUE(writer.get());

    server->disconnect();
    EXPECT_EQ(peer.exit_code(), 0);
  }

  TEST(WinPipeProcesses, ClientWaitsForAServerThatAppearsLate) {
    testing::LogCapture log;
    const auto name = testing::unique_pipe_name();
    PeerProcess peer("serve-late " + name + " 600");
    ASSERT_TRUE(peer.started());

    const auto start = Clock::now();
    auto client = NamedPipeFactory().create_client(name);
    ASSERT_TRUE(client);
    // The clock starts after the peer was launched, so part of its delay may already be over; the
    // bound stays below the 600 passed to it.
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
    // Waiting for the exit first means that every read below runs against a pipe whose writer is
    // gone.
    EXPECT_EQ(peer.exit_code(), 7);

    const auto expected = pattern_bytes(2000, 11);
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buffer(256);
    PipeResult result = PipeResult::Success;
    // 1000 bytes through a 256-byte buffer take at least four reads (three of 256, one of 232),
    // and the next one reports the break. The cap of 100 ends the loop if that never comes.
    for (int reads = 0; reads < 100 && result == PipeResult::Success; ++reads) {
      std::size_t count = 0;
      result = server->receive(buffer, count, 1000);
      // A failed receive leaves count at 0, so the last pass appends nothing.
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
    EXPECT_EQ(result, PipeResult::BrokenPipe);
    ASSERT_EQ(got.size(), 1000u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    EXPECT_FALSE(server->is_connected());
  }

}  // namespace
}  // namespace platf::dxgi
