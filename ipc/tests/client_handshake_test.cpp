/*
 * Runs perform_client_handshake on a scripted control pipe, a fake clock and a factory that counts
 * its calls, and checks which pipe the caller gets. A message naming a data pipe is acknowledged
 * on the control pipe, and the named pipe is then opened and replaces it. Other bytes, or silence,
 * leave the control pipe in use behind a PrefetchedPipe that gives back what was already read.
 * ClientRun performs the whole handshake in its constructor, so a test only inspects the result,
 * the logs and the clock afterwards.
 */
#include "ipc/client_handshake.h"

#include "ipc/handshake_message.h"
#include "ipc/prefetched_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/scripted_pipe.h"

#include <gtest/gtest.h>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::ScriptedPipe;
using testing::ScriptedPipeLog;
using testing::ScriptedRead;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kGuid = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// Copies the fixed-size message into a vector so that the cases can cut it up or append to it.
Bytes message_for(const std::string& name) {
  const HandshakeMessage message = encode_handshake_message(name);
  return Bytes(message.begin(), message.end());
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Made at its full size: appending to the 4-byte header trips GCC 12's false -Warray-bounds at -O3.
Bytes frame_of(std::size_t payload_size, std::uint8_t fill) {
  Bytes frame(4 + payload_size, fill);
  // The length is little-endian and only its low two bytes are filled in, so payload_size must
  // stay below 65536. For example, 300 gives 0x2C, 0x01, 0, 0.
  frame[0] = static_cast<std::uint8_t>(payload_size);
  frame[1] = static_cast<std::uint8_t>(payload_size >> 8);
  frame[2] = 0;
  frame[3] = 0;
  return frame;
}

// Opens the data pipe after a number of failed tries (never when negative).
class DataPipeOpener final : public IAsyncPipeFactory {
 public:
  DataPipeOpener(FakePipeClock& clock, int fails_before_open) : clock_(clock), fails_before_open_(fails_before_open) {}

  std::unique_ptr<INamedPipe> create_client(const std::string& name) override {
    requested.push_back(name);
    // The current request is already in the list when it is compared. With fails_before_open_ = 2,
    // requests 1 and 2 get null and request 3 opens; with 0 the first one opens.
    if (fails_before_open_ < 0 || static_cast<int>(requested.size()) <= fails_before_open_) {
      return nullptr;
    }
    auto pipe = std::make_unique<ScriptedPipe>(clock_, data_log);
    // This byte marks the data pipe: reading 'D' first proves that the result is this pipe and
    // that nothing was put in front of it.
    pipe->then_bytes({'D'});
    return pipe;
  }
  std::unique_ptr<INamedPipe> create_server(const std::string&) override { return nullptr; }

  // Holds the name of every request, failed ones included, so its size is the number of tries.
  std::vector<std::string> requested;
  std::shared_ptr<ScriptedPipeLog> data_log = std::make_shared<ScriptedPipeLog>();

 private:
  FakePipeClock& clock_;
  int fails_before_open_;
};

// ControlPipe is the very object passed in; PrefetchedControl is a PrefetchedPipe around it;
// Nothing is a null result.
enum class Ends { DataPipe, ControlPipe, PrefetchedControl, Nothing };

struct ClientCase {
  const char* name;
  // Played back in order, one entry for each receive. An empty list is a server that says nothing.
  std::vector<ScriptedRead> reads;
  Ends ends;
  // What the first receive on the result delivers; empty: nothing waiting.
  Bytes first_delivered;
  // Handed to DataPipeOpener, so -1 means that the data pipe never opens.
  int data_fails = 0;
  bool ack_fails = false;
  // A line the handshake must log, as "<severity>|<text>"; empty: none in particular.
  std::string log = {};
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of a dump
// of its bytes.
void PrintTo(const ClientCase& row, std::ostream* out) { *out << row.name; }

struct ClientRun {
  // Declared first, and so destroyed last, because the opener keeps a reference to it.
  FakePipeClock clock;
  // Shared with the scripted pipe, so the log can still be read after the handshake has destroyed
  // that pipe.
  std::shared_ptr<ScriptedPipeLog> control_log = std::make_shared<ScriptedPipeLog>();
  std::unique_ptr<DataPipeOpener> opener;
  INamedPipe* control = nullptr;
  std::unique_ptr<INamedPipe> result;

  explicit ClientRun(const ClientCase& row) {
    opener = std::make_unique<DataPipeOpener>(clock, row.data_fails);
    auto scripted = std::make_unique<ScriptedPipe>(clock, control_log);
    for (const auto& read : row.reads) {
      scripted->then(read.result, read.bytes, read.takes_ms);
    }
    if (row.ack_fails) {
      scripted->fail_sends();
    }
    // Taken before ownership moves away. It may dangle after the handshake, so it is only compared
    // with the result and never dereferenced.
    control = scripted.get();
    result = perform_client_handshake(std::move(scripted), *opener, clock);
  }

  [[nodiscard]] Ends ends() const {
    if (!result) {
      return Ends::Nothing;
    }
    if (result.get() == control) {
      return Ends::ControlPipe;
    }
    // Whatever is neither the control pipe nor a PrefetchedPipe counts as the data pipe; the 'D'
    // read by first_receive() confirms it.
    return dynamic_cast<PrefetchedPipe*>(result.get()) ? Ends::PrefetchedControl : Ends::DataPipe;
  }

  // Gives an empty vector for a missing result as well as for a failed receive, so check ends()
  // first. The largest delivery in the table, a 100-byte frame with its header, is 104 bytes and
  // fits the buffer.
  Bytes first_receive() {
    Bytes buffer(256);
    std::size_t got = 0;
    if (!result || result->receive(buffer, got, 10) != PipeResult::Success) {
      return {};
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
  }
};

class ipc_messaging_client_handshake : public ::testing::TestWithParam<ClientCase> {};

TEST_P(ipc_messaging_client_handshake, ends_on_the_right_pipe_without_losing_bytes) {
  const auto& row = GetParam();
  testing::LogCapture log;
  ClientRun run(row);
  if (!row.log.empty()) {
    EXPECT_EQ(log.count(row.log), 1u) << log.text();
  }
  ASSERT_EQ(run.ends(), row.ends);
  // On the data pipe 'D' has to come first even when a frame followed the message in the same
  // read: that surplus belongs to the control pipe and is not replayed here.
  EXPECT_EQ(run.first_receive(), row.ends == Ends::DataPipe ? Bytes{'D'} : row.first_delivered);
  if (row.ends == Ends::DataPipe) {
    // The acknowledgement is a single byte, 0x02, sent once however many tries the data pipe then
    // takes.
    EXPECT_EQ(run.control_log->sent, (std::vector<Bytes>{{0x02}}));
    EXPECT_EQ(run.control_log->send_timeouts, std::vector<int>{5000});
    EXPECT_EQ(run.opener->requested.back(), kGuid);
    EXPECT_EQ(run.control_log->disconnects, 1);
  }
  if (row.ends == Ends::PrefetchedControl) {
    // Data sent at once by the server is never answered with an acknowledgement.
    EXPECT_TRUE(run.control_log->sent.empty());
    EXPECT_TRUE(run.opener->requested.empty());
  }
}

// Has to be longer than 50 bytes, since the cases cut it at 30 and at 50 bytes to get incomplete
// messages.
const Bytes kMessage = message_for(kGuid);

// In message_in_two_reads the time-out between the parts must not lose the first 30 bytes. A
// well-formed message whose name is a path is not followed; its bytes are handed back as data. A
// failed read or acknowledgement gives no pipe, even if bytes had arrived, while a data pipe that
// never opens gives back the bare control pipe. Five empty reads and a silent server end alike but
// log different lines, which tells the two ways out apart.
INSTANTIATE_TEST_SUITE_P(
    servers, ipc_messaging_client_handshake,
    ::testing::Values(ClientCase{"message", {{PipeResult::Success, kMessage}}, Ends::DataPipe, {}},
                      ClientCase{"message_in_two_reads",
                                 {{PipeResult::Success, Bytes(kMessage.begin(), kMessage.begin() + 30)},
                                  {PipeResult::Timeout, {}},
                                  {PipeResult::Success, Bytes(kMessage.begin() + 30, kMessage.end())}},
                                 Ends::DataPipe,
                                 {}},
                      ClientCase{"message_and_frame_in_one_read",
                                 {{PipeResult::Success, concat(kMessage, frame_of(3, 0x33))}},
                                 Ends::DataPipe,
                                 {}},
                      ClientCase{
                          "data_pipe_opens_on_third_try", {{PipeResult::Success, kMessage}}, Ends::DataPipe, {}, 2},
                      ClientCase{"small_frame_at_once",
                                 {{PipeResult::Success, frame_of(5, 0x55)}},
                                 Ends::PrefetchedControl,
                                 frame_of(5, 0x55)},
                      ClientCase{"frame_of_100_bytes_at_once",
                                 {{PipeResult::Success, frame_of(100, 0x64)}},
                                 Ends::PrefetchedControl,
                                 frame_of(100, 0x64),
                                 0,
                                 false,
                                 "2|Handshake message absent; detected framed payload len=100."},
                      ClientCase{"raw_80_bytes_without_a_name",
                                 {{PipeResult::Success, Bytes(80, 'A')}},
                                 Ends::PrefetchedControl,
                                 Bytes(80, 'A')},
                      ClientCase{"name_that_is_a_path",
                                 {{PipeResult::Success, message_for("\\\\.\\pipe\\other")}},
                                 Ends::PrefetchedControl,
                                 message_for("\\\\.\\pipe\\other")},
                      ClientCase{"silent_server",
                                 {},
                                 Ends::PrefetchedControl,
                                 {},
                                 0,
                                 false,
                                 "2|Did not receive handshake message in time; using inline control pipe."},
                      ClientCase{"five_empty_reads",
                                 {{PipeResult::Success, {}},
                                  {PipeResult::Success, {}},
                                  {PipeResult::Success, {}},
                                  {PipeResult::Success, {}},
                                  {PipeResult::Success, {}}},
                                 Ends::PrefetchedControl,
                                 {},
                                 0,
                                 false,
                                 "2|Handshake message missing; assuming inline control pipe."},
                      ClientCase{"pipe_breaks",
                                 {{PipeResult::BrokenPipe, {}}},
                                 Ends::Nothing,
                                 {},
                                 0,
                                 false,
                                 "4|Pipe error during handshake message receive"},
                      ClientCase{"read_error_after_some_bytes",
                                 {{PipeResult::Success, {0x7B, 0x00}}, {PipeResult::Error, {}}},
                                 Ends::Nothing,
                                 {}},
                      ClientCase{"ack_cannot_be_sent",
                                 {{PipeResult::Success, kMessage}},
                                 Ends::Nothing,
                                 {},
                                 0,
                                 true,
                                 "4|Failed to send handshake ACK to server"},
                      ClientCase{"data_pipe_never_opens",
                                 {{PipeResult::Success, kMessage}},
                                 Ends::ControlPipe,
                                 {},
                                 -1,
                                 false,
                                 "4|Failed to connect to data pipe after retries"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ipc_messaging_client_handshake_timing, silent_server_falls_back_after_2000_ms) {
  ClientRun run(ClientCase{"silent", {}, Ends::PrefetchedControl, {}});
  EXPECT_EQ(run.clock.elapsed_ms(), 2000);
  // The first receive asks for 200 ms, a tenth of the whole deadline, so the wait is made of short
  // receives and not of one long one.
  EXPECT_EQ(run.control_log->receive_timeouts.front(), 200);
}

TEST(ipc_messaging_client_handshake_timing, data_pipe_tries_last_five_seconds_100_ms_apart) {
  ClientRun run(ClientCase{"never", {{PipeResult::Success, kMessage}}, Ends::ControlPipe, {}, -1});
  // Tries fall at 0, 100, ... 5000 ms. That makes 51 tries with 50 sleeps between them, and no
  // sleep after the last.
  EXPECT_EQ(run.opener->requested.size(), 51u);
  EXPECT_EQ(run.clock.sleeps(), 50);
  EXPECT_EQ(run.clock.elapsed_ms(), 5000);
  // The control pipe is kept, and its surplus would not be replayed.
  EXPECT_EQ(run.control_log->disconnects, 0);
}

TEST(ipc_messaging_client_handshake_timing, bytes_that_stop_short_of_a_message_are_delivered_after_the_deadline) {
  const Bytes partial(kMessage.begin(), kMessage.begin() + 50);
  testing::LogCapture log;
  ClientRun run(ClientCase{"partial", {{PipeResult::Success, partial}}, Ends::PrefetchedControl, {}});
  EXPECT_EQ(log.count("2|Handshake message timed out with 50 buffered byte(s); using inline control pipe."), 1u);
  ASSERT_EQ(run.ends(), Ends::PrefetchedControl);
  EXPECT_EQ(run.first_receive(), partial);
  // Getting some bytes does not bring the fallback forward: the rest of the message may still come
  // until the deadline.
  EXPECT_GE(run.clock.elapsed_ms(), 2000);
}

}  // namespace
}  // namespace platf::dxgi
