// WinPipe against scripted pipe calls: every completion, error and race of one operation.

// GoogleMock first: a Windows header defines a name its log functions use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/testing/pipes_test_log.h"
#include "ipc/win_pipe.h"

#include <cstring>
#include <future>
#include <optional>
#include <thread>

namespace platf::dxgi {
namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::NotNull;
using ::testing::Return;

// WinPipe makes its I/O calls through PipeIo, so a test decides what each one returns and with
// which arguments it may be made. Closing the handle is not among these calls.
class MockPipeIo : public PipeIo {
 public:
  MOCK_METHOD(BOOL, read_file, (HANDLE, void*, DWORD, DWORD*, OVERLAPPED*), (override));
  MOCK_METHOD(BOOL, write_file, (HANDLE, const void*, DWORD, DWORD*, OVERLAPPED*), (override));
  MOCK_METHOD(BOOL, overlapped_result, (HANDLE, OVERLAPPED*, DWORD*, BOOL), (override));
  MOCK_METHOD(DWORD, wait, (HANDLE, DWORD), (override));
  MOCK_METHOD(BOOL, cancel, (HANDLE, OVERLAPPED*), (override));
  MOCK_METHOD(BOOL, connect, (HANDLE, OVERLAPPED*), (override));
  MOCK_METHOD(BOOL, disconnect, (HANDLE), (override));
};

// A call's outcome: success with a byte count, or failure with a Windows error.
struct Outcome {
  bool ok;
  DWORD value;  // bytes on success, the error on failure
};

constexpr Outcome done(DWORD bytes) { return {true, bytes}; }
constexpr Outcome failed(DWORD error) { return {false, error}; }

// Turns an Outcome into what a Windows call shows its caller: TRUE with the byte count written, or
// FALSE with the error in the thread's last-error value. On failure the byte count is left as the
// caller had set it.
BOOL play(const Outcome& outcome, DWORD* transferred) {
  if (outcome.ok) {
    *transferred = outcome.value;
    return TRUE;
  }
  SetLastError(outcome.value);
  return FALSE;
}

// Any real handle stands in for the pipe, so the owner can close it.
win32::UniqueHandle stand_in_handle() { return win32::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// WAIT_FAILED is 0xFFFFFFFF, which the expected log lines show as 4294967295.
constexpr DWORD kWaitFailed = WAIT_FAILED;

// One overlapped operation: the first call, then (when it went pending) the wait, then the
// result without waiting (signalled) or the cancel and the result with waiting (time-out, failure).
struct Script {
  const char* label;
  Outcome first;
  // This and result are used only when first fails with ERROR_IO_PENDING. Rows that end in the
  // first call fill them with 0 and {}.
  DWORD wait;
  Outcome result;
  bool collects;  // cancel, then the result with waiting
};

class ScriptedPipe {
 public:
  explicit ScriptedPipe(bool is_server) {
    // Clears what earlier code left behind, so an error number in a log line can't come from
    // there.
    SetLastError(0);
    pipe_.emplace(stand_in_handle(), is_server, io_);
    // The destructor's cancel and close are not what these tests look at.
    EXPECT_CALL(io_, cancel(_, IsNull())).Times(::testing::AnyNumber()).WillRepeatedly(Return(TRUE));
    // These allowances cover the cancel of the whole pipe, which has a null OVERLAPPED. The cancel
    // of one operation has a non-null one and is counted in expect_completion.
    EXPECT_CALL(io_, disconnect(_)).Times(::testing::AnyNumber()).WillRepeatedly(Return(TRUE));
  }

  // The wait and the result of a pending operation as the script says.
  void expect_completion(const Script& row, int* collected, DWORD expected_wait_ms) {
    // An operation that ended in its first call already has its final outcome, so a wait would be
    // for an event that nothing promises to signal. WinPipe must return without one.
    if (row.first.ok || row.first.value != ERROR_IO_PENDING) {
      EXPECT_CALL(io_, wait(_, _)).Times(0);
      return;
    }
    // Matching the exact time shows that the caller's time-out reaches the wait, or what WinPipe
    // makes of it: a connect with 0 has to arrive here as 5000.
    EXPECT_CALL(io_, wait(NotNull(), expected_wait_ms)).WillOnce(Invoke([row](HANDLE, DWORD) {
      // A failed wait is the one outcome that comes with an error. ERROR_INVALID_HANDLE is the 6
      // at the end of the "wait failed" lines.
      if (row.wait == kWaitFailed) {
        SetLastError(ERROR_INVALID_HANDLE);
      }
      return row.wait;
    }));
    EXPECT_CALL(io_, overlapped_result(_, NotNull(), NotNull(), _))
        .WillOnce(Invoke([row, collected](HANDLE, OVERLAPPED*, DWORD* transferred, BOOL wait) {
          // After a signalled wait the result is ready and must be fetched without waiting. After
          // a cancel it must be fetched with waiting, because Windows may still write to the
          // buffer and the OVERLAPPED until the operation has really ended, and both belong to the
          // call that is about to return.
          EXPECT_EQ(wait != FALSE, row.collects);
          return play(row.result, transferred);
        }));
    // Exactly one cancel after a time-out or a failed wait, and none after a signalled one. The
    // test checks the same through collected.
    EXPECT_CALL(io_, cancel(_, NotNull()))
        .Times(row.collects ? 1 : 0)
        .WillRepeatedly(Invoke([collected](HANDLE, OVERLAPPED*) {
          ++*collected;
          return TRUE;
        }));
  }

  // Must stay declared before pipe_. Members are destroyed in reverse order, and the destructor of
  // WinPipe still makes calls through this object.
  MockPipeIo io_;
  std::optional<WinPipe> pipe_;
};

// ---- receive ----

struct ReceiveCase {
  Script script;
  PipeResult expected;
  std::size_t bytes;
  // False just in the two rows that end in BrokenPipe. Other errors, an abort and a time-out leave
  // the pipe connected.
  bool stays_connected;
  const char* line;  // the one line logged, or none
};

class WinPipeReceiveScript : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(WinPipeReceiveScript, ReportsTheOutcome) {
  const ReceiveCase& row = GetParam();
  testing::LogCapture log;
  ScriptedPipe scripted(false);
  int collected = 0;
  // 16 is the size of the buffer below: the read must offer all of it, and the mocked call leaves
  // its contents alone, as only the count is checked here.
  EXPECT_CALL(scripted.io_, read_file(_, NotNull(), 16, NotNull(), NotNull()))
      .WillOnce(Invoke(
          [&](HANDLE, void*, DWORD, DWORD* transferred, OVERLAPPED*) { return play(row.script.first, transferred); }));
  scripted.expect_completion(row.script, &collected, 300);

  std::uint8_t buffer[16];
  // Starts at 99 so that the rows with 0 bytes prove that receive resets the count when it fails
  // or times out.
  std::size_t got = 99;
  EXPECT_EQ(scripted.pipe_->receive(buffer, got, 300), row.expected);
  EXPECT_EQ(got, row.bytes);
  EXPECT_EQ(scripted.pipe_->is_connected(), row.stays_connected);
  EXPECT_EQ(collected, row.script.collects ? 1 : 0);
  const auto lines = log.lines();
  if (row.line == nullptr) {
    // Silence is part of the contract: a time-out or an abort in receive must not fill the log.
    EXPECT_TRUE(lines.empty()) << log.text();
  } else {
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0], row.line);
  }
}

