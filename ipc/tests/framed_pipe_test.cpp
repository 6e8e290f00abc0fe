#include "ipc/framed_pipe.h"

#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/scripted_pipe.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::InMemoryPipe;
using testing::ScriptedPipe;
using testing::ScriptedPipeLog;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

// Takes the length apart from any payload, so a test can announce bytes that come later or a
// length that is not valid. For example, 70000 is 0x11170 and gives 0x70, 0x11, 0x01, 0x00.
Bytes header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
}

Bytes frame(const Bytes& payload) { return concat({header(static_cast<std::uint32_t>(payload.size())), payload}); }

// A framed pipe over a scripted inner pipe whose reads all wait already.
struct FramedOverScript {
  FakePipeClock clock;
  std::shared_ptr<ScriptedPipeLog> log = std::make_shared<ScriptedPipeLog>();
  // Owned by `pipe`; kept so that a test can add reads after the framed pipe has been built.
  ScriptedPipe* inner = nullptr;
  std::unique_ptr<FramedPipe> pipe;

  explicit FramedOverScript(const std::vector<Bytes>& reads) {
    auto scripted = std::make_unique<ScriptedPipe>(clock, log);
    for (const auto& read : reads) {
      scripted->then_bytes(read);
    }
    inner = scripted.get();
    pipe = std::make_unique<FramedPipe>(std::move(scripted));
  }

  // Every frame delivered until the stream has nothing more to give.
  std::vector<Bytes> drain(std::size_t capacity = 65536) {
    std::vector<Bytes> frames;
    Bytes buffer(capacity);
    // The bound keeps a receive that goes on succeeding from hanging the test; it also limits a
    // drain to 64 frames.
    for (int guard = 0; guard < 64; ++guard) {
      std::size_t got = 0;
      // Any result other than Success ends the drain, so a time-out and a failure look the same to
      // the caller.
      if (pipe->receive(buffer, got, 100) != PipeResult::Success) {
        break;
      }
      frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return frames;
  }
};

struct StreamCase {
  const char* name;
  std::vector<Bytes> reads;
  std::vector<Bytes> frames;
  std::size_t capacity = 65536;
};

void PrintTo(const StreamCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_framed_stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ipc_messaging_framed_stream, delivers_exactly_the_expected_frames) {
  FramedOverScript framed(GetParam().reads);
  EXPECT_EQ(framed.drain(GetParam().capacity), GetParam().frames);
}

const Bytes kHello = bytes_of("hello");
// Above the default capacity of 65536 but below the length limit of 0x200000, so it is a valid
// frame that gets dropped, not a bad length.
const Bytes kBig(70000, 0xAB);
// Its header bytes are all non-zero, so the byte-wise resynchronisation after an invalid
// length cannot take a window over it for a length.
const Bytes kResyncTarget(0x010101, 0x5A);

// length_above_limit_is_skipped starts 01 00 20 00, one above the limit. Moving on a byte at a
// time gives 0x01002000, 0x01010020 and 0x01010100, all too large, and then 0x00010101, the true
// header. A dropped frame must be counted off to its end over several reads: 30000 + 30000 + 10000
// = 70000, after which "hello" is found in the same read. Capacity 16 delivers a payload of 16
// bytes and drops one of 17.
INSTANTIATE_TEST_SUITE_P(
    streams, ipc_messaging_framed_stream,
    ::testing::Values(
        StreamCase{"split_into_2_3_4", {{0x05, 0x00}, {0x00, 0x00, 'h'}, {'e', 'l', 'l', 'o'}}, {kHello}},
        StreamCase{"two_in_one_read", {concat({frame(kHello), frame(bytes_of("ab"))})}, {kHello, bytes_of("ab")}},
        StreamCase{"empty_frame_then_small_frame",
                   {{0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}},
                   {kHello}},
        StreamCase{"empty_frame_split_from_the_next",
                   {{0x00, 0x00}, {0x00, 0x00, 0x05}, {0x00, 0x00, 0x00}, kHello},
                   {kHello}},
        StreamCase{"several_empty_frames", {concat({header(0), header(0), header(0), frame(kHello)})}, {kHello}},
        StreamCase{"length_above_limit_is_skipped",
                   {concat({header(0x200001), frame(kResyncTarget)})},
                   {kResyncTarget},
                   0x200000},
        StreamCase{"frame_larger_than_buffer_is_dropped", {concat({frame(kBig), frame(kHello)})}, {kHello}},
        StreamCase{
            "dropped_frame_arriving_in_pieces",
            {concat({header(70000), Bytes(30000, 1)}), Bytes(30000, 2), concat({Bytes(10000, 3), frame(kHello)})},
            {kHello}},
        StreamCase{"frame_of_buffer_size_is_delivered", {frame(Bytes(16, 7))}, {Bytes(16, 7)}, 16},
        // Large enough that its rest is read straight into the caller's buffer, never past its end.
        StreamCase{
            "large_frame_in_pieces_then_a_small_one",
            {concat({header(200000), Bytes(1000, 1)}), Bytes(100000, 2), concat({Bytes(99000, 3), frame(kHello)})},
            {concat({Bytes(1000, 1), Bytes(100000, 2), Bytes(99000, 3)}), kHello},
            0x200000},
        StreamCase{"frame_one_above_buffer_size_is_dropped",
                   {concat({frame(Bytes(17, 7)), frame(Bytes(3, 9))})},
                   {Bytes(3, 9)},
                   16}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ipc_messaging_framed_pipe, accepts_the_largest_valid_length) {
  const Bytes payload(0x200000, 0x11);
  // A 2 MiB frame takes many 64 KiB reads of the inner pipe.
  FramedOverScript framed({frame(payload)});
  // The buffer has to hold the full 0x200000 bytes; with the default capacity the frame would be
  // dropped.
  const auto frames = framed.drain(0x200000);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], payload);
}

