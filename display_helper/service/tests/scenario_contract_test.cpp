// What the host's page promises about the lifecycle of a connection, on the whole helper over the
// simulated display machine and the scenario clock: the heartbeat's warning and drop as the helper
// counts them, what Disarm leaves in place, a reply the host leaves unread, a probe of the pipe,
// and an Apply whose refresh rate has a zero denominator.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "display_helper/service/tests/scenario_support.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;
using testing::ServiceScenario;

// The helper's end of the control pipe, whose sends fail while `full` holds: what a pipe whose
// buffer the host has not read does to a send once its time-out has passed.
class FillingPipe final : public platf::dxgi::INamedPipe {
 public:
  FillingPipe(std::unique_ptr<platf::dxgi::INamedPipe> inner, std::shared_ptr<std::atomic<bool>> full)
      : inner_(std::move(inner)), full_(std::move(full)) {}
  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override {
    return !full_->load() && inner_->send(bytes, timeout_ms);
  }
  platf::dxgi::PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return inner_->receive(buffer, read, timeout_ms);
  }
  platf::dxgi::PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return inner_->receive_latest(buffer, read, timeout_ms);
  }
  void wait_for_client_connection(int timeout_ms) override { inner_->wait_for_client_connection(timeout_ms); }
  void disconnect() override { inner_->disconnect(); }
  [[nodiscard]] bool is_connected() const override { return inner_->is_connected(); }

 private:
  std::unique_ptr<platf::dxgi::INamedPipe> inner_;
  std::shared_ptr<std::atomic<bool>> full_;
};

class HostContract : public ServiceScenario {
 protected:
  // As `serve`, with the helper's pipe ends able to fill up.
  void serve_filling() {
    running = true;
    state->running_flag = &running;
    loop_ended = false;
    loop_thread = std::jthread([this] {
      ServiceLoopTimings timings;
      timings.client_wait_ms = 20;
      ServiceLoop loop(
          *state, *operations, running,
          [this] { return std::make_unique<FillingPipe>(server_factory.create_server(kControlPipeName), full); },
          timings);
      loop.run();
      loop_ended = true;
    });
  }

  std::shared_ptr<std::atomic<bool>> full = std::make_shared<std::atomic<bool>>(false);
};

// The warning comes when 30 s have passed since the last Heartbeat the helper handled (the grace
// after the connection is just as long, so it never adds to that), and the helper ends the
// connection 120 s after the warning: 150 s after that Heartbeat.
TEST_F(HostContract, HeartbeatWarningAndDropCountFromTheLastHeartbeat) {
  serve();
  ASSERT_TRUE(connect_host());
  heartbeats = false;
  clock->advance(20s);
  ASSERT_TRUE(heartbeat_round_trip());
  const auto last_heartbeat = state->last_heartbeat_ms.load();

  ASSERT_TRUE(run_until([this] { return log.count("3|Heartbeat missing for ") == 1; }));
  const auto warned_after = clock->steady_ms() - last_heartbeat;
  EXPECT_GE(warned_after, 30'000);
  EXPECT_LT(warned_after, 30'200);
  ASSERT_TRUE(run_until([this] { return log.count("3|Heartbeat timeout exceeded; applying revert policy.") == 1; }));
  const auto dropped_after = clock->steady_ms() - last_heartbeat;
  EXPECT_GE(dropped_after, 150'000);
  EXPECT_LT(dropped_after, 150'200);
}

// Disarm ends the restore that is owed now and removes the logon task, so the snapshot commands
// save the screen again; but the helper still holds the configuration it applied: a host lost
// later is restored as before.
TEST_F(HostContract, DisarmThenALostHostStillRestoresTheUsersLayout) {
  const auto users_layout = screen();
  ASSERT_TRUE(start_host_session());
  ASSERT_TRUE(command(MessageType::Apply, stream_apply(1)));
  ASSERT_NE(screen(), users_layout);
  ASSERT_TRUE(command(MessageType::ExportGolden));
  ASSERT_EQ(log.count("3|Keeping the existing golden restore snapshot"), 1u);
  const int tasks_before = tasks_deleted.load();
  ASSERT_TRUE(command(MessageType::Disarm));
  EXPECT_GT(tasks_deleted.load(), tasks_before);
  ASSERT_TRUE(command(MessageType::ExportGolden));
  EXPECT_EQ(log.count("2|Export golden restore snapshot result=true"), 2u);

  clock->advance(10s);
  host.vanish();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_EQ(log.count("2|Client disconnected; restoring the user's layout"), 1u);
  EXPECT_EQ(screen(), users_layout);
}

// A reply that cannot go out in time is given up: the connection stays, what follows is answered,
// and the lost reply never comes.
TEST_F(HostContract, AReplyTheHostDoesNotReadIsDroppedAndTheConnectionStays) {
  serve_filling();
  ASSERT_TRUE(connect_host());
  ASSERT_TRUE(command(MessageType::SnapshotOnly));
  const auto epoch = state->connection_epoch.load();
  heartbeats = false;
  full->store(true);
  ASSERT_TRUE(host.send(MessageType::Apply, stream_apply(1)));
  ASSERT_TRUE(run_until([this] { return log.count("3|Failed to send message through AsyncNamedPipe") == 1; }))
      << log.text();
  full->store(false);
  ASSERT_TRUE(heartbeat_round_trip());
  EXPECT_EQ(state->connection_epoch.load(), epoch);
  EXPECT_FALSE(loop_ended.load());
  clock->advance(10s);
  while (auto message = host.poll()) {
    EXPECT_NE(message->front(), static_cast<std::uint8_t>(MessageType::ApplyResult));
  }
}

// Opening the pipe and closing it again before the helper wrote anything to it is a connection
// that ended: with nothing applied and no restore owed, the helper ends.
TEST_F(HostContract, AProbeOfThePipeEndsAnIdleHelper) {
  const auto users_layout = screen();
  serve();
  ASSERT_TRUE(connect_host());
  host.vanish();
  ASSERT_TRUE(run_until([this] { return loop_ended.load(); })) << log.text();
  EXPECT_FALSE(running.load());
  EXPECT_EQ(screen(), users_layout);
}

// The records take a denominator of 0 as written, and the library counts the rate as 0 Hz: the
// display gets the lowest rate it offers at the resolution, the helper's check of the rate never
// holds, and the Apply is still answered as applied.
TEST_F(HostContract, AnApplyWithAZeroDenominatorGetsTheLowestRateAndIsNeverConfirmed) {
  ASSERT_TRUE(start_host_session());
  const auto apply_rate = [this](const std::string& numerator, const std::string& denominator) {
    return command(MessageType::Apply, R"({"device_id":")" + velkor::testing::simDeviceId(1) +
                                           R"(","device_prep":"EnsureActive","hdr_state":null,"resolution":null,)"
                                           R"("refresh_rate":{"type":"rational","value":{"numerator":)" +
                                           numerator + R"(,"denominator":)" + denominator + "}}}");
  };
  // The display offers 60, 60000/1001 and 144 Hz at 1920x1080; it runs at 144 first.
  ASSERT_TRUE(apply_rate("144", "1"));
  ASSERT_EQ(log.count("3|Display helper: verification attempt #"), 0u);
  EXPECT_TRUE(apply_rate("60", "0"));
  {
    const auto use = state->use_display_stack();
    EXPECT_EQ(machine->display(1).mode.refresh_rate, (velkor::Rational{60000, 1001}));
  }
  EXPECT_EQ(log.count("3|Display helper: verification attempt #2 did not stick; deferring to async retry."), 1u)
      << log.text();
}

}  // namespace
}  // namespace display_helper