constexpr Outcome kPending = failed(ERROR_IO_PENDING);

// A broken pipe can show up in ReadFile itself or in the overlapped result, and each place has its
// own log line. ERROR_OPERATION_ABORTED after a signalled wait means that something else cancelled
// the read, so it gives Disconnected; after WAIT_TIMEOUT the same error comes from the read's own
// cancel and gives Timeout. In completes_during_cancel the wait ends with WAIT_TIMEOUT, the cancel
// comes too late and the result is 9 bytes, so receive returns Success with 9.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WinPipeReceiveScript,
    ::testing::Values(
        ReceiveCase{{"at_once", done(5), 0, {}, false}, PipeResult::Success, 5, true, nullptr},
        ReceiveCase{{"broken_at_once", failed(ERROR_BROKEN_PIPE), 0, {}, false},
                    PipeResult::BrokenPipe,
                    0,
                    false,
                    "3|Pipe broken during ReadFile (ERROR_BROKEN_PIPE)"},
        ReceiveCase{{"fails_at_once", failed(ERROR_INVALID_HANDLE), 0, {}, false},
                    PipeResult::Error,
                    0,
                    true,
                    "4|ReadFile failed in receive, error=6"},
        ReceiveCase{
            {"pending_completes", kPending, WAIT_OBJECT_0, done(7), false}, PipeResult::Success, 7, true, nullptr},
        ReceiveCase{{"pending_completes_empty", kPending, WAIT_OBJECT_0, done(0), false},
                    PipeResult::Success,
                    0,
                    true,
                    nullptr},
        ReceiveCase{{"pending_breaks", kPending, WAIT_OBJECT_0, failed(ERROR_BROKEN_PIPE), false},
                    PipeResult::BrokenPipe,
                    0,
                    false,
                    "3|IPC pipe connection to helper process was lost."},
        ReceiveCase{{"pending_aborted", kPending, WAIT_OBJECT_0, failed(ERROR_OPERATION_ABORTED), false},
                    PipeResult::Disconnected,
                    0,
                    true,
                    nullptr},
        ReceiveCase{{"pending_fails", kPending, WAIT_OBJECT_0, failed(ERROR_INVALID_PARAMETER), false},
                    PipeResult::Error,
                    0,
                    true,
                    "4|GetOverlappedResult failed in receive, error=87"},
        ReceiveCase{{"times_out", kPending, WAIT_TIMEOUT, failed(ERROR_OPERATION_ABORTED), true},
                    PipeResult::Timeout,
                    0,
                    true,
                    nullptr},
        // The read finished between the wait's end and the cancel: its bytes are delivered.
        ReceiveCase{
            {"completes_during_cancel", kPending, WAIT_TIMEOUT, done(9), true}, PipeResult::Success, 9, true, nullptr},
        ReceiveCase{{"wait_fails", kPending, kWaitFailed, failed(ERROR_OPERATION_ABORTED), true},
                    PipeResult::Error,
                    0,
                    true,
                    "4|WinPipe::receive() wait failed, result=4294967295, error=6"},
        // The bytes are off the pipe: an error here would lose them.
        ReceiveCase{{"wait_fails_after_the_read_completed", kPending, kWaitFailed, done(9), true},
                    PipeResult::Success,
                    9,
                    true,
                    "4|WinPipe::receive() wait failed, result=4294967295, error=6"}),
    [](const auto& info) { return std::string(info.param.script.label); });

