/*
 * Runs whole scripts through run_session against a simulated platform, then checks the verdict,
 * the printed report and what the helper received. A test sets up one FakeHelper for each start it
 * expects; FakePlatform hands them out in start order, and the fake pipe and process both work on
 * that same FakeHelper by reference. Time is a plain number in FakePlatform that moves when the
 * session sleeps or waits, so a wait of 30 s takes no real time. Helpers have to be added and
 * filled in before run_session is called.
 */
#include "tools/scripted_host/host_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace scripted_host {
namespace {

// A helper played on a simulated clock: the test says what it answers to each message type,
// when it ends and what its session log holds at which time.
struct FakeHelper {
  // Keeps a reference to the platform's clock, so the platform must outlive the helper and must
  // not be copied: a copied helper would go on reading the first platform's time.
  explicit FakeHelper(std::int64_t& clock) : now(clock) {}

  std::int64_t& now;
  std::map<std::uint8_t, std::vector<Bytes>> answers;  // type -> the replies to its message
  // When set, a message whose first byte is 255 ends the helper at once with this code. When
  // empty, the helper records such a message and runs on.
  std::optional<std::int64_t> exit_code_after_stop;
  // Empty means that the helper runs until it is terminated or told to stop.
  std::optional<std::int64_t> ends_at_ms;  // with exit_code
  std::int64_t exit_code = 0;
  bool terminated = false;
  // Until this time connect_control_pipe finds no pipe, as with a helper that is still starting
  // up.
  std::int64_t serves_from_ms = 0;
  std::vector<std::pair<std::int64_t, std::string>> log_lines;  // (written at, line)
  // Lines only on its console (its session log could not be written).
  std::vector<std::pair<std::int64_t, std::string>> console_lines;
  // Holds messages in the order sent, answered or not. What is sent after the helper has ended is
  // not recorded.
  std::vector<Bytes> received;
  // Set and cleared by the constructor and destructor of FakeControlPipe, so a test can see
  // whether the session has let go of its end.
  bool pipe_open = false;
  bool closes_pipe_on_exit = true;

  // Worked out from the clock at each call and not stored: moving the time on is what ends a
  // helper. The end time itself counts as ended, so with ends_at_ms at 0 the helper is over from
  // the start.
  bool ended() const { return terminated || (ends_at_ms && now >= *ends_at_ms); }
  void end_now(std::int64_t code) {
    ends_at_ms = now;
    exit_code = code;
  }
  // Called by FakeControlPipe::send, which passes its own queue. The message must hold at least
  // its type byte, because message[0] is read without a check.
  void handle(const Bytes& message, std::deque<Bytes>& replies) {
    received.push_back(message);
    if (message[0] == 255 && exit_code_after_stop) {
      end_now(*exit_code_after_stop);
    }
    // A type without an entry gets an empty list from the map's operator[], and so no reply.
    // Several replies to one message are queued in their order.
    for (const auto& reply : answers[message[0]]) {
      replies.push_back(reply);
    }
  }
};

// One object stands for one connection. The queue of replies belongs to it, so whatever was not
// read is lost when the session drops the pipe.
class FakeControlPipe final : public platf::dxgi::INamedPipe {
 public:
  explicit FakeControlPipe(FakeHelper& helper) : helper_(helper) { helper_.pipe_open = true; }
  ~FakeControlPipe() override { helper_.pipe_open = false; }

  // The helper answers before send returns, so no simulated time passes between a message and its
  // reply.
  bool send(std::span<const std::uint8_t> bytes, int) override {
    if (helper_.ended()) {
      return false;
    }
    helper_.handle(Bytes(bytes.begin(), bytes.end()), replies_);
    return true;
  }
  platf::dxgi::PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override {
    bytes_read = 0;
    // Waiting replies come before the check for an ended helper: what it sent before it ended can
    // still be read, and the broken pipe shows once the queue is empty.
    if (!replies_.empty()) {
      const Bytes reply = replies_.front();
      replies_.pop_front();
      // The buffer must be at least as long as the reply; the copy does not check it.
      std::copy(reply.begin(), reply.end(), buffer.begin());
      bytes_read = reply.size();
      return platf::dxgi::PipeResult::Success;
    }
    if (helper_.ended() && helper_.closes_pipe_on_exit) {
      return platf::dxgi::PipeResult::BrokenPipe;
    }
    // A wait without a reply uses up its full time. If the helper ends during it, this call still
    // reports a timeout and the next one the broken pipe.
    helper_.now += timeout_ms;
    return platf::dxgi::PipeResult::Timeout;
  }
  platf::dxgi::PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read,
                                         int timeout_ms) override {
    return receive(buffer, bytes_read, timeout_ms);
  }
  void wait_for_client_connection(int) override {}
  void disconnect() override {}
  [[nodiscard]] bool is_connected() const override { return !helper_.ended(); }

