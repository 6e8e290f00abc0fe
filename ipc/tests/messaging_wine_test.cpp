// The framing, handshake and asynchronous pipe over real overlapped named pipes.

#include "ipc/anonymous_pipe_factory.h"
#include "ipc/async_named_pipe.h"
#include "ipc/frame_reader.h"
#include "ipc/framed_pipe.h"
#include "ipc/handshake_message.h"
#include "ipc/held_pipe_name.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/prefetched_pipe.h"
#include "ipc/testing/message_inbox.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/pipes_test_support.h"
#include "ipc/win_pipe.h"
#include "ipc/win_utils.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace platf::dxgi {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using Inbox = testing::MessageInbox;

std::string unique_pipe_name() { return "tolvane_messaging_test_" + generate_guid(); }

Bytes text(std::string_view value) { return Bytes(value.begin(), value.end()); }

// What the server end receives of one frame the client end sends; nothing when none came.
Bytes frame_across(std::unique_ptr<INamedPipe> client, std::unique_ptr<INamedPipe> server, std::string_view payload) {
  FramedPipe framed_client(std::move(client));
  FramedPipe framed_server(std::move(server));
  if (!framed_client.send(text(payload), 1000)) {
    return {};
  }
  Bytes buffer(64);
  std::size_t got = 0;
  if (framed_server.receive(buffer, got, 5000) != PipeResult::Success) {
    return {};
  }
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
}

// After the handshake the test checks that both ends use the data pipe and that the control name
// is free, then sends one message each way to show that the two ends really are joined.
TEST(ipc_messaging_wine, handshake_moves_both_sides_to_the_private_data_pipe) {
  const std::string name = unique_pipe_name();
  AnonymousPipeFactory server_factory;
  auto server = server_factory.create_server(name);
  ASSERT_NE(server, nullptr);
  auto* anonymous = dynamic_cast<AnonymousServerPipe*>(server.get());
  ASSERT_NE(anonymous, nullptr);

  // The client runs on its own thread because each side of the handshake needs the other to be
  // active. Calling the two in sequence on one thread would leave the first waiting for a partner
  // that has not started.
  auto client_future = std::async(std::launch::async, [name] {
    AnonymousPipeFactory client_factory;
    return client_factory.create_client(name);
  });
  server->wait_for_client_connection(5000);
  auto client = client_future.get();

  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(anonymous->on_data_pipe());
  EXPECT_TRUE(server->is_connected());
  // The client holds the data pipe itself, not the control pipe behind a replay of its bytes.
  EXPECT_NE(dynamic_cast<WinPipe*>(client.get()), nullptr);
  // Both sides let go of the control pipe: its one instance can be created again.
  NamedPipeFactory plain;
  EXPECT_NE(plain.create_server(name), nullptr);

  // The callbacks point into the inbox, so it must outlive the asynchronous pipe. Declaring it
  // first ensures that, since locals are destroyed in reverse order.
  Inbox server_inbox;
  AsyncNamedPipe async_server(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async_server.start(server_inbox.on_message(), nullptr, server_inbox.on_broken()));
  FramedPipe framed_client(std::move(client));
  ASSERT_TRUE(framed_client.send(text("request"), 1000));
  ASSERT_TRUE(server_inbox.wait_for_messages(1));
  EXPECT_EQ(server_inbox.messages()[0], text("request"));

  async_server.send(text("reply"));
  Bytes buffer(64);
  std::size_t got = 0;
  ASSERT_EQ(framed_client.receive(buffer, got, 5000), PipeResult::Success);
  // Only the first part of the 64-byte buffer is filled, so the comparison stops at the received
  // count.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), text("reply"));
  async_server.stop();
}

