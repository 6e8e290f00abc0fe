// The handshake and framing between two processes over real named pipes.

#include "ipc/anonymous_pipe_factory.h"
#include "ipc/async_named_pipe.h"
#include "ipc/framed_pipe.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/win_utils.h"
#include "win32/owners.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace platf::dxgi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The peer program is built beside this test.
std::wstring peer_path() {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, length);
  // The + 1 keeps the trailing separator. With no separator at all, npos + 1 wraps to 0 and the
  // bare file name is left.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"ipc_messaging_peer.exe";
}

// One run of the peer program. The destructor ends a process that is still running, so a test that
// stops at a failed assertion leaves none behind.
class Peer {
public:
  Peer(const std::string &mode, const std::string &pipe_name) {
    // CreateProcessW may write into its command line, so this has to be a mutable string. The
    // quotes keep a path with spaces together as one argument.
    std::wstring command = L"\"" + peer_path() + L"\" " + from_utf8(mode) + L" " + from_utf8(pipe_name);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
      process_.reset(info.hProcess);
      win32::UniqueHandle thread(info.hThread);
    }
  }
  ~Peer() {
    // A wait of zero only asks whether the process is still running. TerminateProcess returns
    // before the process is gone, hence the second, bounded wait.
    if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 99);
      WaitForSingleObject(process_.get(), 5000);
    }
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  [[nodiscard]] bool started() const { return process_.valid(); }
  // Waits up to 15 seconds for the peer to end by itself; -1 means it had not, and the destructor
  // then terminates it.
  int exit_code() {
    if (WaitForSingleObject(process_.get(), 15000) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return static_cast<int>(code);
  }

private:
  win32::UniqueHandle process_;
};

// Gathers what the pipe's callbacks report, under one mutex, for the test thread to wait on. The
// callbacks capture this, so an Inbox must outlive the pipe using it: the tests declare it before
// the AsyncNamedPipe, which is therefore destroyed first.
class Inbox {
public:
  AsyncNamedPipe::MessageCallback on_message() {
    return [this](std::span<const std::uint8_t> bytes) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(bytes.begin(), bytes.end());
      changed_.notify_all();
    };
  }
  AsyncNamedPipe::BrokenPipeCallback on_broken() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++broken_;
      changed_.notify_all();
    };
  }
  bool wait_for_messages(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so messages that arrived before this call count
    // too. False means ten seconds passed without enough of them.
    return changed_.wait_for(lock, 10s, [&] { return messages_.size() >= count; });
  }
  bool wait_for_broken() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return broken_ > 0; });
  }
  // Returns a copy made under the lock, so the caller can compare it while callbacks may still be
  // adding messages.
  std::vector<Bytes> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> messages_;
  int broken_ = 0;
};

Bytes text(std::string_view value) {
  return Bytes(value.begin(), value.end());
}

std::string unique_pipe_name() {
  return "tolvane_messaging_process_test_" + generate_guid();
}

TEST(ipc_messaging_two_processes, handshake_client_in_another_process_reaches_the_data_pipe) {
  const std::string name = unique_pipe_name();
  AnonymousPipeFactory factory;
  auto server = factory.create_server(name);
  ASSERT_NE(server, nullptr);
  // Taken while the test still holds the server directly; further down it is moved into the
  // FramedPipe.
  auto *anonymous = dynamic_cast<AnonymousServerPipe *>(server.get());
  Peer peer("handshake-echo", name);
  ASSERT_TRUE(peer.started());

  // The peer is already started, so this wait has a client to meet. Which pipe was chosen is
  // checked here, before any framed traffic.
  server->wait_for_client_connection(5000);
  ASSERT_TRUE(server->is_connected());
  EXPECT_TRUE(anonymous->on_data_pipe());

  Inbox inbox;
  AsyncNamedPipe async(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async.start(inbox.on_message(), nullptr, inbox.on_broken()));
  // A 60000-byte message between two short ones: comparing the echoes as a whole catches a lost
  // boundary, a changed order or a damaged byte.
  const std::vector<Bytes> sent = {text("one"), Bytes(60000, 0x3C), text("three")};
  for (const auto &message : sent) {
    async.send(message);
  }
  ASSERT_TRUE(inbox.wait_for_messages(sent.size()));
  EXPECT_EQ(inbox.messages(), sent);
  async.stop();
  EXPECT_EQ(peer.exit_code(), 0);
}

TEST(ipc_messaging_two_processes, client_without_handshake_in_another_process_has_its_frame_delivered) {
  const std::string name = unique_pipe_name();
  AnonymousPipeFactory factory;
  auto server = factory.create_server(name);
  ASSERT_NE(server, nullptr);
  Inbox inbox;
  AsyncNamedPipe async(std::make_unique<FramedPipe>(std::move(server)));
  // Started before the peer exists, and without a wait_for_client_connection call from the test
  // itself.
  ASSERT_TRUE(async.start(inbox.on_message(), nullptr, inbox.on_broken()));
  Peer peer("legacy-frame", name);
  ASSERT_TRUE(peer.started());

  ASSERT_TRUE(inbox.wait_for_messages(1));
  EXPECT_EQ(inbox.messages()[0], text("legacy hello"));
  async.stop();
  EXPECT_EQ(peer.exit_code(), 0);
}

TEST(ipc_messaging_two_processes, process_that_dies_mid_frame_is_a_broken_pipe_without_a_message) {
  const std::string name = unique_pipe_name();
  // The plain factory is used here, not AnonymousPipeFactory as in the tests above.
  auto server = NamedPipeFactory().create_server(name);
  ASSERT_NE(server, nullptr);
  Inbox inbox;
  AsyncNamedPipe async(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async.start(inbox.on_message(), nullptr, inbox.on_broken()));
  Peer peer("vanish", name);
  ASSERT_TRUE(peer.started());

  ASSERT_TRUE(inbox.wait_for_broken());
  // Looked at only after the break was reported; an unfinished frame must not have been handed
  // over as a message.
  EXPECT_TRUE(inbox.messages().empty());
  EXPECT_FALSE(async.is_connected());
  async.stop();
  EXPECT_EQ(peer.exit_code(), 0);
}

}  // namespace
}  // namespace platf::dxgi
