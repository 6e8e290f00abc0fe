#include "ipc/self_healing_pipe.h"

#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/scripted_pipe.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <stop_token>
#include <thread>

namespace platf::dxgi {
namespace {

using testing::FakePipeClock;
using testing::InMemoryPipe;
using testing::ScriptedPipe;
using testing::ScriptedPipeLog;
using Bytes = std::vector<std::uint8_t>;

// Hands out pipes built by a list of recipes, one per call, and counts the calls.
struct PipeMaker {
  FakePipeClock clock;
  std::vector<std::function<std::unique_ptr<INamedPipe>()>> recipes;
  // One log for each then_pipe recipe, in order. then_none and then_throw add none, so a log has
  // the index of its recipe only while no such recipe stands before it.
  std::vector<std::shared_ptr<ScriptedPipeLog>> logs;
  int calls = 0;
  // Like a server pipe of one instance: no new pipe while an earlier one still exists (pipes of
  // then_pipe recipes only).
  bool one_instance = false;
  // Calls turned away because an earlier pipe still existed.
  int refused = 0;

  // A connected pipe whose reads answer `result`, sends answer `send_ok`.
  PipeMaker& then_pipe(PipeResult result, bool send_ok = true, bool connected = true) {
    auto log = std::make_shared<ScriptedPipeLog>();
    logs.push_back(log);
    // The log is held by shared pointer, so it can be read after its pipe is gone. The captured
    // this means that a PipeMaker must not be moved or copied once it has recipes.
    recipes.push_back([this, log, result, send_ok, connected] {
      auto pipe = std::make_unique<ScriptedPipe>(clock, log, connected);
      pipe->then(result, result == PipeResult::Success ? Bytes{0x42} : Bytes{});
      if (!send_ok) {
        pipe->fail_sends();
      }
      return pipe;
    });
    return *this;
  }
  PipeMaker& then_none() {
    recipes.push_back([] { return nullptr; });
    return *this;
  }
  PipeMaker& then_throw() {
    recipes.push_back([]() -> std::unique_ptr<INamedPipe> { throw std::runtime_error("no pipe today"); });
    return *this;
  }

