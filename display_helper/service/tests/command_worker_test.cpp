#include "display_helper/service/command_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "display_helper/service/tests/command_worker_test_support.h"
#include "display_settings/testing/mock_win_display_device.h"
#include "ipc/testing/pipes_test_log.h"
#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;
using testing::ManualClock;
using testing::RecordingOperations;
using win32::testing::wait_until;

// Builds a message without a length prefix: the type byte, then the text as raw bytes with no
// terminator. text_message(1, "fail") is five bytes, 1 and the four letters.
Bytes text_message(std::uint8_t type, const std::string& text) {
  Bytes out{type};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// One row of the message table. The constructor's defaults let a row stop after its replies; it
// then requires no log line, expects the helper to keep running and lets saves succeed.
struct MessageCase {
  MessageCase(std::string name_, Bytes message_, std::vector<std::string> calls_, std::vector<Bytes> replies_,
              std::string log_line_ = {}, bool running_after_ = true, bool save_result_ = true)
      : name(std::move(name_)),
        message(std::move(message_)),
        calls(std::move(calls_)),
        replies(std::move(replies_)),
        log_line(std::move(log_line_)),
        running_after(running_after_),
        save_result(save_result_) {}
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits or underscores.
  std::string name;
  Bytes message;
  std::vector<std::string> calls;
  // Whole reply messages, type byte first. An apply answers with type 6 and then 1 for success, or
  // 0 followed by the error text, as in {6, 0, 'B', 'a', 'd'}.
  std::vector<Bytes> replies;
  std::string log_line;  // "<severity>|<text>" expected exactly once; empty: none required
  bool running_after;
  // An input, not an expectation: what save_display_snapshot returns to the handler.
  bool save_result;
};

class CommandMessages : public ::testing::TestWithParam<MessageCase> {
 protected:
  // The state gets no builder for a display stack; the handlers tested here reach the displays
  // through ops alone.
  CommandMessages() : state({}, std::make_shared<ManualClock>()) {
    // Nothing is written to these paths, because RecordingOperations merely records them. It does
    // so with forward slashes, so the expected lines read the same on every platform.
    state.golden_snapshot_path = "snap/golden.json";
    state.current_snapshot_path = "snap/current.json";
    state.connection_epoch = 7;
  }

  ServiceState state;
  RecordingOperations ops;
  std::atomic<bool> running{true};
  std::vector<Bytes> replies;
  // Copies the bytes, because a span does not own what it points to. No lock is taken, unlike in
  // CommandWorkerThread, since the handler is called on the test's own thread.
  ReplySender sender = [this](std::span<const std::uint8_t> bytes) {
    replies.emplace_back(bytes.begin(), bytes.end());
  };
};

TEST_P(CommandMessages, CallsRepliesAndLog) {
  const auto& row = GetParam();
  platf::dxgi::testing::LogCapture log;
  ops.save_result = row.save_result;
  state.restore.arm({}, state.now_ms());
  handle_control_message(state, ops, &running, sender, row.message);
  EXPECT_THAT(ops.calls(), ElementsAreArray(row.calls));
  EXPECT_THAT(replies, ElementsAreArray(row.replies));
  if (!row.log_line.empty()) {
    EXPECT_EQ(log.count(row.log_line), 1u) << log.text();
  }
  EXPECT_EQ(running.load(), row.running_after);
}

INSTANTIATE_TEST_SUITE_P(
    Types, CommandMessages,
    ::testing::Values(
        MessageCase{
            "ApplySuccess", text_message(1, R"({"device_id":"x"})"), {R"(handle_apply:{"device_id":"x"})"}, {{6, 1}}},
        MessageCase{"ApplyFailureCarriesText", text_message(1, "fail"), {"handle_apply:fail"}, {{6, 0, 'B', 'a', 'd'}}},
        MessageCase{"ApplyLengthPrefixed", {0x02, 0x00, 0x00, 0x00, 0x01, 0x7B}, {"handle_apply:{"}, {{6, 1}}},
        MessageCase{"ApplyPayloadIsNotADeviceList", text_message(1, "{}"), {"handle_apply:{}"}, {{6, 1}}},
        MessageCase{"Revert",
                    {2, 'x'},
                    {"join_post_apply", "arm_restore:5000:revert:host"},
                    {},
                    "2|REVERT command received - initiating display settings restoration"},
        MessageCase{"Stop", {255, '{', '}'}, {}, {}, "", false},
        MessageCase{"HeartbeatWithZeroBytePayloadKeepsExclusions", {254, 0}, {}, {{254}}},
        MessageCase{"HeartbeatLengthPrefixedEmpty", {0x01, 0x00, 0x00, 0x00, 0xFE}, {}, {{254}}},
        MessageCase{"HeartbeatWithEmptyObjectClearsExclusions",
                    text_message(254, "{}"),
                    {"parse_device_list:{}", "set_snapshot_exclusions:{}"},
                    {{254}}},
        MessageCase{"ExportGoldenRefused",
                    {4},
                    {"save_display_snapshot:snap/golden.json"},
                    {},
                    "2|Export golden restore snapshot result=false",
                    true,
                    false},
        MessageCase{"ExportGoldenWithDeviceList",
                    text_message(4, R"(["a"])"),
                    {R"(parse_device_list:["a"])", R"(set_snapshot_exclusions:["a"])",
                     "save_display_snapshot:snap/golden.json", "record_restore_owed:false"},
                    {},
                    "2|Export golden restore snapshot result=true"},
        MessageCase{
            "Disarm",
            {7},
            {"join_post_apply", "join_restore_poll:Disarm", "delete_restore_tasks", "record_restore_owed:false"},
            {},
            "2|DISARM command received (pending_restore=true)"},
        MessageCase{"SnapshotOnly",
                    {8},
                    {"save_session_snapshot:snapshot-only", "record_restore_owed:false"},
                    {},
                    "2|Saved current session snapshot (snapshot-only): true"},
        MessageCase{"SnapshotOnlyWithNothingSavedLeavesTheRecord",
                    {8},
                    {"save_session_snapshot:snapshot-only"},
                    {},
                    "2|Saved current session snapshot (snapshot-only): false",
                    true,
                    false},
        MessageCase{"UnknownTypeStillReadsDeviceList",
                    text_message(9, "[]"),
                    {"parse_device_list:[]", "set_snapshot_exclusions:[]"},
                    {},
                    "3|Unknown message type: 9"},
        MessageCase{"ApplyResultFromHostIsUnknown", {6, 1}, {}, {}, "3|Unknown message type: 6"},
        MessageCase{"HugeLengthIsPlainUnknown",
                    {0xFD, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6},
                    {},
                    {},
                    "3|Unknown message type: 253"},
        MessageCase{
            "InvalidJsonWithCommentIgnored",
            text_message(7, "/*c*/ []"),
            {"join_post_apply", "join_restore_poll:Disarm", "delete_restore_tasks", "record_restore_owed:false"},
            {},
            "2|DISARM command received (pending_restore=true)"},
        MessageCase{"HeartbeatWithTextAfterANulKeepsExclusions",
                    text_message(254, std::string(R"(["{a}"])") + '\0' + R"(["{b}"])"),
                    {},
                    {{254}}},
        MessageCase{"HeartbeatWithDeepListKeepsExclusions",
                    text_message(254, "[" + std::string(30'000, '[') + std::string(30'000, ']') + "]"),
                    {},
                    {{254}}},
        MessageCase{"EmptyMessageDoesNothing", {}, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(CommandMessages, RevertAndDisarmSetAndClearTheRestoreFlags) {
  state.restore.inherit();
  handle_control_message(state, ops, &running, sender, Bytes{2});
  EXPECT_TRUE(state.restore.revert_requested_on(7));
  EXPECT_TRUE(state.restore.requested());
  EXPECT_TRUE(state.restore.polling());
  EXPECT_EQ(state.restore.armed_by(), 7u);
  // Owed until a restore is confirmed, not merely asked for.
  EXPECT_TRUE(state.restore.owed());

  handle_control_message(state, ops, &running, sender, Bytes{7});
  EXPECT_FALSE(state.restore.revert_requested_on(7));
  EXPECT_FALSE(state.restore.requested());
  EXPECT_FALSE(state.restore.polling());
  EXPECT_FALSE(state.restore.owed());
}

// While a restore is owed the displays may show a stream's layout: the snapshot files keep the
// user's, and the host hears exactly what it always hears (nothing).
class WhileARestoreIsOwed : public CommandMessages {
 protected:
  WhileARestoreIsOwed() { state.restore.inherit(); }
};

TEST_P(WhileARestoreIsOwed, SnapshotCommandsKeepTheFiles) {
  const auto& row = GetParam();
  platf::dxgi::testing::LogCapture log;
  handle_control_message(state, ops, &running, sender, row.message);
  EXPECT_THAT(ops.calls(), ElementsAreArray(row.calls));
  EXPECT_THAT(replies, ElementsAreArray(row.replies));
  EXPECT_EQ(log.count(row.log_line), 1u) << log.text();
  EXPECT_EQ(log.count("2|Saved current session snapshot"), 0u);
  EXPECT_EQ(log.count("2|Export golden restore snapshot result="), 0u);
  EXPECT_TRUE(state.restore.owed());
}

constexpr const char* kKeepsSession =
    "3|Keeping the existing session snapshot: a restore of the user's layout is still owed, so the displays may "
    "show a stream's layout.";
constexpr const char* kKeepsGolden =
    "3|Keeping the existing golden restore snapshot: a restore of the user's layout is still owed, so the displays "
    "may show a stream's layout.";

INSTANTIATE_TEST_SUITE_P(
    Types, WhileARestoreIsOwed,
    ::testing::Values(MessageCase{"SnapshotOnly", {8}, {}, {}, kKeepsSession},
                      MessageCase{"ExportGolden", {4}, {}, {}, kKeepsGolden},
                      // The device list still takes effect: only the file is kept.
                      MessageCase{"SnapshotOnlyWithDeviceList",
                                  text_message(8, R"(["a"])"),
                                  {R"(parse_device_list:["a"])", R"(set_snapshot_exclusions:["a"])"},
                                  {},
                                  kKeepsSession},
                      MessageCase{"ExportGoldenLengthPrefixed", {0x01, 0x00, 0x00, 0x00, 0x04}, {}, {}, kKeepsGolden}),
    [](const auto& info) { return info.param.name; });

// The post-apply task starts delayed re-applies, and a re-apply after a lost host arms restore
// polling: each is stopped before the threads it can start, or it could start one anew.
class StopOrder : public CommandMessages {
 protected:
  StopOrder() {
    ops.on_call = [this](const std::string& call) { note(call); };
    state.replace_delayed_reapply(std::jthread([](const std::stop_token& stop) {
      wait_until([&] { return stop.stop_requested(); }, std::chrono::seconds(30));
    }));
    reapply_stopped.emplace(state.delayed_reapply_thread.get_stop_token(), [this] { note("reapply stopped"); });
  }
  ~StopOrder() override { reapply_stopped.reset(); }

  void note(const std::string& event) {
    std::lock_guard lock(order_mutex);
    order.push_back(event);
  }

  std::mutex order_mutex;
  std::vector<std::string> order;
  // Optional because the callback can be built only once the thread exists; a stop_callback can be
  // neither copied nor moved, hence the emplace in the constructor.
  std::optional<std::stop_callback<std::function<void()>>> reapply_stopped;
};

TEST_F(StopOrder, RevertStopsThePostApplyTaskBeforeTheDelayedReapply) {
  handle_control_message(state, ops, &running, sender, Bytes{2});
  // Guards the two index accesses below. Only the first two events are compared, because arming
  // the restore adds more calls after them.
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "join_post_apply");
  EXPECT_EQ(order[1], "reapply stopped");
}

TEST_F(StopOrder, DisarmStopsPostApplyThenReapplyThenRestorePolling) {
  handle_control_message(state, ops, &running, sender, Bytes{7});
  EXPECT_EQ(order, (std::vector<std::string>{"join_post_apply", "reapply stopped", "join_restore_poll:Disarm",
                                             "delete_restore_tasks", "record_restore_owed:false"}));
}

TEST_F(StopOrder, LostHostStopsThePostApplyTaskBeforeTheDelayedReapply) {
  state.restore.arm({}, state.now_ms());
  handle_disconnect(state, ops, &running, 7);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], "join_post_apply");
  EXPECT_EQ(order[1], "reapply stopped");
}

// Sends three heartbeats to one state: the first unarmed, the next two armed with a revert
// countdown already running.
TEST_F(CommandMessages, HeartbeatTakesTimeOnlyWhenArmedAndCancelsTheCountdownOnce) {
  platf::dxgi::testing::LogCapture log;
  state.last_heartbeat_ms = 5;
  handle_control_message(state, ops, &running, sender, Bytes{254});
  // An unarmed heartbeat is still answered, but it leaves the recorded time at the 5 set above.
  EXPECT_EQ(state.last_heartbeat_ms.load(), 5);

  state.heartbeat_armed = true;
  state.heartbeat_warned = true;
  state.heartbeat_revert_deadline_ms = 123456;
  handle_control_message(state, ops, &running, sender, Bytes{254});
  // The second armed heartbeat finds the warning already cleared, which is why the cancel line
  // below is expected once and not twice.
  handle_control_message(state, ops, &running, sender, Bytes{254});
  // Exact equality works because no step here moves the manual clock.
  EXPECT_EQ(state.last_heartbeat_ms.load(), state.now_ms());
  EXPECT_FALSE(state.heartbeat_warned.load());
  EXPECT_EQ(state.heartbeat_revert_deadline_ms.load(), 0);
  EXPECT_EQ(log.count("2|Heartbeat restored; cancelling pending revert countdown."), 1u);
  EXPECT_EQ(replies.size(), 3u);
}

// Counts resetPersistence and answers everything else with a fixed value. It keeps a reference to
// the counter, so the counter must outlive the ServiceState that owns the manager.
class CountingManager final : public velkor::SettingsManagerInterface {
 public:
  explicit CountingManager(std::atomic<int>& resets) : resets_(resets) {}
  velkor::EnumeratedDeviceList enumAvailableDevices() override { return {}; }
  std::string getDisplayName(const std::string&) override { return {}; }
  velkor::ApplySettingsResult applySettings(const velkor::SingleDisplayConfiguration&) override {
    return velkor::ApplySettingsResult::Ok;
  }
  velkor::RevertSettingsResult revertSettings() override { return velkor::RevertSettingsResult::Ok; }
  bool resetPersistence() override {
    ++resets_;
    // Reports failure on purpose of the count alone: the test looks at whether the reset was asked
    // for, not at its result.
    return false;
  }

 private:
  std::atomic<int>& resets_;
};

TEST(CommandResetPersistence, ResetsOnlyWhenTheStackIsReady) {
  std::atomic<int> resets{0};
  RecordingOperations ops;
  std::atomic<bool> running{true};
  const ReplySender ignore = [](std::span<const std::uint8_t>) {};

  ServiceState ready([&] {
    DisplayStack stack;
    // NiceMock keeps calls without an expectation from printing warnings; the test needs the
    // device to be present, not to do anything.
    stack.display_control = std::make_shared<::testing::NiceMock<velkor::testing::MockWinDisplayDevice>>();
    stack.settings_manager = std::make_unique<CountingManager>(resets);
    return stack;
  });
  handle_control_message(ready, ops, &running, ignore, Bytes{3});
  EXPECT_EQ(resets.load(), 1);

  ServiceState failed;  // no stack on this machine
  handle_control_message(failed, ops, &running, ignore, Bytes{3});
  // Still 1 from the first state: with no stack there is no settings manager to ask, and the
  // message must pass without harm.
  EXPECT_EQ(resets.load(), 1);
  EXPECT_TRUE(ops.calls().empty());
}

// The worker thread with its queue, as main runs it for one connection.
class CommandWorkerThread : public ::testing::Test {
 protected:
  // Both epochs must match for a message to be queued, so connection and queue start out agreeing
  // on 4.
  CommandWorkerThread() : state({}, std::make_shared<ManualClock>()) {
    state.connection_epoch = 4;
    state.queue_epoch = 4;
  }
  // The worker's thread lives in state, but it uses ops, running and replies, which are declared
  // later and so destroyed earlier. It has to be joined while they still exist.
  ~CommandWorkerThread() override { stop_worker(); }

  void start_worker(std::uint64_t epoch) {
    state.command_worker_thread = std::jthread([this, epoch](std::stop_token stop) {
      const ReplySender sender = [this](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(replies_mutex);
        replies.emplace_back(bytes.begin(), bytes.end());
      };
      command_worker(std::move(stop), epoch, state, ops, &running, sender);
    });
  }
  void stop_worker() {
    {
      std::lock_guard lock(state.queue_mutex);
      state.worker_stop = true;
    }
    state.queue_cv.notify_all();
    if (state.command_worker_thread.joinable()) {
      state.command_worker_thread.join();
    }
  }
  // Until the worker has handled what was queued.
  bool wait_for_calls(std::size_t n) {
    return wait_until([&] { return ops.calls().size() >= n; });
  }

  ServiceState state;
  RecordingOperations ops;
  std::atomic<bool> running{true};
  std::mutex replies_mutex;
  std::vector<Bytes> replies;
};

TEST_F(CommandWorkerThread, HandlesInArrivalOrderAndSurvivesAThrowingHandler) {
  platf::dxgi::testing::LogCapture log;
  start_worker(4);
  on_pipe_message(4, state, text_message(1, "first"));
  on_pipe_message(4, state, text_message(1, "throw"));
  // An empty message makes no call, so the test waits for three calls after queueing four
  // messages.
  on_pipe_message(4, state, Bytes{});
  on_pipe_message(4, state, text_message(1, "last"));
  ASSERT_TRUE(wait_for_calls(3));
  // Joining the worker comes before the checks because the third call may be recorded while its
  // reply is still on the way.
  stop_worker();
  EXPECT_THAT(ops.calls(), ElementsAreArray({"handle_apply:first", "handle_apply:throw", "handle_apply:last"}));
  EXPECT_EQ(log.count("4|IPC framing error in command worker: scripted failure"), 1u);
  std::lock_guard lock(replies_mutex);
  // Two replies for three applies: the one that threw is logged and gets no answer, and the worker
  // goes on to the next message.
  EXPECT_THAT(replies, ElementsAreArray({Bytes{6, 1}, Bytes{6, 1}}));
}

// No worker is started, so an empty queue at the end means the messages were refused and not that
// they were handled. The two messages fail different checks.
TEST_F(CommandWorkerThread, StaleMessagesAreDropped) {
  on_pipe_message(3, state, text_message(1, "old-connection"));
  {
    std::lock_guard lock(state.queue_mutex);
    state.queue_epoch = 3;  // the queue still belongs to the previous connection
  }
  // This epoch matches the connection, so only queue_epoch, still 3, keeps the message out.
  on_pipe_message(4, state, text_message(1, "not-yet-queued"));
  std::lock_guard lock(state.queue_mutex);
  EXPECT_TRUE(state.message_queue.empty());
}

TEST_F(CommandWorkerThread, EndsOnStopAndOnANewerEpoch) {
  start_worker(4);
  on_pipe_message(4, state, Bytes{255});
  EXPECT_TRUE(wait_until([&] { return !running.load(); }));
  state.command_worker_thread.join();

  running = true;
  state.connection_epoch = 5;
  {
    std::lock_guard lock(state.queue_mutex);
    state.message_queue.push_back(text_message(1, "for-a-newer-connection"));
  }
  start_worker(4);
  state.command_worker_thread.join();  // returns only because the worker saw the newer epoch
  EXPECT_TRUE(ops.calls().empty());
  std::lock_guard lock(state.queue_mutex);
  EXPECT_EQ(state.message_queue.size(), 1u);
}

// The revert policy for a lost connection.
struct DisconnectCase {
  std::string name;
  bool applied;
  bool revert_pending;
  bool host_revert_requested;
  std::int64_t apply_age_ms;  // < 0: never applied
  std::vector<std::string> calls;
  std::string log_line;
  bool running_after;
  bool pending_after;
  bool restore_owed = false;  // a current session snapshot was adopted at start
};

class DisconnectPolicy : public ::testing::TestWithParam<DisconnectCase> {
 protected:
  DisconnectPolicy() : clock(std::make_shared<ManualClock>()), state({}, clock) { state.connection_epoch = 2; }

  void lose_host(const DisconnectCase& row) {
    if (row.applied) {
      state.set_last_applied_config(velkor::SingleDisplayConfiguration{});
    }
    // A restore asked for and then cancelled by this connection's start.
    if (row.revert_pending || row.host_revert_requested) {
      state.restore.arm({2, 0, "", row.host_revert_requested}, clock->steady_ms());
      state.restore.cancel();
    }
    if (row.restore_owed) {
      state.restore.inherit();
    }
    if (row.apply_age_ms >= 0) {
      state.last_apply_ms = clock->steady_ms() - row.apply_age_ms;
    }
    handle_disconnect(state, ops, &running, 2);
  }

  // Declared before state, whose construction takes it. The fixture keeps its own pointer so that
  // lose_host reckons ages by the same time the handler reads.
  std::shared_ptr<ManualClock> clock;
  ServiceState state;
  RecordingOperations ops;
  std::atomic<bool> running{true};
};

TEST_P(DisconnectPolicy, RestoresDefersOrEnds) {
  const auto& row = GetParam();
  platf::dxgi::testing::LogCapture log;
  lose_host(row);
  EXPECT_THAT(ops.calls(), ElementsAreArray(row.calls));
  if (!row.log_line.empty()) {
    EXPECT_EQ(log.count(row.log_line), 1u) << log.text();
  }
  EXPECT_EQ(running.load(), row.running_after);
  EXPECT_EQ(state.restore.polling(), row.pending_after);
  if (row.pending_after) {
    EXPECT_TRUE(state.restore.requested());
    EXPECT_EQ(state.restore.armed_by(), 2u);
  }
}

const std::vector<std::string> kArmsRestore = {"join_post_apply", "arm_restore:5000:disconnect"};
const std::vector<std::string> kDefers = {"join_post_apply", "start_delayed_reapply:250:750"};
constexpr const char* kRestoreLine =
    "2|Client disconnected; restoring the user's layout: the first attempt in 5 s, failed ones backing off 1, 3, 5, "
    "10, 15, 20, then 30 s.";
constexpr const char* kEndsLine = "2|Client disconnected with nothing applied and no restore owed; the helper ends.";

INSTANTIATE_TEST_SUITE_P(
    Connections, DisconnectPolicy,
    ::testing::Values(
        DisconnectCase{
            "NothingAppliedEndsTheHelper", false, false, false, -1, {"join_post_apply"}, kEndsLine, false, false},
        DisconnectCase{"SoonAfterApplyDefers", true, false, false, 2000, kDefers,
                       "2|Client disconnected 2000ms after APPLY; deferring restore to avoid thrash.", true, false},
        DisconnectCase{"AtTheDeferralLimitStillDefers", true, false, false, 5000, kDefers, "", true, false},
        DisconnectCase{"SoonAfterApplyButRevertRequestedRestores", true, false, true, 2000, kArmsRestore, kRestoreLine,
                       true, true},
        DisconnectCase{"LongAfterApplyRestores", true, false, false, 5001, kArmsRestore, kRestoreLine, true, true},
        DisconnectCase{"RevertPendingWithoutConfigRestores", false, true, false, -1, kArmsRestore, kRestoreLine, true,
                       true},
        // A helper started again after one that was killed mid-stream owes the restore too.
        DisconnectCase{"AdoptedSnapshotRestores", false, false, false, -1, kArmsRestore, kRestoreLine, true, true,
                       true},
        DisconnectCase{"ApplyTimeInTheFutureRestores", true, false, false, -50, kArmsRestore, kRestoreLine, true,
                       true}),
    [](const auto& info) { return info.param.name; });

// The deferral delays the restore and never cancels it: once the re-checks are done the restore
// is armed as a later disconnect would arm it, unless a newer host connected meanwhile.
class DeferredRestore : public DisconnectPolicy {
 protected:
  // An age of 100 ms is well inside the deferral. lose_host reads just the state fields of the
  // row, so its calls and log line stay empty. RecordingOperations stores the follow-up without
  // running it, and each test calls it when its scene is set.
  void lose_host_soon_after_apply() {
    lose_host(DisconnectCase{"", true, false, false, 100, {}, "", true, false});
    ASSERT_THAT(ops.calls(), ElementsAreArray(kDefers));
    ASSERT_TRUE(ops.after_last_delay);
  }
};

TEST_F(DeferredRestore, IsArmedOnceTheReapplyChecksAreDone) {
  platf::dxgi::testing::LogCapture log;
  lose_host_soon_after_apply();
  EXPECT_FALSE(state.restore.polling());
  ops.after_last_delay();
  EXPECT_THAT(ops.calls(),
              ElementsAreArray({"join_post_apply", "start_delayed_reapply:250:750", "arm_restore:5000:disconnect"}));
  EXPECT_TRUE(state.restore.polling());
  EXPECT_TRUE(state.restore.requested());
  EXPECT_EQ(state.restore.armed_by(), 2u);
  EXPECT_EQ(log.count(kRestoreLine), 1u);
}

TEST_F(DeferredRestore, IsNotArmedWhenANewerHostConnectedMeanwhile) {
  platf::dxgi::testing::LogCapture log;
  lose_host_soon_after_apply();
  state.connection_epoch = 3;
  ops.after_last_delay();
  EXPECT_EQ(ops.count("arm_restore:5000:disconnect"), 0u);
  EXPECT_FALSE(state.restore.polling());
  EXPECT_EQ(log.count("2|Skipping restore after disconnect because a newer connection is active (epoch=2, current=3)"),
            1u);
}

TEST_F(DeferredRestore, IsNotArmedWhenTheHelperIsEnding) {
  lose_host_soon_after_apply();
  running = false;
  ops.after_last_delay();
  EXPECT_EQ(ops.count("arm_restore:5000:disconnect"), 0u);
  EXPECT_FALSE(state.restore.polling());
}

// Each of the three entry points gets epoch 3 while 4 is current. A late event from an old pipe
// must neither stop the new connection's worker nor end the helper.
TEST(DisconnectPolicyStale, StaleCallbacksLogAndChangeNothing) {
  platf::dxgi::testing::LogCapture log;
  ServiceState state({}, std::make_shared<ManualClock>());
  RecordingOperations ops;
  std::atomic<bool> running{true};
  std::atomic<bool> lost{false};
  state.connection_epoch = 4;

  on_pipe_broken(3, state, &lost);
  on_pipe_error(3, state, &lost, "boom");
  handle_disconnect(state, ops, &running, 3);

  EXPECT_EQ(log.count("2|Ignoring disconnect notification from stale connection (epoch=3, current=4)"), 1u);
  EXPECT_EQ(log.count("2|Ignoring async pipe error from stale connection (epoch=3, current=4)"), 1u);
  EXPECT_EQ(log.count("2|Ignoring disconnect event from stale connection (epoch=3, current=4)"), 1u);
  EXPECT_FALSE(lost.load());
  EXPECT_TRUE(running.load());
  EXPECT_FALSE(state.worker_stop.load());
  EXPECT_TRUE(ops.calls().empty());
}

// The callbacks end the connection; the policy is main's, once the worker is joined.
TEST(DisconnectPolicyCurrent, BrokenPipeAndErrorStopTheWorkerAndLeaveThePolicyToMain) {
  for (const bool as_error : {false, true}) {
    platf::dxgi::testing::LogCapture log;
    ServiceState state({}, std::make_shared<ManualClock>());
    std::atomic<bool> lost{false};
    state.connection_epoch = 4;
    if (as_error) {
      on_pipe_error(4, state, &lost, "boom");
      EXPECT_EQ(log.count("4|Async pipe error: boom; handling disconnect and revert policy."), 1u);
    } else {
      on_pipe_broken(4, state, &lost);
      // Only the policy knows what the helper does next: the callback says what happened.
      EXPECT_EQ(log.count("3|Client disconnected (broken pipe)."), 1u);
      EXPECT_EQ(log.lines().size(), 1u) << log.text();
    }
    EXPECT_TRUE(lost.load());
    EXPECT_TRUE(state.worker_stop.load());
    EXPECT_FALSE(state.restore.polling());
  }
}

}  // namespace
}  // namespace display_helper