// ---- send ----

struct SendCase {
  Script script;
  // True just in the rows where all 4 bytes went out, whatever the wait reported.
  bool sent;
  const char* line;
};

class WinPipeSendScript : public ::testing::TestWithParam<SendCase> {};

TEST_P(WinPipeSendScript, ReportsTheOutcome) {
  const SendCase& row = GetParam();
  testing::LogCapture log;
  ScriptedPipe scripted(false);
  int collected = 0;
  // The write must ask for exactly the 4 bytes of the caller's array, in one call.
  EXPECT_CALL(scripted.io_, write_file(_, NotNull(), 4, NotNull(), NotNull()))
      .WillOnce(Invoke([&](HANDLE, const void*, DWORD, DWORD* transferred, OVERLAPPED*) {
        return play(row.script.first, transferred);
      }));
  scripted.expect_completion(row.script, &collected, 100);

  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(scripted.pipe_->send(bytes, 100), row.sent);
  // Only a receive notices a broken pipe.
  EXPECT_TRUE(scripted.pipe_->is_connected());
  EXPECT_EQ(collected, row.script.collects ? 1 : 0);
  const auto lines = log.lines();
  if (row.line == nullptr) {
    EXPECT_TRUE(lines.empty()) << log.text();
  } else {
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0], row.line);
  }
}