TEST(ipc_messaging_framed_pipe, large_frame_cut_short_is_kept_whole_for_the_next_call) {
  // Each part has its own fill, so bytes that are lost, repeated or out of order show in the
  // comparison.
  const Bytes payload = concat({Bytes(60000, 1), Bytes(80000, 2), Bytes(60000, 3)});
  const Bytes wire = frame(payload);
  // The cuts allow for the header: 4 + 60000 = 60004 ends the first part and 60004 + 80000 =
  // 140004 the second. The last 60000 bytes are held back.
  FramedOverScript framed(
      {Bytes(wire.begin(), wire.begin() + 60004), Bytes(wire.begin() + 60004, wire.begin() + 140004)});
  Bytes buffer(0x200000);
  // Set to a value other than zero to show that a receive without a frame resets it.
  std::size_t got = 7;
  EXPECT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Timeout);
  EXPECT_EQ(got, 0u);
  framed.inner->then_bytes(Bytes(wire.begin() + 140004, wire.end()));
  framed.inner->then_bytes(frame(kHello));
  ASSERT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Success);
  ASSERT_EQ(got, payload.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), payload);
  // The small frame coming out intact shows that finishing the large one took none of the bytes
  // after it.
  ASSERT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Success);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), kHello);
}

// Bytes that tell their position, so a payload put together from misplaced pieces shows.
Bytes counting(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
  }
  return bytes;
}

// A large frame whose start is already held when a call begins (left by an earlier call that timed
// out, or read along with the frame before it) has its rest read straight into the caller's buffer
// once enough of it is missing. What the call leaves behind must still be the frames that follow.
struct HeldFrameRound {
  std::vector<Bytes> arriving;
  PipeResult result;
  Bytes payload;
};

struct HeldFrameCase {
  const char* name;
  std::vector<HeldFrameRound> rounds;
};