// While a host is on its private data pipe, the control pipe's name stays the server's: a second
// host finds it busy (and retries) rather than missing, and no other server can take it.
TEST(ipc_messaging_wine, a_held_control_name_is_busy_while_the_host_is_on_the_data_pipe) {
  const std::string name = unique_pipe_name();
  auto held = std::make_shared<HeldPipeName>(HeldPipeCalls::system(name));
  AnonymousPipeFactory server_factory(
      [held, name] { return std::make_unique<HeldNamePipeFactory>(name, held, std::make_unique<NamedPipeFactory>()); },
      [] { return generate_guid(); });
  auto server = server_factory.create_server(name);
  ASSERT_NE(server, nullptr);
  auto client_future = std::async(std::launch::async, [name] { return AnonymousPipeFactory().create_client(name); });
  server->wait_for_client_connection(5000);
  auto client = client_future.get();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(dynamic_cast<AnonymousServerPipe&>(*server).on_data_pipe());

  const std::wstring full = L"\\\\.\\pipe\\" + from_utf8(name);
  EXPECT_EQ(testing::client_open_error(full), static_cast<DWORD>(ERROR_PIPE_BUSY));
  EXPECT_EQ(NamedPipeFactory().create_server(name), nullptr);

  EXPECT_EQ(frame_across(std::move(client), std::move(server), "on the data pipe"), text("on the data pipe"));
}

