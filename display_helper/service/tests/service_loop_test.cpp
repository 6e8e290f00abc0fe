#include "display_helper/service/service_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "display_helper/service/tests/command_worker_test_support.h"
#include "display_helper/state/control_protocol.h"
#include "ipc/framed_pipe.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platf::dxgi::FramedPipeFactory;
using platf::dxgi::testing::InMemoryPipeFactory;
using testing::ManualClock;
using testing::RecordingOperations;
using win32::testing::wait_until;

// The host's end of the control pipe, framed like the helper's.
class FakeHost {
 public:
  explicit FakeHost(std::shared_ptr<InMemoryPipeFactory::Registry> registry)
      : factory_(std::make_unique<InMemoryPipeFactory>(std::move(registry))) {}

  // Bounded: a helper that never offers its pipe fails the test instead of hanging it.
  bool connect() {
    return wait_until([this] { return try_connect(); });
  }
  bool try_connect() { return (pipe_ = factory_.create_client(kControlPipeName)) != nullptr; }
  bool send(const Bytes& bytes) { return pipe_->send(bytes, 1000); }
  std::optional<Bytes> receive(int timeout_ms = 2000) {
    std::array<std::uint8_t, 256> buffer{};
    std::size_t read = 0;
    if (pipe_->receive(buffer, read, timeout_ms) != platf::dxgi::PipeResult::Success) {
      return std::nullopt;
    }
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
  }
  void hang_up() { pipe_.reset(); }

 private:
  FramedPipeFactory factory_;
  std::unique_ptr<platf::dxgi::INamedPipe> pipe_;
};

class ServiceLoopTest : public ::testing::Test {
 protected:
  ServiceLoopTest()
      : clock(std::make_shared<ManualClock>()),
        state({}, clock),
        registry(std::make_shared<InMemoryPipeFactory::Registry>()),
        server_factory(std::make_unique<InMemoryPipeFactory>(registry)) {
    running = true;
    state.running_flag = &running;
  }

  void start_loop(ControlPipeSource pipes, ServiceLoopTimings timings = fast_timings()) {
    loop_thread = std::jthread([this, pipes = std::move(pipes), timings] {
      ServiceLoop loop(state, ops, running, pipes, timings);
      loop.run();
      // Set only after run() has returned, so a test can see the end without joining the thread.
      loop_ended = true;
    });
  }
  void start_loop() { start_loop(make_control_pipe_source(server_factory, {})); }

  static ServiceLoopTimings fast_timings() {
    // When a wait for a client runs out, the loop makes a new server pipe; 2000 ms gives a host
    // time to reach the first one.
    ServiceLoopTimings timings;
    timings.client_wait_ms = 2000;
    return timings;
  }

  std::size_t servers_created() {
    std::lock_guard lock(registry->mutex);
    return registry->servers_created.size();
  }

  void finish() {
    // The flag must fall before the join: the loop is given running, not the jthread's stop token,
    // and would otherwise keep the join waiting. A second call is harmless, as the thread is no
    // longer joinable.
    running = false;
    if (loop_thread.joinable()) {
      loop_thread.join();
    }
  }

  ~ServiceLoopTest() override { finish(); }

  std::shared_ptr<ManualClock> clock;
  ServiceState state;
  RecordingOperations ops;
  std::atomic<bool> running{false};
  std::atomic<bool> loop_ended{false};
  std::shared_ptr<InMemoryPipeFactory::Registry> registry;
  FramedPipeFactory server_factory;
  std::jthread loop_thread;
};

TEST_F(ServiceLoopTest, HeartbeatIsAnsweredAndStopEndsTheLoop) {
  start_loop();
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(host.send({254}));
  EXPECT_EQ(host.receive(), Bytes{254});
  EXPECT_EQ(state.connection_epoch.load(), 1u);
  EXPECT_TRUE(state.heartbeat_armed.load());
  ASSERT_TRUE(host.send({255}));
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_FALSE(running.load());
  EXPECT_FALSE(state.heartbeat_armed.load());
  EXPECT_EQ(ops.count("join_restore_poll:a host connected"), 1u);
  // Ended long before the heartbeat grace could pass (150 ticks): the loop never waited for a
  // heartbeat. The bound leaves room for a worker the machine delays.
  EXPECT_LT(clock->sleeps(), 150);
}