// A short write is a failure on each path: 3 of 4 at once, 2 of 4 after a wait, 3 of 4 after a
// failed wait. Only the first of these logs the two counts. ERROR_NO_DATA, 232, is not taken for a
// broken pipe and gets the general line with its number. A logged error does not mean a failed
// send: when the wait fails but the result shows 4 bytes, the line is written and send still
// returns true.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WinPipeSendScript,
    ::testing::Values(
        SendCase{{"at_once", done(4), 0, {}, false}, true, nullptr},
        SendCase{{"short_at_once", done(3), 0, {}, false}, false, "4|WriteFile wrote 3 bytes, expected 4"},
        SendCase{{"broken_at_once", failed(ERROR_BROKEN_PIPE), 0, {}, false},
                 false,
                 "3|Pipe broken during WriteFile (ERROR_BROKEN_PIPE)"},
        SendCase{{"closing_at_once", failed(ERROR_NO_DATA), 0, {}, false},
                 false,
                 "4|WriteFile failed (232) in WinPipe::send"},
        SendCase{{"pending_completes", kPending, WAIT_OBJECT_0, done(4), false}, true, nullptr},
        SendCase{{"pending_short", kPending, WAIT_OBJECT_0, done(2), false}, false, nullptr},
        SendCase{{"pending_aborted", kPending, WAIT_OBJECT_0, failed(ERROR_OPERATION_ABORTED), false}, false, nullptr},
        SendCase{{"pending_fails", kPending, WAIT_OBJECT_0, failed(ERROR_INVALID_PARAMETER), false},
                 false,
                 "4|GetOverlappedResult failed in send, error=87"},
        SendCase{{"times_out", kPending, WAIT_TIMEOUT, failed(ERROR_OPERATION_ABORTED), true},
                 false,
                 "3|Send operation timed out after 100ms"},
        // Finished just before the cancel: a false here would make the caller send it twice.
        SendCase{{"completes_during_cancel", kPending, WAIT_TIMEOUT, done(4), true}, true, nullptr},
        SendCase{{"wait_fails", kPending, kWaitFailed, failed(ERROR_OPERATION_ABORTED), true},
                 false,
                 "4|WaitForSingleObject failed in send, result=4294967295, error=6"},
        // The bytes went out: a false here would make the caller send them twice.
        SendCase{{"wait_fails_after_the_write_completed", kPending, kWaitFailed, done(4), true},
                 true,
                 "4|WaitForSingleObject failed in send, result=4294967295, error=6"},
        SendCase{{"wait_fails_after_a_short_write", kPending, kWaitFailed, done(3), true},
                 false,
                 "4|WaitForSingleObject failed in send, result=4294967295, error=6"}),
    [](const auto& info) { return std::string(info.param.script.label); });

// ---- connect ----

struct ConnectCase {
  Script script;
  int timeout_ms;
  // The time expected at the wait itself: timeout_ms when that is positive, 5000 when it is 0 or
  // negative. It is not looked at in the rows that end in the first call.
  DWORD waits_ms;
  bool connected;
  const char* line;
};

class WinPipeConnectScript : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(WinPipeConnectScript, ReportsTheOutcome) {
  const ConnectCase& row = GetParam();
  testing::LogCapture log;
  ScriptedPipe scripted(true);
  int collected = 0;
  EXPECT_CALL(scripted.io_, connect(_, NotNull())).WillOnce(Invoke([&](HANDLE, OVERLAPPED*) {
    // A connection transfers no bytes, so the count that play writes on success is thrown away.
    DWORD unused = 0;
    return play(row.script.first, &unused);
  }));
  scripted.expect_completion(row.script, &collected, row.waits_ms);

  // A server pipe starts out unconnected although it already holds a handle; only a client's
  // arrival changes that.
  EXPECT_FALSE(scripted.pipe_->is_connected());
  scripted.pipe_->wait_for_client_connection(row.timeout_ms);
  EXPECT_EQ(scripted.pipe_->is_connected(), row.connected);
  EXPECT_EQ(collected, row.script.collects ? 1 : 0);
  const auto lines = log.lines();
  if (row.line == nullptr) {
    EXPECT_TRUE(lines.empty()) << log.text();
  } else {
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0], row.line);
  }
}