// The second window of the handshake: after its 02 the host has 5 s to open the data pipe. Later,
// the helper has removed the data pipe and serves the connection on the control pipe.
TEST(ipc_messaging_wine, a_host_later_than_five_seconds_on_the_data_pipe_is_served_on_the_control_pipe) {
  testing::LogCapture log;
  const std::string name = unique_pipe_name();
  AnonymousPipeFactory server_factory;
  auto server = server_factory.create_server(name);
  ASSERT_NE(server, nullptr);
  std::thread handshake([&] { server->wait_for_client_connection(5000); });

  auto host = NamedPipeFactory().create_client(name);
  ASSERT_NE(host, nullptr);
  const auto message = testing::receive_exactly(*host, kHandshakeMessageSize);
  const auto data_name = decode_handshake_pipe_name(message);
  ASSERT_TRUE(data_name.has_value());
  ASSERT_TRUE(host->send(Bytes{kHandshakeAck}, 1000));
  const bool gave_up = win32::testing::wait_until([&] {
    return log.count("3|Anonymous handshake: client did not connect to data pipe; using control pipe.") == 1;
  });
  handshake.join();
  ASSERT_TRUE(gave_up) << log.text();

  const std::wstring data_full = L"\\\\.\\pipe\\" + from_utf8(*data_name);
  EXPECT_EQ(testing::client_open_error(data_full), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  EXPECT_EQ(frame_across(std::move(host), std::move(server), "on the control pipe"), text("on the control pipe"));
}

// The server has to read the start of the stream to find out whether it is a handshake. Here those
// bytes are the length prefix of "first frame", 0B 00 00 00 or 11, and must reach the framing
// layer again. The second message shows that the stream stays aligned afterwards.
TEST(ipc_messaging_wine, client_that_skips_the_handshake_has_its_first_frame_delivered) {
  const std::string name = unique_pipe_name();
  AnonymousPipeFactory server_factory;
  auto server = server_factory.create_server(name);
  ASSERT_NE(server, nullptr);
  Inbox inbox;
  AsyncNamedPipe async_server(std::make_unique<FramedPipe>(std::move(server)));
  ASSERT_TRUE(async_server.start(inbox.on_message(), nullptr, inbox.on_broken()));

  NamedPipeFactory plain;
  auto legacy = plain.create_client(name);
  ASSERT_NE(legacy, nullptr);
  FramedPipe framed_legacy(std::move(legacy));
  ASSERT_TRUE(framed_legacy.send(text("first frame"), 1000));
  ASSERT_TRUE(framed_legacy.send(text("second"), 1000));

  ASSERT_TRUE(inbox.wait_for_messages(2));
  EXPECT_EQ(inbox.messages(), (std::vector<Bytes>{text("first frame"), text("second")}));
  async_server.stop();
}

// A server end over a plain named pipe and a raw client end that writes bytes as they come.
struct RawClientAndFramedServer {
  std::string name = unique_pipe_name();
  NamedPipeFactory plain;
  Inbox inbox;
  // Members are destroyed from the bottom up: the client goes first, then the server, and the
  // inbox its callbacks use goes after both.
  std::unique_ptr<AsyncNamedPipe> server;
  std::unique_ptr<INamedPipe> client;

  RawClientAndFramedServer() {
    auto pipe = plain.create_server(name);
    // When the server can't be created, the client stays null as well, so tests need to check only
    // the client before using the pair.
    if (!pipe) {
      return;
    }
    server = std::make_unique<AsyncNamedPipe>(std::make_unique<FramedPipe>(std::move(pipe)));
    server->start(inbox.on_message(), nullptr, inbox.on_broken());
    // The client is opened last because the pipe name must exist and the server should already be
    // listening.
    client = plain.create_client(name);
  }
};

TEST(ipc_messaging_wine, empty_and_oversize_frames_do_not_stall_the_stream) {
  RawClientAndFramedServer pair;
  ASSERT_NE(pair.client, nullptr);
  const Bytes oversize(AsyncNamedPipe::kBufferSize + 4096, 0xEE);
  const std::vector<Bytes> writes = {
      {0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'},
      encode_frame(oversize),
      encode_frame({}),
      encode_frame(text("after")),
      // The last frame: once it is in, anything the ones before it could have produced is too.
      encode_frame(text("last")),
  };
  for (const auto& bytes : writes) {
    ASSERT_TRUE(pair.client->send(bytes, 5000));
  }
  ASSERT_TRUE(pair.inbox.wait_for_messages(3));
  EXPECT_EQ(pair.inbox.messages(), (std::vector<Bytes>{text("hello"), text("after"), text("last")}));
  pair.server->stop();
}

TEST(ipc_messaging_wine, frame_split_across_writes_is_delivered_whole) {
  RawClientAndFramedServer pair;
  ASSERT_NE(pair.client, nullptr);
  const Bytes frame = encode_frame(text("split across three writes"));
  // The frame is 29 bytes: a 4-byte length and 25 bytes of text. The pieces are 2, 7 and 20 bytes,
  // so the first cut falls inside the length and the second inside the text.
  const std::size_t cuts[] = {0, 2, 9, frame.size()};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pair.client->send(std::span(frame).subspan(cuts[i], cuts[i + 1] - cuts[i]), 5000));
    // Without the pause the pieces could pile up in the pipe and be read at once, which would
    // leave the reassembly untested.
    std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(pair.inbox.wait_for_messages(1));
  EXPECT_EQ(pair.inbox.messages()[0], text("split across three writes"));
  pair.server->stop();
}

TEST(ipc_messaging_wine, peer_that_vanishes_mid_frame_is_a_broken_pipe_without_a_message) {
  RawClientAndFramedServer pair;
  ASSERT_NE(pair.client, nullptr);
  const Bytes whole = encode_frame(text("never complete"));
  // Seven bytes are the whole length prefix and "nev", leaving 11 of the 14 promised bytes unsent.
  ASSERT_TRUE(pair.client->send(std::span(whole).first(7), 5000));
  // This gives the server time to take in the partial frame before the client end closes.
  std::this_thread::sleep_for(50ms);
  pair.client.reset();

  ASSERT_TRUE(pair.inbox.wait_for_broken());
  // The wait shows that the break was reported, and the count shows that it was reported just
  // once.
  EXPECT_EQ(pair.inbox.broken(), 1);
  EXPECT_TRUE(pair.inbox.messages().empty());
  EXPECT_FALSE(pair.server->is_connected());
  pair.server->stop();
}

}  // namespace
}  // namespace platf::dxgi