void PrintTo(const HeldFrameCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_framed_held_frame : public ::testing::TestWithParam<HeldFrameCase> {};

TEST_P(ipc_messaging_framed_held_frame, completes_it_and_then_delivers_what_follows) {
  FramedOverScript framed({});
  Bytes buffer(0x200000);
  int round_number = 0;
  for (const auto& round : GetParam().rounds) {
    ++round_number;
    for (const auto& bytes : round.arriving) {
      framed.inner->then_bytes(bytes);
    }
    std::size_t got = 7;
    ASSERT_EQ(framed.pipe->receive(buffer, got, 100), round.result) << "round " << round_number;
    ASSERT_EQ(got, round.payload.size()) << "round " << round_number;
    EXPECT_TRUE(std::equal(round.payload.begin(), round.payload.end(), buffer.begin())) << "round " << round_number;
  }
}

const Bytes kHeldPayload = counting(300000, 3);
const Bytes kHeldWire = frame(kHeldPayload);
Bytes held_wire(std::size_t from, std::size_t to) {
  return Bytes(kHeldWire.begin() + static_cast<std::ptrdiff_t>(from),
               kHeldWire.begin() + static_cast<std::ptrdiff_t>(to));
}

INSTANTIATE_TEST_SUITE_P(
    rounds, ipc_messaging_framed_held_frame,
    ::testing::Values(
        HeldFrameCase{
            "cut_short_with_most_of_it_to_come",
            {{{held_wire(0, 1004)}, PipeResult::Timeout, {}},
             {{held_wire(1004, 150000), held_wire(150000, kHeldWire.size()), frame(kHello), frame(bytes_of("ab"))},
              PipeResult::Success,
              kHeldPayload},
             {{}, PipeResult::Success, kHello},
             {{}, PipeResult::Success, bytes_of("ab")}}},
        HeldFrameCase{"read_along_with_the_frame_before_it",
                      {{{concat({frame(kHello), held_wire(0, 5000)})}, PipeResult::Success, kHello},
                       {{held_wire(5000, kHeldWire.size()), frame(bytes_of("ab"))}, PipeResult::Success, kHeldPayload},
                       {{}, PipeResult::Success, bytes_of("ab")}}},
        HeldFrameCase{"its_rest_cut_short_again",
                      {{{held_wire(0, 1004)}, PipeResult::Timeout, {}},
                       {{held_wire(1004, 100000)}, PipeResult::Timeout, {}},
                       {{held_wire(100000, kHeldWire.size()), frame(kHello)}, PipeResult::Success, kHeldPayload},
                       {{}, PipeResult::Success, kHello}}},
        HeldFrameCase{"its_rest_cut_short_with_more_than_a_read_to_come",
                      {{{held_wire(0, 20)}, PipeResult::Timeout, {}},
                       {{held_wire(20, 70000)}, PipeResult::Timeout, {}},
                       {{held_wire(70000, 200000)}, PipeResult::Timeout, {}},
                       {{held_wire(200000, kHeldWire.size()), frame(kHello)}, PipeResult::Success, kHeldPayload},
                       {{}, PipeResult::Success, kHello}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A read asking for exactly the frame that comes lets the sender's write complete into it at once;
// one asking for less leaves that write pending until a second read takes the rest. So a read
// into the caller's buffer asks for the size of the last frame delivered.
TEST(ipc_messaging_framed_pipe, reads_into_the_callers_buffer_ask_for_a_frame_like_the_last) {
  struct Row {
    const char* name;
    std::size_t payload;
    std::size_t capacity;
    std::vector<std::size_t> read_sizes;
  };
  constexpr std::size_t kMiB = 1 << 20;
  // A mebibyte frame is 1048580 bytes with its header. The first read takes 65536 and the second
  // the remaining 983044; after that each read asks for 1048580, even the one that brings only
  // "hello". In the other row a frame and its header fill 65536 bytes exactly, so the usual first
  // read already fits and four frames take four reads.
  const std::vector<Row> rows = {
      // The first frame's size is not known yet: a usual first read, then exactly the rest.
      {"mebibyte_frames", kMiB, 2 * kMiB, {65536, kMiB + 4 - 65536, kMiB + 4, kMiB + 4, kMiB + 4}},
      {"frames_filling_the_async_buffer", 65536 - 4, 65536, {65536, 65536, 65536, 65536}},
  };
  for (const auto& row : rows) {
    Bytes payload(row.payload);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // The pattern repeats only every 256 bytes, so a payload put together with a small shift
      // would not match.
      payload[i] = static_cast<std::uint8_t>(i * 7);
    }
    FramedOverScript framed({concat({frame(payload), frame(payload), frame(payload), frame(kHello)})});
    const std::vector<Bytes> expected = {payload, payload, payload, kHello};
    EXPECT_EQ(framed.drain(row.capacity), expected) << row.name;
    // The last read of the drain finds nothing more.
    auto sizes = framed.log->receive_sizes;
    // Must hold before pop_back(), which is undefined on an empty vector.
    ASSERT_FALSE(sizes.empty()) << row.name;
    sizes.pop_back();
    EXPECT_EQ(sizes, row.read_sizes) << row.name;
  }
}

TEST(ipc_messaging_framed_pipe, second_buffered_frame_needs_no_inner_read) {
  FramedOverScript framed({concat({frame(kHello), frame(bytes_of("xy"))})});
  Bytes buffer(64);
  std::size_t got = 0;
  ASSERT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Success);
  // Both frames came in one inner read, so the second has to be served from the buffer and leave
  // this count as it is.
  const auto reads_after_first = framed.log->receive_timeouts.size();
  ASSERT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Success);
  EXPECT_EQ(got, 2u);
  EXPECT_EQ(framed.log->receive_timeouts.size(), reads_after_first);
}

TEST(ipc_messaging_framed_pipe, partial_frame_times_out_and_is_kept_for_the_next_call) {
  FakePipeClock clock;
  auto log = std::make_shared<ScriptedPipeLog>();
  auto scripted = std::make_unique<ScriptedPipe>(clock, log);
  ScriptedPipe* inner = scripted.get();
  inner->then_bytes({0x05, 0x00});
  FramedPipe pipe(std::move(scripted));

  Bytes buffer(64);
  std::size_t got = 99;
  // The first inner read brings two of the four header bytes, the second finds nothing, and the
  // call ends as a time-out with the two bytes kept.
  EXPECT_EQ(pipe.receive(buffer, got, 100), PipeResult::Timeout);
  EXPECT_EQ(got, 0u);
  // The caller's time-out applies to the first read only; the rest are immediate.
  EXPECT_EQ(log->receive_timeouts, (std::vector<int>{100, 0}));

  // These bytes make sense only after the two kept ones: together they give the header 05 00 00 00
  // and its payload.
  inner->then_bytes({0x00, 0x00, 'h', 'e', 'l', 'l', 'o'});
  ASSERT_EQ(pipe.receive(buffer, got, 100), PipeResult::Success);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), kHello);
}