// ERROR_PIPE_CONNECTED is an error code that means success: the client opened the pipe before
// ConnectNamedPipe was called, so there is nothing left to wait for. In client_came_during_cancel
// the 250 ms run out, but the result after the cancel is a success, so the pipe counts as
// connected and no time-out is logged. When the wait itself fails, its line is logged whether or
// not the client turns out to have come.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WinPipeConnectScript,
    ::testing::Values(
        ConnectCase{{"at_once", done(0), 0, {}, false},
                    1000,
                    0,
                    true,
                    "1|NamedPipe server: ConnectNamedPipe completed synchronously"},
        ConnectCase{{"client_came_first", failed(ERROR_PIPE_CONNECTED), 0, {}, false},
                    1000,
                    0,
                    true,
                    "1|NamedPipe server: client already connected (ERROR_PIPE_CONNECTED)"},
        ConnectCase{{"fails_at_once", failed(ERROR_NO_DATA), 0, {}, false},
                    1000,
                    0,
                    false,
                    "4|ConnectNamedPipe failed, error=232"},
        ConnectCase{{"pending_completes", kPending, WAIT_OBJECT_0, done(0), false},
                    1000,
                    1000,
                    true,
                    "1|NamedPipe server: overlapped ConnectNamedPipe completed"},
        ConnectCase{{"pending_aborted", kPending, WAIT_OBJECT_0, failed(ERROR_OPERATION_ABORTED), false},
                    1000,
                    1000,
                    false,
                    nullptr},
        ConnectCase{{"pending_fails", kPending, WAIT_OBJECT_0, failed(ERROR_INVALID_PARAMETER), false},
                    1000,
                    1000,
                    false,
                    "4|GetOverlappedResult failed in connect, error=87"},
        ConnectCase{{"times_out", kPending, WAIT_TIMEOUT, failed(ERROR_OPERATION_ABORTED), true},
                    250,
                    250,
                    false,
                    "4|ConnectNamedPipe timeout after 250ms"},
        ConnectCase{{"zero_waits_five_seconds", kPending, WAIT_TIMEOUT, failed(ERROR_OPERATION_ABORTED), true},
                    0,
                    5000,
                    false,
                    "4|ConnectNamedPipe timeout after 5000ms"},
        ConnectCase{{"negative_waits_five_seconds", kPending, WAIT_TIMEOUT, failed(ERROR_OPERATION_ABORTED), true},
                    -3,
                    5000,
                    false,
                    "4|ConnectNamedPipe timeout after 5000ms"},
        ConnectCase{{"client_came_during_cancel", kPending, WAIT_TIMEOUT, done(0), true}, 250, 250, true, nullptr},
        ConnectCase{{"wait_fails", kPending, kWaitFailed, failed(ERROR_OPERATION_ABORTED), true},
                    1000,
                    1000,
                    false,
                    "4|ConnectNamedPipe wait failed, waitResult=4294967295, error=6"},
        ConnectCase{{"wait_fails_after_the_client_came", kPending, kWaitFailed, done(0), true},
                    1000,
                    1000,
                    true,
                    "4|ConnectNamedPipe wait failed, waitResult=4294967295, error=6"}),
    [](const auto& info) { return std::string(info.param.script.label); });

// ---- a disconnect racing an operation as it is issued ----

// The disconnect's cancel of every operation runs after the operation's call but before Windows
// has it pending, so that cancel misses it. Windows would then let the operation wait out its whole
// time-out (write_blocking: for ever); only the operation's own cancel, once it sees the closing
// flag, ends it at once.
enum class RacedCall { Receive, Send, Connect, WriteBlocking };

struct RaceCase {
  const char* label;
  RacedCall call;
  const char* line;  // the one line logged, or none
};

class WinPipeDisconnectRace : public ::testing::TestWithParam<RaceCase> {};

