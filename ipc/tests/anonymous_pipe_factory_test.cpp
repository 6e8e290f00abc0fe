/*
 * Runs the handshake between factories that share one in-memory registry of pipe names, then sends
 * frames to show that the resulting pipes work. The tests pair a handshaking server with a
 * handshaking client, and each of them with a plain partner that skips the handshake. The registry
 * records which names were created and requested, which tells whether a data pipe came into play.
 */
#include "ipc/anonymous_pipe_factory.h"

#include "ipc/framed_pipe.h"
#include "ipc/prefetched_pipe.h"
#include "ipc/testing/in_memory_pipe.h"

#include <gtest/gtest.h>

#include <thread>

namespace platf::dxgi {
namespace {

using testing::InMemoryPipeFactory;
using Bytes = std::vector<std::uint8_t>;

// A fixed name for the data pipe, so the tests can look for it in the registry.
constexpr const char* kGuid = "{12345678-9ABC-DEF0-1234-56789ABCDEF0}";

// Both ends over one set of in-memory pipe names, on real threads and the real clock.
struct HandshakeOverMemory : ::testing::Test {
  std::shared_ptr<InMemoryPipeFactory::Registry> names = InMemoryPipeFactory().registry();

  // The lambda holds its own reference to the registry, so factories made by separate calls meet
  // under the same names.
  std::unique_ptr<AnonymousPipeFactory> make_factory() {
    auto registry = names;
    return std::make_unique<AnonymousPipeFactory>(
        [registry] { return std::make_unique<InMemoryPipeFactory>(registry); }, [] { return std::string(kGuid); });
  }

  // Gives an empty result when the receive fails or times out, so a comparison with the expected
  // bytes fails instead of hanging.
  static Bytes receive_one(INamedPipe& pipe) {
    Bytes buffer(256);
    std::size_t got = 0;
    if (pipe.receive(buffer, got, 3000) != PipeResult::Success) {
      return {};
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
};

using ipc_messaging_anonymous_pipe_factory = HandshakeOverMemory;

TEST_F(ipc_messaging_anonymous_pipe_factory, both_ends_move_to_the_private_data_pipe) {
  auto server_factory = make_factory();
  auto client_factory = make_factory();
  auto server = server_factory->create_server("ctl");
  ASSERT_NE(server, nullptr);

  std::unique_ptr<INamedPipe> client;
  // Each end waits for the other during the handshake, so the client needs its own thread: the
  // server sends the pipe name only inside wait_for_client_connection.
  std::thread client_thread([&] { client = client_factory->create_client("ctl"); });
  server->wait_for_client_connection(3000);
  client_thread.join();

  ASSERT_NE(client, nullptr);
  // This raw pointer is used only before server is moved into its FramedPipe below.
  auto* anonymous = dynamic_cast<AnonymousServerPipe*>(server.get());
  ASSERT_NE(anonymous, nullptr);
  EXPECT_TRUE(anonymous->on_data_pipe());
  EXPECT_EQ(dynamic_cast<PrefetchedPipe*>(client.get()), nullptr);
  {
    std::lock_guard lock(names->mutex);
    EXPECT_EQ(names->servers_created, (std::vector<std::string>{"ctl", kGuid}));
    // Only the first and last requests are compared, so repeated attempts at either name do not
    // fail the test.
    EXPECT_EQ(names->clients_requested.front(), "ctl");
    EXPECT_EQ(names->clients_requested.back(), kGuid);
  }

  FramedPipe framed_server(std::move(server));
  FramedPipe framed_client(std::move(client));
  const Bytes request{'p', 'i', 'n', 'g'};
  const Bytes reply{'p', 'o', 'n', 'g'};
  ASSERT_TRUE(framed_client.send(request, 1000));
  EXPECT_EQ(receive_one(framed_server), request);
  ASSERT_TRUE(framed_server.send(reply, 1000));
  EXPECT_EQ(receive_one(framed_client), reply);
}

TEST_F(ipc_messaging_anonymous_pipe_factory, client_that_skips_the_handshake_has_its_first_frame_delivered) {
  auto server_factory = make_factory();
  FramedPipe server(server_factory->create_server("ctl"));

  InMemoryPipeFactory plain(names);
  FramedPipe legacy_client(plain.create_client("ctl"));
  const Bytes first{'f', 'i', 'r', 's', 't'};
  // The frame is already waiting when the server starts its handshake. The server reads it while
  // looking for an acknowledgement and must hand it back whole, length prefix included, or
  // FramedPipe could not decode it.
  ASSERT_TRUE(legacy_client.send(first, 1000));

  server.wait_for_client_connection(3000);
  EXPECT_EQ(receive_one(server), first);
  {
    std::lock_guard lock(names->mutex);
    EXPECT_EQ(names->servers_created, (std::vector<std::string>{"ctl"}));
  }
}

TEST_F(ipc_messaging_anonymous_pipe_factory, server_that_sends_a_frame_at_once_is_kept_as_control_pipe) {
  InMemoryPipeFactory plain(names);
  auto legacy_server = plain.create_server("ctl");
  auto client_factory = make_factory();

  std::unique_ptr<INamedPipe> client;
  std::thread client_thread([&] { client = client_factory->create_client("ctl"); });
  legacy_server->wait_for_client_connection(3000);
  FramedPipe framed_server(std::move(legacy_server));
  // A frame of more than 80 bytes must not pass for a handshake message.
  const Bytes hello(120, 0x42);
  ASSERT_TRUE(framed_server.send(hello, 1000));
  client_thread.join();

  ASSERT_NE(client, nullptr);
  // A PrefetchedPipe marks the fallback: it gives back the bytes the client had read while
  // expecting a handshake message.
  EXPECT_NE(dynamic_cast<PrefetchedPipe*>(client.get()), nullptr);
  FramedPipe framed_client(std::move(client));
  EXPECT_EQ(receive_one(framed_client), hello);
}

TEST_F(ipc_messaging_anonymous_pipe_factory, missing_pipes_give_none) {
  auto factory = make_factory();
  EXPECT_EQ(factory->create_client("nobody"), nullptr);
  // With neither callable set, the factory must return null rather than call them.
  AnonymousPipeFactory empty(nullptr, nullptr);
  EXPECT_EQ(empty.create_client("ctl"), nullptr);
  EXPECT_EQ(empty.create_server("ctl"), nullptr);
}

}  // namespace
}  // namespace platf::dxgi