TEST(ipc_messaging_framed_pipe, disconnect_drops_a_partial_frame) {
  FramedOverScript framed({{0x05, 0x00}});
  // Lets the inner pipe deliver bytes even after the disconnect, so the test sees whether
  // FramedPipe itself forgot the old ones.
  framed.inner->keep_reading_after_disconnect();
  Bytes buffer(64);
  std::size_t got = 0;
  ASSERT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Timeout);
  framed.pipe->disconnect();
  EXPECT_EQ(framed.log->disconnects, 1);
  // Had the first two bytes been kept, these would complete a frame of "hello".
  framed.inner->then_bytes({0x00, 0x00, 'h', 'e', 'l', 'l', 'o'});
  // Read from a fresh start, the first four bytes are 00 00 'h' 'e', or 0x65680000, far above the
  // limit. The later windows are too large as well, so no frame is found.
  EXPECT_EQ(framed.pipe->receive(buffer, got, 100), PipeResult::Timeout);
  EXPECT_EQ(got, 0u);
}

TEST(ipc_messaging_framed_pipe, bytes_after_a_disconnect_never_complete_an_old_frame) {
  auto [server, client] = InMemoryPipe::make_pair();
  auto* raw_client = client.get();
  FramedPipe pipe(std::move(server));
  Bytes buffer(64);
  std::size_t got = 0;
  const Bytes head{0x05, 0x00};
  raw_client->send(head, 100);
  ASSERT_EQ(pipe.receive(buffer, got, 50), PipeResult::Timeout);
  pipe.disconnect();
  const Bytes tail{0x00, 0x00, 'h', 'e', 'l', 'l', 'o'};
  // The result is not checked, as the peer's send may fail by now; what counts is that the
  // receiving side builds no frame.
  raw_client->send(tail, 100);
  // The live pipe stays closed, so the answer is Disconnected, not the time-out of the scripted
  // test above.
  EXPECT_EQ(pipe.receive(buffer, got, 50), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);
}