// Forces one order of events. The operation gets as far as its I/O call, that call starts the
// disconnect and holds until its cancel has run, and only then reports the operation as pending.
// From there the operation must cancel itself before it waits, which the mocked wait and result
// calls record.
TEST_P(WinPipeDisconnectRace, OperationIssuedAsTheDisconnectCancelsEndsItself) {
  const RacedCall call = GetParam().call;
  testing::LogCapture log;
  MockPipeIo io;
  WinPipe pipe(stand_in_handle(), call == RacedCall::Connect, io);
  // Ties the two threads together: set by the disconnect's cancel, awaited inside the operation's
  // I/O call.
  std::promise<void> cancelled_all;
  std::thread disconnecting;
  bool cancelled_itself = false;
  // Stays false if the operation reaches its wait without having cancelled itself.
  bool ended_before_its_wait = false;

  // Runs inside the mocked read, write or connect, so WinPipe is in the middle of the operation on
  // the test's thread. The disconnect has its own thread and is joined after the operation has
  // returned.
  auto issue = [&] {
    disconnecting = std::thread([&] { pipe.disconnect(); });
    cancelled_all.get_future().wait();
    // Comes after the thread start and the wait, since calls in between may change the last-error
    // value that WinPipe reads next.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  };
  // The null OVERLAPPED marks the cancel of the whole pipe. WillOnce also demands that the
  // destructor, which runs after this disconnect, does not cancel a second time.
  EXPECT_CALL(io, cancel(_, IsNull())).WillOnce(Invoke([&](HANDLE, OVERLAPPED*) {
    cancelled_all.set_value();
    return TRUE;
  }));
  EXPECT_CALL(io, disconnect(_)).Times(::testing::AnyNumber()).WillRepeatedly(Return(TRUE));
  // Each row uses one of these three calls. AtMost(1) lets the other two go unused and still fails
  // the test if an operation is issued twice.
  EXPECT_CALL(io, read_file).Times(::testing::AtMost(1)).WillRepeatedly(Invoke([&](auto...) { return issue(); }));
  EXPECT_CALL(io, write_file).Times(::testing::AtMost(1)).WillRepeatedly(Invoke([&](auto...) { return issue(); }));
  EXPECT_CALL(io, connect).Times(::testing::AtMost(1)).WillRepeatedly(Invoke([&](auto...) { return issue(); }));
  EXPECT_CALL(io, cancel(_, NotNull())).WillRepeatedly(Invoke([&](HANDLE, OVERLAPPED*) {
    cancelled_itself = true;
    return TRUE;
  }));
  // Signalled only by a cancel: without one the wait runs out.
  EXPECT_CALL(io, wait(_, _)).Times(::testing::AtMost(1)).WillRepeatedly(Invoke([&](HANDLE, DWORD) -> DWORD {
    // Has to be noted at this moment, because a cancel made after the wait would set the same
    // flag.
    ended_before_its_wait = cancelled_itself;
    return cancelled_itself ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }));
  EXPECT_CALL(io, overlapped_result(_, _, _, _))
      .WillRepeatedly(Invoke([&](HANDLE, OVERLAPPED*, DWORD* transferred, BOOL wait) {
        // write_blocking takes no time-out and waits inside the result call, so the order is noted
        // here for that row.
        if (wait && call == RacedCall::WriteBlocking) {
          // Without a cancel this wait ends only when the peer reads, which may be never.
          ended_before_its_wait = cancelled_itself;
          // Lets the write succeed with all 4 bytes where the real call could hang, so the test
          // fails on its checks instead of blocking.
          if (!cancelled_itself) {
            *transferred = 4;
            return TRUE;
          }
        }
        // Windows ends a cancelled operation with this error. It is the 995 in the write_blocking
        // line.
        SetLastError(ERROR_OPERATION_ABORTED);
        return FALSE;
      }));

  std::uint8_t bytes[4] = {1, 2, 3, 4};
  std::size_t got = 7;
  switch (call) {
    case RacedCall::Receive:
      // The wait is mocked, so the 60000 ms don't pass; the time is merely long enough to stand
      // for a wait nobody would sit out.
      EXPECT_EQ(pipe.receive(bytes, got, 60000), PipeResult::Disconnected);
      EXPECT_EQ(got, 0u);
      break;
    case RacedCall::Send:
      EXPECT_FALSE(pipe.send(bytes, 60000));
      break;
    case RacedCall::Connect:
      pipe.wait_for_client_connection(60000);
      break;
    case RacedCall::WriteBlocking:
      EXPECT_FALSE(pipe.write_blocking(bytes));
      break;
  }
  // Only after the join has disconnect() finished, so the connection state and the log are settled
  // for the checks below. A std::thread that is still joinable when destroyed would also end the
  // program.
  disconnecting.join();
  EXPECT_TRUE(ended_before_its_wait);
  EXPECT_FALSE(pipe.is_connected());
  const auto lines = log.lines();
  if (GetParam().line == nullptr) {
    EXPECT_TRUE(lines.empty()) << log.text();
  } else {
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0], GetParam().line);
  }
}