  SelfHealingPipe::PipeSource source() {
    return [this]() -> std::unique_ptr<INamedPipe> {
      // The count goes up before anything is decided, so refused calls and calls past the last
      // recipe are counted too.
      const auto index = static_cast<std::size_t>(calls++);
      // Looks at the logs of earlier calls only: for index 1 that is logs[0]. The pipe about to be
      // made also has a log that is not marked destroyed, and would otherwise block itself. The
      // min keeps the range inside logs when there are more calls than logs.
      if (one_instance &&
          std::any_of(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(std::min(index, logs.size())),
                      [](const auto& log) { return !log->destroyed; })) {
        ++refused;
        return nullptr;
      }
      return index < recipes.size() ? recipes[index]() : nullptr;
    };
  }
};

struct ReceiveCase {
  const char* name;
  std::function<void(PipeMaker&)> setup;
  PipeResult expected;
  int factory_calls;
};

// GoogleTest finds this by overload and prints the row's name where it would otherwise dump the
// bytes of the struct.
void PrintTo(const ReceiveCase& row, std::ostream* out) { *out << row.name; }

class ipc_messaging_self_healing_receive : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ipc_messaging_self_healing_receive, retries_once_on_a_fresh_pipe) {
  PipeMaker maker;
  GetParam().setup(maker);
  SelfHealingPipe pipe(maker.source());
  Bytes buffer(8);
  std::size_t got = 0;
  EXPECT_EQ(pipe.receive(buffer, got, 10), GetParam().expected);
  EXPECT_EQ(maker.calls, GetParam().factory_calls);
  // A scripted Success delivers the single byte 0x42; the other results must leave the count at 0.
  EXPECT_EQ(got, GetParam().expected == PipeResult::Success ? 1u : 0u);
}

// A time-out is an answer from a working pipe and costs one factory call, while BrokenPipe and
// Error cost a second. If that second call gives no pipe, the first result stands; if it gives a
// pipe that fails too, the second result stands. A new pipe that is not connected yields
// Disconnected after one call, although its script would answer Success.
INSTANTIATE_TEST_SUITE_P(
    pipes, ipc_messaging_self_healing_receive,
    ::testing::Values(
        ReceiveCase{"success_first_time", [](PipeMaker& m) { m.then_pipe(PipeResult::Success); }, PipeResult::Success,
                    1},
        ReceiveCase{"timeout_is_returned_without_re_creation", [](PipeMaker& m) { m.then_pipe(PipeResult::Timeout); },
                    PipeResult::Timeout, 1},
        ReceiveCase{"broken_then_fresh_pipe_succeeds",
                    [](PipeMaker& m) { m.then_pipe(PipeResult::BrokenPipe).then_pipe(PipeResult::Success); },
                    PipeResult::Success, 2},
        ReceiveCase{"error_then_no_pipe_returns_the_first_result",
                    [](PipeMaker& m) { m.then_pipe(PipeResult::Error).then_none(); }, PipeResult::Error, 2},
        ReceiveCase{"two_failures_return_the_second",
                    [](PipeMaker& m) { m.then_pipe(PipeResult::Error).then_pipe(PipeResult::BrokenPipe); },
                    PipeResult::BrokenPipe, 2},
        ReceiveCase{"unconnected_pipe_is_replaced_before_use",
                    [](PipeMaker& m) { m.then_pipe(PipeResult::Success, true, false); }, PipeResult::Disconnected, 1},
        ReceiveCase{"empty_result", [](PipeMaker& m) { m.then_none(); }, PipeResult::Disconnected, 1},
        ReceiveCase{"factory_throws", [](PipeMaker& m) { m.then_throw(); }, PipeResult::Disconnected, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ipc_messaging_self_healing_pipe, send_retries_once_on_a_fresh_pipe) {
  const Bytes payload{1, 2, 3};
  {
    PipeMaker maker;
    maker.then_pipe(PipeResult::Success, false).then_pipe(PipeResult::Success, true);
    SelfHealingPipe pipe(maker.source());
    EXPECT_TRUE(pipe.send(payload, 10));
    EXPECT_EQ(maker.calls, 2);
    // The fresh pipe gets the whole payload again.
    EXPECT_EQ(maker.logs[1]->sent, (std::vector<Bytes>{payload}));
  }
  {
    PipeMaker maker;
    // The third pipe would accept the send, so a third attempt would show in the result as well as
    // in the count.
    maker.then_pipe(PipeResult::Success, false).then_pipe(PipeResult::Success, false).then_pipe(PipeResult::Success);
    SelfHealingPipe pipe(maker.source());
    EXPECT_FALSE(pipe.send(payload, 10));
    // Two attempts at most per operation.
    EXPECT_EQ(maker.calls, 2);
  }
}

TEST(ipc_messaging_self_healing_pipe, without_a_factory_nothing_works_and_nothing_throws) {
  SelfHealingPipe pipe(nullptr);
  Bytes buffer(4);
  std::size_t got = 0;
  EXPECT_FALSE(pipe.send(buffer, 10));
  EXPECT_EQ(pipe.receive(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_EQ(pipe.receive_latest(buffer, got, 10), PipeResult::Disconnected);
  pipe.wait_for_client_connection(10);
  pipe.disconnect();
  EXPECT_FALSE(pipe.is_connected());
}

TEST(ipc_messaging_self_healing_pipe, unconnected_server_pipes_are_replaced_without_waiting) {
  PipeMaker maker;
  maker.one_instance = true;
  maker.then_pipe(PipeResult::Timeout, true, false).then_pipe(PipeResult::Timeout, true, false);
  SelfHealingPipe pipe(maker.source());
  // The first call makes pipe 0. The second finds it unconnected and puts pipe 1 in its place;
  // neither call passes the wait on to the pipe.
  pipe.wait_for_client_connection(5000);
  pipe.wait_for_client_connection(5000);
  EXPECT_EQ(maker.calls, 2);
  EXPECT_EQ(maker.logs[0]->connection_waits, 0);
  EXPECT_EQ(maker.logs[1]->connection_waits, 0);
  // The old pipe is gone before the next is made: a one-instance name is free again.
  EXPECT_EQ(maker.refused, 0);
  EXPECT_TRUE(maker.logs[0]->destroyed);
  EXPECT_FALSE(maker.logs[1]->destroyed);
}

// The owner's disconnect ends the pipe's use for good: what would heal after it would serve a
// connection nobody owns any more.
TEST(ipc_messaging_self_healing_pipe, disconnect_is_final_and_no_pipe_is_made_after_it) {
  PipeMaker maker;
  maker.then_pipe(PipeResult::Success).then_pipe(PipeResult::Success);
  SelfHealingPipe pipe(maker.source());
  Bytes buffer(4);
  std::size_t got = 0;
  ASSERT_EQ(pipe.receive(buffer, got, 10), PipeResult::Success);
  pipe.disconnect();
  EXPECT_EQ(maker.logs[0]->disconnects, 1);
  EXPECT_FALSE(pipe.is_connected());
  EXPECT_EQ(pipe.receive(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_EQ(pipe.receive_latest(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_FALSE(pipe.send(buffer, 10));
  pipe.wait_for_client_connection(10);
  EXPECT_EQ(maker.calls, 1);
  EXPECT_FALSE(pipe.is_connected());
}

// A disconnect that lands while a heal is making the next pipe (the old one already moved out, the
// new one not yet in place) finds no pipe to reach; the heal then drops what it made.
TEST(ipc_messaging_self_healing_pipe, disconnect_during_a_heal_drops_the_pipe_being_made) {
  PipeMaker maker;
  maker.then_pipe(PipeResult::BrokenPipe).then_pipe(PipeResult::Success);
  SelfHealingPipe* healing = nullptr;
  auto make = maker.source();
  SelfHealingPipe pipe([&]() -> std::unique_ptr<INamedPipe> {
    if (maker.calls == 1) {
      healing->disconnect();
    }
    return make();
  });
  healing = &pipe;
  Bytes buffer(4);
  std::size_t got = 0;
  EXPECT_EQ(pipe.receive(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(maker.calls, 2);
  EXPECT_TRUE(maker.logs[1]->destroyed);
  EXPECT_EQ(maker.logs[1]->disconnects, 1);
  EXPECT_FALSE(pipe.is_connected());
  EXPECT_EQ(pipe.receive(buffer, got, 10), PipeResult::Disconnected);
  EXPECT_EQ(maker.calls, 2);
}

// A disconnect from another thread is how an owner wakes a blocked receive; here it comes while
// the receives keep healing (every pipe's peer has already hung up), so it meets the decorator at
// any point of replacing its pipe. It must reach the pipe in place or none, never one being
// destroyed (the sanitizer builds watch that), and no pipe may serve after it.
TEST(ipc_messaging_self_healing_pipe, a_disconnect_from_another_thread_while_receives_heal_ends_the_healing) {
  std::atomic<int> made{0};
  SelfHealingPipe pipe([&made]() -> std::unique_ptr<INamedPipe> {
    auto ends = InMemoryPipe::make_pair();
    ++made;
    return std::move(ends.first);
  });
  std::atomic<int> made_before_disconnect{-1};
  std::jthread other([&] {
    (void)win32::testing::wait_until([&] { return made.load() >= 20; });
    made_before_disconnect = made.load();
    pipe.disconnect();
    (void)pipe.is_connected();
  });

  Bytes buffer(8);
  PipeResult last = PipeResult::BrokenPipe;
  const bool ended = win32::testing::wait_until([&] {
    std::size_t got = 0;
    last = pipe.receive(buffer, got, 20);
    return last == PipeResult::Disconnected && made_before_disconnect.load() >= 0;
  });
  other.join();
  ASSERT_TRUE(ended);
  for (int i = 0; i < 5; ++i) {
    std::size_t got = 0;
    EXPECT_EQ(pipe.receive(buffer, got, 20), PipeResult::Disconnected);
  }
  // At most the pipe a heal was making as the disconnect came; none after.
  EXPECT_LE(made.load(), made_before_disconnect.load() + 2);
  EXPECT_FALSE(pipe.is_connected());
}

}  // namespace
}  // namespace platf::dxgi