 private:
  FakeHelper& helper_;
  std::deque<Bytes> replies_;
};

// Keeps nothing but the reference, so the process and the pipe agree at every moment on whether
// the helper still runs.
class FakeHelperProcess final : public HelperProcess {
 public:
  explicit FakeHelperProcess(FakeHelper& helper) : helper_(helper) {}
  std::optional<std::int64_t> wait_for_exit(std::int64_t wait_ms) override {
    // An end that falls within the wait moves the clock to that end, not to the end of the wait.
    // From time 0, a wait of 5000 for a helper ending at 4000 stops at 4000 and returns its code;
    // for one ending at 6000 it stops at 5000 and returns nothing.
    if (!helper_.ended() && helper_.ends_at_ms && *helper_.ends_at_ms <= helper_.now + wait_ms) {
      helper_.now = *helper_.ends_at_ms;
    }
    // A helper that has already ended is reported without moving the clock, so a wait of 0 can be
    // used to ask. 99 stands for a terminated helper, whatever its exit_code says.
    if (helper_.ended()) {
      return helper_.terminated ? 99 : helper_.exit_code;
    }
    helper_.now += wait_ms;
    return std::nullopt;
  }
  // Built anew from the clock at each call, so a session that asks repeatedly sees lines appear as
  // their time comes.
  std::vector<SessionLog> session_logs() override {
    std::string text;
    for (const auto& [at, line] : helper_.log_lines) {
      if (at <= helper_.now) {
        text += line + "\n";
      }
    }
    // Without a line there is no log at all, not an empty one. The steps that count logs and the
    // report that a helper wrote none depend on this difference.
    if (text.empty()) {
      return {};
    }
    return {SessionLog{"tolvane_display_helper-20250101-120000-000.log", text}};
  }
  // Every line of its log goes to its console too.
  std::string console_text() override {
    std::string text;
    // Lines of the session log come first, then those written to the console alone, so the text is
    // not sorted by time across the two lists.
    for (const auto* lines : {&helper_.log_lines, &helper_.console_lines}) {
      for (const auto& [at, line] : *lines) {
        if (at <= helper_.now) {
          text += line + "\n";
        }
      }
    }
    return text;
  }
  // A helper that ended by itself is not marked, and wait_for_exit goes on giving its own exit
  // code and not 99.
  void terminate() override { helper_.terminated = !helper_.ended(); }
  [[nodiscard]] std::string description() const override { return "pid 7"; }

 private:
  FakeHelper& helper_;
};

class FakePlatform final : public HostPlatform {
 public:
  std::unique_ptr<HelperProcess> start_helper(const std::string& arguments, std::string& error) override {
    // Recorded before anything can fail, so the size of started_with is the number of this start
    // and its helper is at size - 1. A start beyond the helpers added fails, which is how a test
    // gets a helper that cannot start.
    started_with.push_back(arguments);
    if (helpers.size() < started_with.size()) {
      error = "no such program";
      return nullptr;
    }
    return std::make_unique<FakeHelperProcess>(helpers[started_with.size() - 1]);
  }
  std::unique_ptr<platf::dxgi::INamedPipe> connect_control_pipe() override {
    ++connect_attempts;
    // The pipe belongs to the helper started last. A start must have succeeded before this call,
    // as the index is not checked.
    FakeHelper& helper = helpers[started_with.size() - 1];
    // Null covers both a helper that is not serving yet and one that has ended. The session has to
    // ask the process which of the two it is.
    if (helper.ended() || now < helper.serves_from_ms) {
      return nullptr;
    }
    return std::make_unique<FakeControlPipe>(helper);
  }
  bool write_state_file(const std::string& name, const Bytes& content, std::string& error) override {
    // The same flag makes writing, removing and blocking fail with one message, before anything is
    // changed.
    if (!state_folder_writable) {
      error = "no state folder";
      return false;
    }
    state_files[name] = content;
    return true;
  }
  bool remove_state_file(const std::string& name, std::string& error) override {
    if (!state_folder_writable) {
      error = "no state folder";
      return false;
    }
    // Erasing a name that isn't there does nothing and still succeeds, so remove-file means "make
    // sure it is gone".
    state_files.erase(name);
    return true;
  }
  bool block_state_folder(bool blocked, std::string& error) override {
    if (!state_folder_writable) {
      error = "no state folder";
      return false;
    }
    // Keeps the last state asked for, so a test can check after the session that the folder was
    // put back.
    state_folder_blocked = blocked;
    return true;
  }
  void sleep_ms(std::int64_t ms) override { now += ms; }
  std::int64_t now_ms() override { return now; }