TEST_F(ServiceLoopTest, HostWithNothingAppliedHangingUpEndsTheHelper) {
  start_loop();
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(host.send({254}));
  ASSERT_TRUE(host.receive().has_value());
  host.hang_up();
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_FALSE(running.load());
  EXPECT_EQ(ops.count("arm_restore:5000:disconnect"), 0u);
}

TEST_F(ServiceLoopTest, ReconnectAfterALostHostGetsTheNextEpochAndCancelsTheRestore) {
  state.restore.inherit();  // a restore is owed, so a lost host does not end the helper
  start_loop();
  {
    FakeHost first(registry);
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(wait_until([&] { return state.connection_epoch.load() == 1; }));
    first.hang_up();
    ASSERT_TRUE(wait_until([&] { return ops.count("arm_restore:5000:disconnect") == 1; }));
  }
  FakeHost second(registry);
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(second.send({254}));
  ASSERT_TRUE(second.receive().has_value());
  EXPECT_EQ(state.connection_epoch.load(), 2u);
  EXPECT_EQ(state.next_connection_epoch.load(), 3u);
  EXPECT_EQ(ops.count("join_restore_poll:a host connected"), 2u);
  EXPECT_TRUE(running.load());
  ASSERT_TRUE(second.send({255}));
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
}

// A server pipe whose peer's hang-up reads as one of the endings AsyncNamedPipe reports to no
// callback: Disconnected, a read of no bytes, or Error.
class SilentlyEndingPipe final : public platf::dxgi::INamedPipe {
 public:
  enum class Ending { disconnected, zero_bytes, error };
  SilentlyEndingPipe(std::unique_ptr<platf::dxgi::INamedPipe> inner, Ending ending)
      : inner_(std::move(inner)), ending_(ending) {}
  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override { return inner_->send(bytes, timeout_ms); }
  platf::dxgi::PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    const auto result = inner_->receive(buffer, read, timeout_ms);
    // Results other than BrokenPipe pass unchanged, so the connection works as usual until the
    // host hangs up.
    if (result != platf::dxgi::PipeResult::BrokenPipe) {
      return result;
    }
    // Success with a count of 0 is the zero_bytes ending; a leftover count would look like a
    // message.
    read = 0;
    switch (ending_) {
      case Ending::disconnected:
        return platf::dxgi::PipeResult::Disconnected;
      case Ending::zero_bytes:
        return platf::dxgi::PipeResult::Success;
      case Ending::error:
        return platf::dxgi::PipeResult::Error;
    }
    return result;
  }
  platf::dxgi::PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    // Goes through receive so that the ending is replaced here as well.
    return receive(buffer, read, timeout_ms);
  }
  void wait_for_client_connection(int timeout_ms) override { inner_->wait_for_client_connection(timeout_ms); }
  void disconnect() override { inner_->disconnect(); }
  [[nodiscard]] bool is_connected() const override { return inner_->is_connected(); }

 private:
  std::unique_ptr<platf::dxgi::INamedPipe> inner_;
  Ending ending_;
};

class SilentEnding : public ServiceLoopTest, public ::testing::WithParamInterface<SilentlyEndingPipe::Ending> {};

