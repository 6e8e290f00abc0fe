// The handshake and framing between two processes over real named pipes.

#include "ipc/anonymous_pipe_factory.h"
#include "ipc/async_named_pipe.h"
#include "ipc/framed_pipe.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/testing/child_process.h"
#include "ipc/testing/message_inbox.h"
#include "ipc/win_utils.h"

#include <gtest/gtest.h>

namespace platf::dxgi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Inbox = testing::MessageInbox;

// The peer program is built beside this test.
class Peer : public testing::ChildProcess {
 public:
  // The child gets the mode and the pipe name as two words separated by a space, for example
  // "vanish" and then the name.
  Peer(const std::string& mode, const std::string& pipe_name)
      : ChildProcess(testing::sibling_program(L"ipc_messaging_peer.exe"), mode + " " + pipe_name) {}
};

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// A new GUID in each call keeps tests, and parallel runs of them, from meeting on one pipe name.
std::string unique_pipe_name() { return "tolvane_messaging_process_test_" + generate_guid(); }

// The server pipe exists before the peer starts, and the handshake is finished on this thread
// before the asynchronous pipe takes over. The messages then go out to the peer and are expected
// back unchanged and in order.
TEST(ipc_messaging_two_processes, handshake_client_in_another_process_reaches_the_data_pipe) {
  const std::string name = unique_pipe_name();
  AnonymousPipeFactory factory;
  auto server = factory.create_server(name);
  ASSERT_NE(server, nullptr);
  // This pointer does not own the pipe. It is used only before the pipe is moved into the framed
  // wrapper below.
  auto* anonymous = dynamic_cast<AnonymousServerPipe*>(server.get());
  Peer peer("handshake-echo", name);
  ASSERT_TRUE(peer.started());

  server->wait_for_client_connection(5000);
  // The wait's outcome is read from the connection state, so a timeout shows up here.
  ASSERT_TRUE(server->is_connected());
  EXPECT_TRUE(anonymous->on_data_pipe());

  // The inbox is declared before the pipe that calls into it, so it is destroyed after that pipe.
  Inbox inbox;
  AsyncNamedPipe async(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async.start(inbox.on_message(), nullptr, inbox.on_broken()));
  // A large message between two short ones shows that a long transfer neither breaks up nor
  // overtakes its neighbours.
  const std::vector<Bytes> sent = {text("one"), Bytes(60000, 0x3C), text("three")};
  for (const auto& message : sent) {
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
  // Nothing here waits for the client directly. The asynchronous pipe is started first, so the
  // connection and the check for a handshake happen under its control once the peer arrives.
  AsyncNamedPipe async(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async.start(inbox.on_message(), nullptr, inbox.on_broken()));
  Peer peer("legacy-frame", name);
  ASSERT_TRUE(peer.started());

  ASSERT_TRUE(inbox.wait_for_messages(1));
  EXPECT_EQ(inbox.messages()[0], text("legacy hello"));
  async.stop();
  EXPECT_EQ(peer.exit_code(), 0);
}

// A plain server is used, so no handshake takes part and the peer's bytes go straight to the
// framing.
TEST(ipc_messaging_two_processes, process_that_dies_mid_frame_is_a_broken_pipe_without_a_message) {
  const std::string name = unique_pipe_name();
  auto server = NamedPipeFactory().create_server(name);
  ASSERT_NE(server, nullptr);
  Inbox inbox;
  AsyncNamedPipe async(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async.start(inbox.on_message(), nullptr, inbox.on_broken()));
  Peer peer("vanish", name);
  ASSERT_TRUE(peer.started());

  ASSERT_TRUE(inbox.wait_for_broken());
  // The bytes of the unfinished frame must be dropped, not passed on as a short message.
  EXPECT_TRUE(inbox.messages().empty());
  EXPECT_FALSE(async.is_connected());
  async.stop();
  EXPECT_EQ(peer.exit_code(), 0);
}

}  // namespace
}  // namespace platf::dxgi