  // The reference returned stays valid while more helpers are added, because a deque does not move
  // its elements when it grows at the end. With a vector, the first helper of the second-instance
  // test could dangle.
  FakeHelper& add_helper() { return helpers.emplace_back(now); }

  std::map<std::string, Bytes> state_files;
  bool state_folder_writable = true;
  bool state_folder_blocked = false;

  std::int64_t now = 0;
  std::deque<FakeHelper> helpers;
  std::vector<std::string> started_with;
  int connect_attempts = 0;
};

// EXPECT and not ASSERT, since a fatal gtest check cannot be used in a function that returns a
// value. A script that does not parse marks the test as failed and gives an empty list of steps.
std::vector<Step> steps_of(const std::vector<std::string>& lines) {
  auto script = parse_script(lines, ".");
  EXPECT_EQ(script.error, "");
  return script.steps;
}

// The layout of a refused apply: 06, 00, then the reason. It serves for other messages as well;
// the main session test passes kApply and '{' with the rest of the JSON.
Bytes text_bytes(std::uint8_t first, std::uint8_t second, std::string_view text) {
  Bytes bytes(text.size() + 2, first);
  bytes[1] = second;
  std::copy(text.begin(), text.end(), bytes.begin() + 2);
  return bytes;
}

// The helper as the real one answers the main session.
FakeHelper& well_behaved_helper(FakePlatform& platform) {
  FakeHelper& helper = platform.add_helper();
  // Just the heartbeat and apply are answered. Snapshot, golden and revert stay without a reply,
  // and the session must not wait for one.
  helper.answers[kHeartbeat] = {{kHeartbeat}};
  helper.answers[kApply] = {{kApplyResult, 1}};
  helper.log_lines = {{0, "[2025-01-01 12:00:00.000]: Info: REVERT command received"}};
  return helper;
}

TEST(HostSession, RunsTheMainSessionPrintingEachStepWithItsReplyThenTheHelpersLog) {
  FakePlatform platform;
  FakeHelper& helper = well_behaved_helper(platform);
  // The helper ends by itself at 6 s. Its answers take no time, so the exit step is what waits for
  // this moment.
  helper.ends_at_ms = 6000;
  std::ostringstream out;

  const bool passed = run_session(steps_of({"start", "connect", "heartbeat", "snapshot", "golden",
                                            "apply {\"device_id\":\"\"}", "revert", "exit 0"}),
                                  platform, out);

  EXPECT_TRUE(passed) << out.str();
  // One message for each of the five steps that send, in script order; start, connect and exit
  // send nothing.
  EXPECT_EQ(
      helper.received,
      (std::vector<Bytes>{
          {kHeartbeat}, {kSnapshotOnly}, {kExportGolden}, text_bytes(kApply, '{', "\"device_id\":\"\"}"), {kRevert}}));
  const std::string text = out.str();
  EXPECT_NE(text.find("[ 1] start: started the helper (pid 7): ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ 3] heartbeat: sent fe; reply fe (Heartbeat): ok\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ 6] apply: sent 01 7b 22 64 65 76 69 63 65 5f 69 64 22 3a 22 22 7d; reply 06 01 "
                      "(ApplyResult: applied): ok\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ 8] exit: the helper ended with 0 after "), std::string::npos) << text;
  const auto log_header = text.find(
      "--- session log of the helper started at line 1 (pid 7): "
      "tolvane_display_helper-20250101-120000-000.log\n"
      "[2025-01-01 12:00:00.000]: Info: REVERT command received\n");
  EXPECT_NE(log_header, std::string::npos) << text;
  // The session log has to follow the last step and not appear among the steps.
  EXPECT_LT(text.find("[ 8] exit"), log_header);
  EXPECT_NE(text.find("scripted host: all 8 steps passed\n"), std::string::npos) << text;
}