TEST(ipc_messaging_framed_pipe, send_writes_header_and_payload_in_one_write) {
  struct Row {
    Bytes payload;
    Bytes wire;
  };
  const std::vector<Row> rows = {
      {{}, {0x00, 0x00, 0x00, 0x00}},
      {kHello, {0x05, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o'}},
      {Bytes(0x1234, 0x00), concat({{0x34, 0x12, 0x00, 0x00}, Bytes(0x1234, 0x00)})},
  };
  for (const auto& row : rows) {
    FramedOverScript framed({});
    ASSERT_TRUE(framed.pipe->send(row.payload, 100));
    // A header sent on its own would count as a second write. An empty payload still sends its
    // four zero bytes, although the receiving side delivers nothing for them.
    ASSERT_EQ(framed.log->sent.size(), 1u);
    EXPECT_EQ(framed.log->sent[0], row.wire);
  }
}

TEST(ipc_messaging_framed_pipe, inner_failures_pass_through) {
  struct Row {
    PipeResult inner;
    PipeResult expected;
  };
  const std::vector<Row> rows = {
      {PipeResult::BrokenPipe, PipeResult::BrokenPipe},
      {PipeResult::Error, PipeResult::Error},
      {PipeResult::Disconnected, PipeResult::Disconnected},
      // A read that completes with nothing is the end of the connection.
      {PipeResult::Success, PipeResult::Disconnected},
  };
  for (const auto& row : rows) {
    FakePipeClock clock;
    auto scripted = std::make_unique<ScriptedPipe>(clock, std::make_shared<ScriptedPipeLog>());
    // No bytes are given, so the Success row stands for a read that completes with zero bytes.
    scripted->then(row.inner);
    FramedPipe pipe(std::move(scripted));
    Bytes buffer(64);
    std::size_t got = 7;
    EXPECT_EQ(pipe.receive(buffer, got, 100), row.expected) << static_cast<int>(row.inner);
    EXPECT_EQ(got, 0u);
  }
}

TEST(ipc_messaging_framed_pipe, without_inner_pipe_everything_fails_quietly) {
  FramedPipe pipe(nullptr);
  Bytes buffer(8);
  std::size_t got = 3;
  EXPECT_FALSE(pipe.send(kHello, 100));
  EXPECT_EQ(pipe.receive(buffer, got, 100), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(pipe.is_connected());
  // Neither of these calls returns anything to check; they just have to come back although there
  // is no inner pipe.
  pipe.disconnect();
  pipe.wait_for_client_connection(10);
}

TEST(ipc_messaging_framed_pipe, receive_latest_gives_the_newest_complete_frame) {
  FramedOverScript framed(
      {concat({frame(bytes_of("one")), frame(bytes_of("second")), frame(bytes_of("3rd")), Bytes{0x09, 0x00}})});
  Bytes buffer(64);
  std::size_t got = 0;
  // Three whole frames and two bytes of a fourth header arrive in one read. "one" and "second" are
  // discarded, and the unfinished frame does not hold back "3rd".
  ASSERT_EQ(framed.pipe->receive_latest(buffer, got, 100), PipeResult::Success);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), bytes_of("3rd"));
  // Only the two header bytes are left, and the frames passed over must not turn up again.
  EXPECT_EQ(framed.pipe->receive_latest(buffer, got, 100), PipeResult::Timeout);
  EXPECT_EQ(got, 0u);
}

TEST(ipc_messaging_framed_pipe, disconnect_from_another_thread_wakes_a_blocked_receive) {
  auto [server, client] = InMemoryPipe::make_pair();
  const InMemoryPipe* server_end = server.get();
  FramedPipe pipe(std::move(server));
  std::thread stopper([&pipe, server_end] {
    win32::testing::wait_until([&] { return server_end->receive_calls() > 0; });
    pipe.disconnect();
  });
  Bytes buffer(64);
  std::size_t got = 0;
  EXPECT_EQ(pipe.receive(buffer, got, 30000), PipeResult::Disconnected);
  EXPECT_EQ(server_end->receives_timed_out(), 0);
  stopper.join();
}

// The disconnect lands while the receiving thread is busy taking frames out of what it read: the
// two must not touch the buffered bytes at once (the ThreadSanitizer build shows it if they do; a
// few rounds make it show every time).
TEST(ipc_messaging_framed_pipe, disconnect_while_frames_stream_in_delivers_only_whole_frames) {
  const Bytes payload(8, 0x07);
  for (int round = 0; round < 5; ++round) {
    auto [server, client] = InMemoryPipe::make_pair();
    FramedPipe pipe(std::move(server));
    std::thread peer([&, raw_client = client.get()] {
      const Bytes wire = frame(payload);
      while (raw_client->send(wire, 100)) {
      }
    });
    std::atomic<int> frames{0};
    std::thread stopper([&] {
      win32::testing::wait_until([&] { return frames.load() >= 200; });
      pipe.disconnect();
    });
    Bytes buffer(64);
    std::size_t got = 0;
    PipeResult result = PipeResult::Success;
    while ((result = pipe.receive(buffer, got, 1000)) == PipeResult::Success) {
      ASSERT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got)), payload);
      ++frames;
    }
    stopper.join();
    peer.join();
    EXPECT_EQ(result, PipeResult::Disconnected);
    EXPECT_GE(frames.load(), 200);
  }
}

TEST(ipc_messaging_framed_pipe_factory, wraps_what_the_inner_factory_makes) {
  testing::InMemoryPipeFactory plain;
  FramedPipeFactory framed(std::make_unique<testing::InMemoryPipeFactory>(plain.registry()));
  // A null from the inner factory is passed on as null and not wrapped, so callers can still test
  // for failure.
  EXPECT_EQ(framed.create_client("nobody"), nullptr);
  auto server = framed.create_server("ctl");
  ASSERT_NE(server, nullptr);
  EXPECT_NE(dynamic_cast<FramedPipe*>(server.get()), nullptr);
  auto client = framed.create_client("ctl");
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->send(kHello, 100));
  Bytes buffer(16);
  std::size_t got = 0;
  // Shows that the client is framed too: a raw "hello" would be read as a length of 0x6C6C6568 and
  // never be delivered.
  ASSERT_EQ(server->receive(buffer, got, 1000), PipeResult::Success);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), kHello);

  // A factory without an inner one gives null for both ends.
  FramedPipeFactory empty(nullptr);
  EXPECT_EQ(empty.create_server("ctl"), nullptr);
  EXPECT_EQ(empty.create_client("ctl"), nullptr);
}

}  // namespace
}  // namespace platf::dxgi