// However the connection ends, a restore that is owed is armed, as for a broken pipe.
TEST_P(SilentEnding, GetsTheRevertPolicyOfABrokenPipe) {
  platf::dxgi::testing::LogCapture log;
  state.restore.inherit();
  start_loop([this]() -> std::unique_ptr<platf::dxgi::INamedPipe> {
    return std::make_unique<SilentlyEndingPipe>(server_factory.create_server(kControlPipeName), GetParam());
  });
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(host.send({254}));
  ASSERT_TRUE(host.receive().has_value());
  host.hang_up();
  ASSERT_TRUE(wait_until([&] { return ops.count("arm_restore:5000:disconnect") == 1; }));
  EXPECT_TRUE(running.load());
  EXPECT_EQ(log.count("3|Client disconnected (the pipe closed)."), 1u);
  EXPECT_EQ(log.count("2|Client disconnected; restoring the user's layout"), 1u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Endings, SilentEnding,
                         ::testing::Values(SilentlyEndingPipe::Ending::disconnected,
                                           SilentlyEndingPipe::Ending::zero_bytes, SilentlyEndingPipe::Ending::error),
                         [](const auto& info) {
                           switch (info.param) {
                             case SilentlyEndingPipe::Ending::disconnected:
                               return std::string("Disconnected");
                             case SilentlyEndingPipe::Ending::zero_bytes:
                               return std::string("ZeroBytes");
                             default:
                               return std::string("Error");
                           }
                         });

// The host goes while its first Apply still changes the displays: the policy waits for the Apply
// and then sees it, instead of ending the helper under a layout it has just changed.
TEST_F(ServiceLoopTest, HostLostDuringTheFirstApplyIsDecidedAfterTheApply) {
  std::atomic<bool> host_gone{false};
  ops.on_handle_apply = [&] {
    host_gone = wait_until([&] { return state.worker_stop.load(); });
    state.last_apply_ms = state.now_ms();
    state.set_last_applied_config(velkor::SingleDisplayConfiguration{});
  };
  start_loop();
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(host.send(Bytes{1, '{', '}'}));
  ASSERT_TRUE(wait_until([&] { return ops.count("handle_apply:{}") == 1; }));
  host.hang_up();
  ASSERT_TRUE(wait_until([&] { return ops.count("start_delayed_reapply:250:750") == 1; }));
  EXPECT_TRUE(host_gone.load());
  EXPECT_TRUE(running.load());
  EXPECT_FALSE(loop_ended.load());
}

// The first host goes right after its Apply: its re-checks (and the restore they arm) run on the
// delayed re-apply thread. The next host connecting stops them; had they gone on, the first host's
// configuration would be re-applied and a restore armed under the new host.
TEST_F(ServiceLoopTest, NewHostStopsThePreviousHostsDelayedReapply) {
  ops.on_handle_apply = [&] {
    state.last_apply_ms = state.now_ms();
    state.set_last_applied_config(velkor::SingleDisplayConfiguration{});
  };
  std::atomic<bool> stopped{false};
  std::atomic<bool> ran_to_the_end{false};
  ops.on_start_delayed_reapply = [&](ServiceState& s, const std::function<void()>& after_last) {
    s.replace_delayed_reapply(std::jthread([&, after_last](std::stop_token stop) {
      stopped = wait_until([&] { return stop.stop_requested(); }, std::chrono::seconds(30));
      if (!stopped) {
        ran_to_the_end = true;
        after_last();
      }
    }));
  };
  start_loop();
  {
    FakeHost first(registry);
    ASSERT_TRUE(first.connect());
    ASSERT_TRUE(first.send(Bytes{1, '{', '}'}));
    ASSERT_TRUE(first.receive().has_value());
    first.hang_up();
    ASSERT_TRUE(wait_until([&] { return ops.count("start_delayed_reapply:250:750") == 1; }));
  }
  FakeHost second(registry);
  ASSERT_TRUE(second.connect());
  ASSERT_TRUE(second.send({254}));
  ASSERT_TRUE(second.receive().has_value());
  EXPECT_EQ(state.connection_epoch.load(), 2u);
  EXPECT_TRUE(wait_until([&] { return stopped.load(); }));
  EXPECT_FALSE(ran_to_the_end.load());
  ASSERT_TRUE(second.send({255}));
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_EQ(ops.count("arm_restore:5000:disconnect"), 0u);
}

TEST_F(ServiceLoopTest, RestoreConfirmedAfterARevertEndsTheConnectionAndTheHelper) {
  std::jthread poller;
  ops.on_arm_restore = [&] {
    // What restore polling does once the display is back: clear main's running flag.
    poller = std::jthread([&] { *state.running_flag = false; });
  };
  start_loop();
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(host.send({2}));
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_TRUE(state.restore.revert_requested_on(1));
  EXPECT_EQ(ops.count("arm_restore:5000:revert:host"), 1u);
  // The host is still connected: only the cleared flag ended the connection, long before the
  // heartbeat grace (150 ticks) could have ended it.
  EXPECT_LT(clock->sleeps(), 150);
}

// A restore confirmed while the helper waits for a host (no host connected since it was armed)
// clears running from the polling thread: the helper ends at once, not at the end of the wait.
TEST_F(ServiceLoopTest, HelperEndingWhileWaitingForAHostEndsWithinASecond) {
  ServiceLoopTimings timings;
  ASSERT_EQ(timings.client_wait_ms, 15000);
  start_loop(make_control_pipe_source(server_factory, {}), timings);
  ASSERT_TRUE(wait_until([&] { return servers_created() == 1; }));
  const auto cleared = std::chrono::steady_clock::now();
  std::jthread polling([&] { *state.running_flag = false; });
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - cleared, std::chrono::seconds(1));
  EXPECT_EQ(servers_created(), 1u);
}