TEST(HostSession, StopsAtTheFirstFailingStepAndSaysWhere) {
  FakePlatform platform;
  FakeHelper& helper = well_behaved_helper(platform);
  // Replaces the good answer with 06 00 and a reason. This helper has no end time, so it is still
  // running when the script stops and the session has to end it.
  helper.answers[kApply] = {text_bytes(kApplyResult, 0, "Display configuration failed validation")};
  std::ostringstream out;

  EXPECT_FALSE(run_session(steps_of({"start", "connect", "apply {}", "revert"}), platform, out));

  // The one message is the apply itself. Step 3 of 4 failed, hence "2 of 4 steps passed" below.
  EXPECT_EQ(helper.received.size(), 1u) << "the revert after the failed apply was sent";
  const std::string text = out.str();
  EXPECT_NE(text.find("(ApplyResult: refused, \"Display configuration failed validation\"), expected 06 01: FAILED\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("scripted host: FAILED at line 3 (apply), 2 of 4 steps passed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("the helper started at line 1 still ran at the end of the script; ended it\n"), std::string::npos)
      << text;
  EXPECT_TRUE(helper.terminated);
}

struct ReplyCase {
  const char* name;
  const char* step;
  std::vector<Bytes> replies;  // to the message the step sends, or to the heartbeat before it
  bool passes;
  // A piece of the report that has to appear, whether the step passes or not.
  const char* detail;
};

class ReplyRuleTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyRuleTest, JudgesTheReply) {
  const auto& row = GetParam();
  FakePlatform platform;
  FakeHelper& helper = platform.add_helper();
  // Both types get the same replies, so a row works whichever of the two messages its step sends.
  helper.answers[kHeartbeat] = row.replies;
  helper.answers[kApply] = row.replies;
  std::ostringstream out;
  // Expect steps read what the heartbeat before them brought.
  std::vector<std::string> lines{"start", "connect"};
  // These steps send nothing themselves. "send fe" goes out as a heartbeat and leaves its reply in
  // the queue, where the step under test finds it.
  if (std::string_view(row.step).starts_with("expect") || std::string_view(row.step).starts_with("no-reply")) {
    lines.push_back("send fe");
  }
  lines.push_back(row.step);

  EXPECT_EQ(run_session(steps_of(lines), platform, out), row.passes) << out.str();
  EXPECT_NE(out.str().find(row.detail), std::string::npos) << out.str();
}