// Receive, send and connect treat the abort that follows a disconnect as a normal end and log
// nothing.
INSTANTIATE_TEST_SUITE_P(Calls, WinPipeDisconnectRace,
                         ::testing::Values(RaceCase{"receive", RacedCall::Receive, nullptr},
                                           RaceCase{"send", RacedCall::Send, nullptr},
                                           RaceCase{"connect", RacedCall::Connect, nullptr},
                                           // Unlike send, a blocking write reports every failure.
                                           RaceCase{"write_blocking", RacedCall::WriteBlocking,
                                                    "4|WinPipe::write_blocking failed, error=995"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- lifecycle ----

TEST(WinPipeScriptLifecycle, DisconnectCancelsThenDisconnectsThenCloses) {
  MockPipeIo io;
  WinPipe pipe(stand_in_handle(), true, io);
  {
    // The cancel has to come first. NotNull on both calls shows that the handle is still held,
    // which puts the close after them.
    InSequence order;
    EXPECT_CALL(io, cancel(NotNull(), IsNull())).WillOnce(Return(TRUE));
    EXPECT_CALL(io, disconnect(NotNull())).WillOnce(Return(TRUE));
  }
  pipe.disconnect();
  // A second disconnect must find nothing to do: WillOnce allows one cancel and one disconnect in
  // all, and the destructor at the end of the test adds neither.
  pipe.disconnect();
  EXPECT_FALSE(pipe.is_connected());
}

TEST(WinPipeScriptLifecycle, ClientPipeIsNotDisconnectedAsAServer) {
  MockPipeIo io;
  EXPECT_CALL(io, cancel(NotNull(), IsNull())).WillOnce(Return(TRUE));
  // DisconnectNamedPipe belongs to the server end, so a pipe made with is_server false must not
  // reach it.
  EXPECT_CALL(io, disconnect(_)).Times(0);
  {
    // There is no explicit disconnect here. The expected cancel comes from the destructor when
    // this scope ends, before the mock checks its counts.
    WinPipe pipe(stand_in_handle(), false, io);
    EXPECT_TRUE(pipe.is_connected());
  }
}

TEST(WinPipeScriptLifecycle, ClosedPipeMakesNoCall) {
  MockPipeIo io;
  WinPipe pipe(stand_in_handle(), false, io);
  EXPECT_CALL(io, cancel(_, IsNull())).WillOnce(Return(TRUE));
  pipe.disconnect();
  EXPECT_CALL(io, read_file).Times(0);
  EXPECT_CALL(io, write_file).Times(0);
  EXPECT_CALL(io, connect).Times(0);
  std::uint8_t buffer[4];
  // Starts at 3 so that the check for 0 proves that a closed pipe resets the count as well.
  std::size_t got = 3;
  EXPECT_EQ(pipe.receive(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(pipe.send(buffer, 10));
  pipe.wait_for_client_connection(10);
}

TEST(WinPipeScriptLifecycle, ReceiveLatestKeepsTheLastOfTheWaitingReads) {
  MockPipeIo io;
  // One matcher covers both kinds of cancel: that of the last, pending read and that of the whole
  // pipe in the destructor.
  EXPECT_CALL(io, cancel(_, _)).WillRepeatedly(Return(TRUE));
  WinPipe pipe(stand_in_handle(), false, io);
  // 40, 40 and 20 bytes waiting, then nothing: the drain's time-out-0 read goes pending and is cancelled.
  int reads = 0;
  // Each of the four reads must offer the full 40 bytes, which is also the caller's buffer size.
  EXPECT_CALL(io, read_file(_, NotNull(), 40, NotNull(), NotNull()))
      .Times(4)
      .WillRepeatedly(Invoke([&](HANDLE, void* buffer, DWORD, DWORD* transferred, OVERLAPPED*) {
        static constexpr DWORD kSizes[] = {40, 40, 20};
        // The fourth read goes pending, and returns here before kSizes would be read past its
        // three entries.
        if (reads == 3) {
          SetLastError(ERROR_IO_PENDING);
          return FALSE;
        }
        // Fills the reads with 'a', 'b' and 'c' in turn, so the first byte tells which read was
        // kept. The counter goes up on the next line, after both uses of this index.
        std::memset(buffer, 'a' + reads, kSizes[reads]);
        *transferred = kSizes[reads++];
        return TRUE;
      }));
  // Of the two time-outs only the drain's 0 may reach the wait: the first read, which has the
  // caller's 500 ms, completes at once.
  EXPECT_CALL(io, wait(_, 0)).WillOnce(Return(WAIT_TIMEOUT));
  // TRUE is the wait for the cancelled read to end, as after any time-out, and the abort says that
  // it brought no bytes.
  EXPECT_CALL(io, overlapped_result(_, _, _, TRUE)).WillOnce(Invoke([](HANDLE, OVERLAPPED*, DWORD*, BOOL) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }));
  std::uint8_t buffer[40];
  std::size_t got = 0;
  // The time-out that ends the drain is not passed on. The 20 bytes of the third read stand, and
  // the 80 bytes of the first two are dropped.
  ASSERT_EQ(pipe.receive_latest(buffer, got, 500), PipeResult::Success);
  EXPECT_EQ(got, 20u);
  EXPECT_EQ(buffer[0], 'c');
}

}  // namespace
}  // namespace platf::dxgi