// A host that gets in while the helper is ending is not served and then dropped: no connection
// starts, and its pipe closes without an answer.
TEST_F(ServiceLoopTest, HostConnectingAsTheHelperEndsIsNotServed) {
  ServiceLoopTimings timings;
  start_loop(make_control_pipe_source(server_factory, {}), timings);
  ASSERT_TRUE(wait_until([&] { return servers_created() == 1; }));
  running = false;
  FakeHost host(registry);
  const bool got_in = host.try_connect();
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_EQ(state.connection_epoch.load(), 0u);
  EXPECT_EQ(ops.count("join_restore_poll:a host connected"), 0u);
  if (got_in) {
    EXPECT_FALSE(host.send({254}) && host.receive(200).has_value());
  }
}

TEST_F(ServiceLoopTest, SilentHostIsWarnedAfterThirtySecondsAndRevertedTwoMinutesLater) {
  platf::dxgi::testing::LogCapture log;
  const auto start = clock->steady_ms();
  start_loop();
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  // Nothing applied: the revert policy ends the helper at the timeout.
  EXPECT_FALSE(running.load());
  EXPECT_EQ(log.count("3|Heartbeat missing for 30s; allowing up to 120s for Tolvane to reconnect before restoring "
                      "display configuration."),
            1u)
      << log.text();
  EXPECT_EQ(log.count("3|Heartbeat timeout exceeded; applying revert policy."), 1u);
  // 30 s of silence plus 120 s of countdown make 150000 ms. The match can be exact because the
  // test never advances the clock itself; it moves through the sleeps made on it.
  EXPECT_EQ(clock->steady_ms() - start, 150000);
}

TEST_F(ServiceLoopTest, HeartbeatDuringTheCountdownCancelsItAndSilenceStartsAgain) {
  platf::dxgi::testing::LogCapture log;
  start_loop();
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(wait_until([&] { return state.heartbeat_warned.load(); }));
  ASSERT_TRUE(host.send({254}));
  ASSERT_TRUE(host.receive().has_value());
  EXPECT_FALSE(state.heartbeat_warned.load());
  const auto heartbeat_at = state.last_heartbeat_ms.load();
  ASSERT_TRUE(wait_until([&] { return state.heartbeat_warned.load(); }));
  // At least 30000, not exactly: the loop's clock can run on while this thread polls for the flag.
  EXPECT_GE(clock->steady_ms() - heartbeat_at, 30000);
  EXPECT_EQ(log.count("2|Heartbeat restored; cancelling pending revert countdown."), 1u);
  EXPECT_EQ(log.count("3|Heartbeat timeout exceeded; applying revert policy."), 0u);
  ASSERT_TRUE(host.send({255}));
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
}

TEST_F(ServiceLoopTest, FailedPipeCreationIsRetriedEvery500Ms) {
  platf::dxgi::testing::LogCapture log;
  std::atomic<int> attempts{0};
  start_loop([&]() -> std::unique_ptr<platf::dxgi::INamedPipe> {
    // Two failures, then a pipe: attempts ends at 3, with one log line per failure. The counter is
    // atomic because the loop thread raises it while the test thread reads it.
    if (++attempts <= 2) {
      return nullptr;
    }
    return server_factory.create_server(kControlPipeName);
  });
  FakeHost host(registry);
  ASSERT_TRUE(host.connect());
  ASSERT_TRUE(host.send({255}));
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_EQ(attempts.load(), 3);
  EXPECT_EQ(log.count("4|Failed to create control pipe; retrying in 500ms"), 2u);
}