// A refusal needs its text: 06 00 alone fails apply-refused. A prefix longer than the reply fails
// too, as fe cannot match fe 00. An unknown reply is still compared byte by byte and passes when
// it is equal; the report just adds that the helper does not send it.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyRuleTest,
    ::testing::Values(
        ReplyCase{"HeartbeatAnswered", "heartbeat", {{0xFE}}, true, "reply fe (Heartbeat): ok"},
        ReplyCase{"HeartbeatAnsweredWrongly", "heartbeat", {{0x06, 0x01}}, false, "expected fe: FAILED"},
        ReplyCase{"HeartbeatUnanswered", "heartbeat", {}, false, "no reply within 30.0 s: FAILED"},
        ReplyCase{"ApplyApplied", "apply {}", {{0x06, 0x01}}, true, "(ApplyResult: applied): ok"},
        ReplyCase{"ApplyRefusedWhenItShouldApply", "apply {}", {text_bytes(6, 0, "no")}, false, "expected 06 01"},
        ReplyCase{"RefusalExpected",
                  "apply-refused {",
                  {text_bytes(6, 0, "Invalid")},
                  true,
                  "(ApplyResult: refused, \"Invalid\"): ok"},
        ReplyCase{"RefusalWithoutText", "apply-refused {", {{0x06, 0x00}}, false, "expected 06 00 and a text"},
        ReplyCase{"RefusalThatApplied", "apply-refused {", {{0x06, 0x01}}, false, "expected 06 00 and a text"},
        ReplyCase{"ExpectExact", "expect fe", {{0xFE}}, true, "reply fe (Heartbeat): ok"},
        ReplyCase{"ExpectOther", "expect fe", {{0x06, 0x01}}, false, "expected fe: FAILED"},
        ReplyCase{"ExpectPrefix", "expect 06 ..", {{0x06, 0x01}}, true, "reply 06 01"},
        ReplyCase{"ExpectPrefixLongerThanReply", "expect fe 00 ..", {{0xFE}}, false, "expected fe 00 .."},
        ReplyCase{"NoReplyWhenNoneCame", "no-reply 500", {}, true, "no reply within 0.5 s: ok"},
        ReplyCase{"NoReplyWhenOneCame", "no-reply 500", {{0xFE}}, false, "reply fe (Heartbeat): FAILED"},
        ReplyCase{"UnknownReplyShown", "expect ab", {{0xAB}}, true, "(not a reply the helper sends)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostSession, ConnectRetriesUntilTheHelperServesAndFailsWhenItEndsFirst) {
  FakePlatform platform;
  platform.add_helper().serves_from_ms = 1000;
  std::ostringstream out;
  EXPECT_TRUE(run_session(steps_of({"start", "connect"}), platform, out)) << out.str();
  // At least ten attempts in the first second mean that the session tries again about every 100 ms
  // or more often.
  EXPECT_GE(platform.connect_attempts, 10);
  EXPECT_NE(out.str().find("connected as the host after 1.0 s: ok"), std::string::npos) << out.str();

  FakePlatform ending;
  FakeHelper& helper = ending.add_helper();
  // It would serve only long after it has ended at 300 ms, so connect has to notice the end and
  // give the exit code instead of using up its wait.
  helper.serves_from_ms = 100000;
  helper.ends_at_ms = 300;
  helper.exit_code = 3;
  std::ostringstream ended_out;
  EXPECT_FALSE(run_session(steps_of({"start", "connect"}), ending, ended_out));
  EXPECT_NE(ended_out.str().find("the helper ended with 3 before it served its pipe: FAILED"), std::string::npos)
      << ended_out.str();

  FakePlatform silent;
  // Neither serves nor ends within the 2 s, so the wait itself has to stop the step.
  silent.add_helper().serves_from_ms = 100000;
  std::ostringstream silent_out;
  EXPECT_FALSE(run_session(steps_of({"start", "connect 2000"}), silent, silent_out));
  EXPECT_NE(silent_out.str().find("no control pipe within 2.0 s: FAILED"), std::string::npos) << silent_out.str();
}

struct ExitCase {
  const char* name;
  std::optional<std::int64_t> ends_at_ms;
  std::int64_t code;
  const char* step;
  bool passes;
  const char* detail;
};

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

// No connection is made: exit and alive judge the process alone.
TEST_P(ExitTest, JudgesHowTheHelperEnded) {
  const auto& row = GetParam();
  FakePlatform platform;
  FakeHelper& helper = platform.add_helper();
  helper.ends_at_ms = row.ends_at_ms;
  helper.exit_code = row.code;
  std::ostringstream out;
  EXPECT_EQ(run_session(steps_of({"start", row.step}), platform, out), row.passes) << out.str();
  EXPECT_NE(out.str().find(row.detail), std::string::npos) << out.str();
}

// The first and third rows share a wait of 5000 ms and differ in the end, 4000 against 6000. An
// end at 10 ms is shown as 0.0 s, as times are printed with one decimal. NotAlive ends at time 0
// and is already over when alive asks.
INSTANTIATE_TEST_SUITE_P(
    Exits, ExitTest,
    ::testing::Values(ExitCase{"EndsInTime", 4000, 0, "exit 0 5000", true, "ended with 0 after 4.0 s: ok"},
                      ExitCase{"EndsWithAnotherCode", 10, 1, "exit 0", false, "ended with 1 after 0.0 s, expected 0"},
                      ExitCase{"EndsTooLate", 6000, 0, "exit 0 5000", false, "still running after 5.0 s: FAILED"},
                      ExitCase{"StillAlive", std::nullopt, 0, "alive", true, "the helper still runs: ok"},
                      ExitCase{"NotAlive", 0, 0, "alive", false, "the helper has ended: FAILED"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecondCase {
  const char* name;
  std::int64_t code;
  std::vector<std::string> lines;  // of its one session log; none: it wrote no log
  bool passes;
  const char* detail;
};

class SecondInstanceTest : public ::testing::TestWithParam<SecondCase> {};

TEST_P(SecondInstanceTest, MustBeRefusedSayingWhy) {
  const auto& row = GetParam();
  FakePlatform platform;
  FakeHelper& first = platform.add_helper();
  // The first helper has a log of its own without the refusal, so finding that text means the
  // second helper's log was read.
  first.log_lines = {{0, "Info: serving"}};
  FakeHelper& second = platform.add_helper();
  // The clock is still at 0, so the second helper is over as soon as it starts and its lines are
  // there at once. The alive step after it passes only if the session still looks at the first
  // helper.
  second.end_now(row.code);
  for (const auto& line : row.lines) {
    second.log_lines.emplace_back(0, line);
  }
  std::ostringstream out;
  EXPECT_EQ(run_session(steps_of({"start", "second-instance", "alive"}), platform, out), row.passes) << out.str();
  EXPECT_NE(out.str().find(row.detail), std::string::npos) << out.str();
  EXPECT_EQ(platform.started_with, (std::vector<std::string>{"", ""}));
}

constexpr const char* kRefusedLine =
    "[2025-01-01 12:00:00.000]: Warning: Another display helper instance holds the displays; this one ends (exit code "
    "3).";

// Exit code 3 and the log line are both needed. The failing rows take away one at a time: no log,
// a log with another reason, or the right line with code 0.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SecondInstanceTest,
    ::testing::Values(
        SecondCase{"RefusedSayingWhy",
                   3,
                   {kRefusedLine},
                   true,
                   "a second helper ended with 3 and wrote 1 session log(s) saying another instance holds the "
                   "displays: ok"},
        SecondCase{"RefusedSilently",
                   3,
                   {},
                   false,
                   "wrote 0 session log(s), expected 3 and one log saying another instance holds the displays: FAILED"},
        SecondCase{"RefusedForAnotherReason", 3, {"Error: something else"}, false, "wrote 1 session log(s), expected"},
        SecondCase{"SaysItButEndsWithAnotherCode", 0, {kRefusedLine}, false, "a second helper ended with 0 and"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostSession, KillEndsTheCurrentHelperAndDropsTheHostsPipe) {
  FakePlatform platform;
  FakeHelper& helper = well_behaved_helper(platform);
  std::ostringstream out;
  // "exit 99 0" can do without a wait because the kill has already ended the helper, and it shows
  // that the session still knows the process afterwards.
  EXPECT_TRUE(run_session(steps_of({"start", "connect", "kill", "exit 99 0"}), platform, out)) << out.str();
  EXPECT_TRUE(helper.terminated);
  EXPECT_FALSE(helper.pipe_open);
  EXPECT_NE(out.str().find("[ 3] kill: ended the helper's process (exit code 99): ok"), std::string::npos) << out.str();

  FakePlatform ended;
  // Ended before the kill step: a kill that finds nothing running must fail, or a script could
  // miss that its helper had died earlier.
  ended.add_helper().end_now(0);
  std::ostringstream ended_out;
  EXPECT_FALSE(run_session(steps_of({"start", "kill"}), ended, ended_out));
  EXPECT_NE(ended_out.str().find("kill: the helper had already ended with 0: FAILED"), std::string::npos)
      << ended_out.str();

  // No helper is added and none started, so the step has to fail before it touches a process.
  FakePlatform none;
  std::ostringstream none_out;
  EXPECT_FALSE(run_session(steps_of({"kill"}), none, none_out));
  EXPECT_NE(none_out.str().find("kill: no helper started: FAILED"), std::string::npos) << none_out.str();
}

TEST(HostSession, FileStepsWriteAndRemoveInTheStateFolder) {
  FakePlatform platform;
  platform.add_helper();
  platform.state_files["display_golden_restore.json"] = {'o', 'l', 'd'};
  std::ostringstream out;
  // The script has no start: file steps work before a helper runs, so a test can prepare the files
  // that it will find. Removing a file that was never there passes.
  EXPECT_TRUE(run_session(steps_of({"put-file display_session_current.json {\"topology\": []}",
                                    "remove-file display_golden_restore.json", "remove-file never_there.json"}),
                          platform, out))
      << out.str();
  const std::string content = "{\"topology\": []}";
  EXPECT_EQ(platform.state_files,
            (std::map<std::string, Bytes>{{"display_session_current.json", Bytes(content.begin(), content.end())}}));
  EXPECT_NE(out.str().find("[ 1] put-file: wrote display_session_current.json (16 bytes): ok"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("[ 2] remove-file: display_golden_restore.json is gone: ok"), std::string::npos);

  FakePlatform refusing;
  refusing.state_folder_writable = false;
  std::ostringstream refused_out;
  EXPECT_FALSE(run_session(steps_of({"remove-file a.json", "start"}), refusing, refused_out));
  EXPECT_NE(refused_out.str().find("[ 1] remove-file: no state folder: FAILED"), std::string::npos)
      << refused_out.str();
  // The failed first step stops the script, so the start after it must not happen.
  EXPECT_TRUE(refusing.started_with.empty());
}

TEST(HostSession, LogStepsWaitForALineWhileTheHelperRunsAndCountItAfterwards) {
  FakePlatform platform;
  FakeHelper& helper = platform.add_helper();
  // The log step begins at 0 and has to wait until 3000, when both lines appear together. It
  // accepts one or more and reports two. The helper ends at 5000, so no-log and logs read what it
  // left behind.
  helper.log_lines = {{0, "Info: started"}, {3000, "Info: restored"}, {3000, "Info: restored"}};
  helper.ends_at_ms = 5000;
  std::ostringstream out;
  EXPECT_TRUE(
      run_session(steps_of({"start", "log Info: restored", "exit 0", "no-log Error:", "logs 1"}), platform, out))
      << out.str();
  EXPECT_NE(out.str().find("[ 2] log: \"Info: restored\" found 2 time(s) in the helper's session log: ok"),
            std::string::npos);

  FakePlatform twice;
  FakeHelper& repeated = twice.add_helper();
  repeated.log_lines = {{0, "Info: restored"}, {0, "Info: restored"}};
  repeated.end_now(0);
  std::ostringstream twice_out;
  // The same two lines that satisfy log must fail log-once.
  EXPECT_FALSE(run_session(steps_of({"start", "log-once Info: restored"}), twice, twice_out));
  EXPECT_NE(twice_out.str().find("found 2 time(s) in the helper's session log: FAILED"), std::string::npos);

  FakePlatform never;
  // Ends long after the step's 15 s, so the step can stop only by its own deadline.
  never.add_helper().ends_at_ms = 100000;
  std::ostringstream never_out;
  EXPECT_FALSE(run_session(steps_of({"start", "log Info: restored"}), never, never_out));
  EXPECT_NE(never_out.str().find("found 0 time(s)"), std::string::npos);
  EXPECT_GE(never.now, 15000) << "gave up before its wait";
}

// A running helper's first lines reach its log (and its console) a moment after the step that
// made them: the count waits for them, up to its deadline, and never for a log too many.
struct LogCountCase {
  const char* name;
  std::int64_t first_line_at_ms;
  const char* step;
  bool passes;
  std::int64_t ends_by_ms;  // the session's time when the step is done
};

// gtest finds this by its name and prints the row's name in messages; without it, the struct would
// be shown as raw bytes.
void PrintTo(const LogCountCase& row, std::ostream* out) { *out << row.name; }

class LogCountWait : public ::testing::TestWithParam<LogCountCase> {};

TEST_P(LogCountWait, WaitsWhileTheHelperRunsForTheLogStillToCome) {
  const auto& row = GetParam();
  FakePlatform platform;
  FakeHelper& helper = platform.add_helper();
  helper.log_lines = {{row.first_line_at_ms, "Info: started"}};
  // Far beyond the longest wait of the table, so the helper runs through each of them.
  helper.ends_at_ms = 100000;
  std::ostringstream out;
  EXPECT_EQ(run_session(steps_of({"start", row.step}), platform, out), row.passes) << out.str();
  // The end of the session gives a helper that still runs a second for its last lines.
  const std::int64_t step_ended_at = platform.now - 1000;
  // The 200 ms either way leave room for the interval at which the session looks again. For the
  // rows at 0 the lower bound is below zero, and the upper one shows that nothing was waited for.
  EXPECT_GE(step_ended_at, row.ends_by_ms - 200) << out.str();
  EXPECT_LE(step_ended_at, row.ends_by_ms + 200) << out.str();
}

// With "logs 0" the count is settled at the first look. No log yet passes at once, although a line
// comes at 3000; one log already there fails at once, since waiting cannot make it fewer.
INSTANTIATE_TEST_SUITE_P(Counts, LogCountWait,
                         ::testing::Values(LogCountCase{"ComesWithinTheWait", 3000, "logs 1", true, 3000},
                                           LogCountCase{"ComesTooLate", 20000, "logs 1", false, 15000},
                                           LogCountCase{"NoneExpectedWaitsForNothing", 3000, "logs 0", true, 0},
                                           LogCountCase{"OneTooManyFailsAtOnce", 0, "logs 0", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostSession, VanishDropsTheHostsEndAndAHelperThatLeftBreaksThePipe) {
  FakePlatform platform;
  FakeHelper& helper = well_behaved_helper(platform);
  std::ostringstream out;
  EXPECT_TRUE(run_session(steps_of({"start", "connect", "vanish"}), platform, out)) << out.str();
  EXPECT_FALSE(helper.pipe_open);
  EXPECT_NE(out.str().find("dropped the host's end of the pipe: ok"), std::string::npos);

  FakePlatform gone;
  FakeHelper& stopped = well_behaved_helper(gone);
  // The stop ends this helper at once and closes its pipe. no-reply takes a closed pipe as silence
  // and passes.
  stopped.exit_code_after_stop = 0;
  std::ostringstream gone_out;
  EXPECT_TRUE(run_session(steps_of({"start", "connect", "stop", "no-reply", "exit 0 0"}), gone, gone_out))
      << gone_out.str();
  EXPECT_NE(gone_out.str().find("[ 4] no-reply: the helper closed the pipe: ok"), std::string::npos);

  FakePlatform unconnected;
  // Started but never connected, so the heartbeat has to fail instead of using a pipe that isn't
  // there.
  unconnected.add_helper();
  std::ostringstream unconnected_out;
  EXPECT_FALSE(run_session(steps_of({"start", "heartbeat"}), unconnected, unconnected_out));
  EXPECT_NE(unconnected_out.str().find("[ 2] heartbeat: not connected: FAILED"), std::string::npos);
}

TEST(HostSession, AHelperThatCannotStartFailsTheStep) {
  FakePlatform platform;
  std::ostringstream out;
  EXPECT_FALSE(run_session(steps_of({"start --restore"}), platform, out));
  // The text after the word start reaches the platform as the helper's arguments, and it is
  // recorded even though this start fails.
  EXPECT_EQ(platform.started_with, (std::vector<std::string>{"--restore"}));
  EXPECT_NE(out.str().find("cannot start the helper: no such program: FAILED"), std::string::npos) << out.str();
}

// A helper whose state folder is a file writes no session log: what it says is on its console,
// and the folder is back at the end however the session went.
TEST(HostSession, AStateFolderBlockedForTheSessionIsPutBackAndTheConsoleIsRead) {
  // The second pass leaves the line out, so the console step fails and the session stops early.
  // The folder has to be put back then as well.
  for (const bool says_it : {true, false}) {
    FakePlatform platform;
    FakeHelper& helper = platform.add_helper();
    helper.ends_at_ms = 1000;
    if (says_it) {
      // Goes to console_lines and not to log_lines, so session_logs stays empty and the report has
      // to show the console instead.
      helper.console_lines = {{500, "[2025-01-01 12:00:00.500]: Error: The snapshot folder C:\\x cannot be written"}};
    }
    std::ostringstream out;
    const bool passed = run_session(
        steps_of({"block-state-folder", "start", "console Error: The snapshot folder", "exit 0"}), platform, out);
    EXPECT_EQ(passed, says_it) << out.str();
    // The script has no unblock step, so it is run_session itself that has to undo the block.
    EXPECT_FALSE(platform.state_folder_blocked) << out.str();
    EXPECT_NE(out.str().find("put the state folder back"), std::string::npos) << out.str();
    if (says_it) {
      EXPECT_NE(out.str().find("wrote no session log; its console:\n[2025-01-01 12:00:00.500]: Error:"),
                std::string::npos)
          << out.str();
    }
  }
}

}  // namespace
}  // namespace scripted_host