// A name another process serves would take every host there: the helper ends at once with its own
// code, where a creation that failed for another reason is retried.
TEST_F(ServiceLoopTest, ControlPipeNameServedElsewhereEndsTheHelperWithItsOwnCode) {
  platf::dxgi::testing::LogCapture log;
  std::atomic<int> attempts{0};
  std::atomic<int> exit_code{-1};
  loop_thread = std::jthread([&] {
    ServiceLoop loop(
        state, ops, running,
        [&]() -> std::unique_ptr<platf::dxgi::INamedPipe> {
          ++attempts;
          return nullptr;
        },
        fast_timings(), [&] { return attempts.load() >= 2; });
    exit_code = loop.run();
    loop_ended = true;
  });
  ASSERT_TRUE(wait_until([&] { return loop_ended.load(); }));
  EXPECT_EQ(exit_code.load(), 4);
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_EQ(log.count(std::string("4|") + kPipeNameTakenLine), 1u) << log.text();
  EXPECT_EQ(log.count("4|Failed to create control pipe; retrying in 500ms"), 1u);
  EXPECT_EQ(state.connection_epoch.load(), 0u);
}

TEST_F(ServiceLoopTest, WaitingLineIsLoggedOnceAnHour) {
  platf::dxgi::testing::LogCapture log;
  ServiceLoopTimings timings;
  timings.client_wait_ms = 5;
  start_loop(make_control_pipe_source(server_factory, {}), timings);
  const auto waiting = "2|Waiting for Tolvane to connect to display helper IPC...";
  const auto seen = [&] { return servers_created(); };
  ASSERT_TRUE(wait_until([&] { return seen() >= 4; }));
  EXPECT_EQ(log.count(waiting), 1u);
  clock->advance(3600 * 1000 + 1);
  const auto before = seen();
  ASSERT_TRUE(wait_until([&] { return seen() >= before + 3; }));
  EXPECT_EQ(log.count(waiting), 2u);
  finish();
}

// A factory that makes nothing, or counts what it makes over an in-memory factory.
class ScriptedFactory final : public platf::dxgi::IAsyncPipeFactory {
 public:
  explicit ScriptedFactory(bool works) : works_(works) {}
  std::unique_ptr<platf::dxgi::INamedPipe> create_client(const std::string&) override { return nullptr; }
  std::unique_ptr<platf::dxgi::INamedPipe> create_server(const std::string& name) override {
    names.push_back(name);
    return works_ ? inner_.create_server(name) : nullptr;
  }
  std::vector<std::string> names;

 private:
  bool works_;
  InMemoryPipeFactory inner_;
};

TEST(ControlPipeSource, FallsBackToAFreshFactoryOnlyWhenThePrimaryFails) {
  struct Row {
    bool primary_works;
    bool fallback_works;
    bool pipe_expected;
    int fallbacks_made;
  };
  // The fallback factory is built only on demand: 0 times when the primary delivers, once when it
  // does not. With both failing the source gives null, which ServiceLoop answers by retrying.
  for (const Row row : {Row{true, true, true, 0}, Row{false, true, true, 1}, Row{false, false, false, 1}}) {
    ScriptedFactory primary(row.primary_works);
    int fallbacks = 0;
    auto source = make_control_pipe_source(primary, [&] {
      ++fallbacks;
      return std::make_unique<ScriptedFactory>(row.fallback_works);
    });
    const auto pipe = source();
    EXPECT_EQ(pipe != nullptr, row.pipe_expected);
    EXPECT_EQ(fallbacks, row.fallbacks_made);
    EXPECT_EQ(primary.names, std::vector<std::string>{"tolvane_display_helper"});
  }
}

TEST(RestoreMode, StartsPollingAndEndsWhenPollingClearsRunning) {
  platf::dxgi::testing::LogCapture log;
  auto clock = std::make_shared<ManualClock>();
  ServiceState state({}, clock);
  RecordingOperations ops;
  std::atomic<bool> running{false};
  std::jthread poller;
  ops.on_arm_restore = [&] {
    poller = std::jthread([&] {
      // Once restore mode waits in its poll steps, as a restore confirmed later would find it.
      wait_until([&] { return clock->sleeps() >= 1; });
      *state.running_flag = false;
    });
  };
  run_restore_mode(state, ops, running);
  EXPECT_EQ(state.running_flag, &running);
  EXPECT_TRUE(state.restore.requested());
  EXPECT_TRUE(state.restore.polling());
  EXPECT_EQ(state.restore.armed_by(), 0u);
  // At once: no grace.
  EXPECT_EQ(ops.calls(), std::vector<std::string>{"arm_restore:0:"});
  EXPECT_EQ(log.count("2|Display helper restore mode completed; shutting down"), 1u);
  EXPECT_GE(clock->sleeps(), 1);
}

}  // namespace
}  // namespace display_helper
