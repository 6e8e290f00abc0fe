/*
 * Plays a parsed script against display helper processes and one control pipe, and prints a line
 * for each step it runs. The run loop hands a step to run_step, which picks the handler; the
 * handler answers with an Outcome whose text goes into the printed line. The handlers share the
 * list of started helpers, whose last entry is the one later steps address, and a single pipe that
 * connect replaces and start, vanish and kill drop. The first failed outcome stops the loop, and
 * finish follows either way: it closes the pipe, ends helpers that still run, puts a blocked state
 * folder back and only then prints the logs.
 */
#include "tools/scripted_host/host_session.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace scripted_host {
namespace {

constexpr int kSendTimeoutMs = 5000;
// An Apply holds the helper's command worker through validation, the apply and two
// verifications; everything queued behind it waits as long.
constexpr std::int64_t kReplyTimeoutMs = 30000;
// Longest single wait inside receive_reply, and also the pause between two looks at a log or the
// console.
constexpr std::int64_t kReceiveSliceMs = 200;
// Pause between two attempts to reach the control pipe.
constexpr std::int64_t kRetryMs = 100;
constexpr std::int64_t kSecondInstanceExitMs = 20000;
// second_instance spells this number out in its failure text, so the two change together.
constexpr std::int64_t kRefusedInstanceCode = 3;
// Granted to each helper in turn at the end of a run, so several running helpers add up.
constexpr std::int64_t kLastLinesMs = 1000;
constexpr std::int64_t kKilledExitMs = 10000;
// What a refused helper writes to its console and its log.
constexpr char kAnotherInstanceText[] = "Another display helper instance holds the displays";

// The detail is printed on success as well as on failure, so it has to read well before both ":
// ok" and ": FAILED".
struct Outcome {
  bool ok = true;
  std::string detail;
};

Outcome passed(std::string detail) { return {true, std::move(detail)}; }
Outcome failed(std::string detail) { return {false, std::move(detail)}; }

// Rounds to one decimal: 30000 gives "30.0 s" and 1234 gives "1.2 s".
std::string seconds_text(std::int64_t ms) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(1) << static_cast<double>(ms) / 1000.0 << " s";
  return text.str();
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty part matches at every position and yields the length plus one, which is 1
// even for an empty text.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// What a reply means, for the printed line.
std::string reply_meaning(const Bytes& reply) {
  // Compares the whole reply, so a heartbeat byte with more bytes behind it does not count as one.
  if (reply == Bytes{kHeartbeat}) {
    return "Heartbeat";
  }
  // The size is tested first because reply[1] is read next. Bytes 06 00 followed by the letters of
  // Invalid read as: ApplyResult: refused, "Invalid".
  if (reply.size() >= 2 && reply[0] == kApplyResult) {
    std::string meaning = reply[1] == 1 ? "ApplyResult: applied" : "ApplyResult: refused";
    if (reply.size() > 2) {
      meaning += ", \"" + std::string(reply.begin() + 2, reply.end()) + "\"";
    }
    return meaning;
  }
  return "not a reply the helper sends";
}

class SessionRunner {
 public:
  SessionRunner(HostPlatform& platform, std::ostream& out) : platform_(platform), out_(out) {}

  // Keeps a pointer into `steps` for the closing message, so the vector must stay unchanged until
  // this returns.
  bool run(const std::vector<Step>& steps) {
    std::size_t done = 0;
    for (const auto& step : steps) {
      const Outcome outcome = run_step(step);
      out_ << '[' << std::setw(2) << step.line << "] " << step.word << ": " << outcome.detail
           << (outcome.ok ? ": ok" : ": FAILED") << '\n'
           << std::flush;
      if (!outcome.ok) {
        failed_step_ = &step;
        break;
      }
      // Reached by passed steps only: when the third of five fails, the summary says 2 of 5
      // passed.
      ++done;
    }
    // Runs before the summary so that the verdict is the last thing printed, below all the logs.
    finish();
    if (failed_step_ != nullptr) {
      out_ << "scripted host: FAILED at line " << failed_step_->line << " (" << failed_step_->word << "), " << done
           << " of " << steps.size() << " steps passed\n";
      return false;
    }
    out_ << "scripted host: all " << steps.size() << " steps passed\n";
    return true;
  }

 private:
  // The script line is kept beside the process so that finish can tell several helpers apart.
  struct Started {
    std::unique_ptr<HelperProcess> process;
    int line = 0;
  };

  // The switch has no default, which lets a compiler warn about a StepKind without a case; the
  // return behind it covers a value outside the enumeration.
  Outcome run_step(const Step& step) {
    switch (step.kind) {
      case StepKind::Start:
        return start(step);
      case StepKind::Connect:
        return connect(step);
      case StepKind::Vanish:
        // Destroys the pipe object and sends nothing beforehand. Without a connection there is
        // nothing to drop, and the step fails.
        if (!pipe_) {
          return failed("not connected");
        }
        pipe_.reset();
        return passed("dropped the host's end of the pipe");
      case StepKind::Message:
        return message(step);
      case StepKind::Send:
        return send_only(step.bytes);
      case StepKind::Expect:
        return expect(step);
      case StepKind::NoReply:
        return no_reply(step);
      case StepKind::Sleep:
        platform_.sleep_ms(step.number);
        return passed("slept " + std::to_string(step.number) + " ms");
      case StepKind::Exit:
        return expect_exit(step);
      case StepKind::Alive:
        // A wait of 0 only asks whether the process has ended. The null test has to come first, as
        // the second condition goes through the pointer.
        return current() == nullptr                      ? failed("no helper started")
               : current()->wait_for_exit(0).has_value() ? failed("the helper has ended")
                                                         : passed("the helper still runs");
      case StepKind::Kill:
        return kill();
      case StepKind::SecondInstance:
        return second_instance();
      case StepKind::PutFile:
        return state_file(step, true);
      case StepKind::RemoveFile:
        return state_file(step, false);
      case StepKind::Log:
      case StepKind::LogOnce:
      case StepKind::NoLog:
        return log_line(step);
      case StepKind::Logs:
        return log_count(step);
      case StepKind::Console:
        return console_line(step);
      case StepKind::BlockStateFolder:
        return block_state_folder(true);
      case StepKind::UnblockStateFolder:
        return block_state_folder(false);
    }
    return failed("unknown step");
  }

  // Null until the first start succeeds. The pointer leads to the process object itself, not into
  // the vector, so it stays valid when helpers_ grows.
  HelperProcess* current() { return helpers_.empty() ? nullptr : helpers_.back().process.get(); }

  // A helper started earlier is not ended here: it stays in helpers_, runs on beside the new one,
  // and finish deals with it. When the start fails, the list and the pipe stay as they were.
  Outcome start(const Step& step) {
    std::string error;
    auto process = platform_.start_helper(step.argument, error);
    if (!process) {
      return failed("cannot start the helper: " + error);
    }
    std::string detail = "started the helper";
    if (!step.argument.empty()) {
      detail += " with " + step.argument;
    }
    detail += " (" + process->description() + ")";
    // Moves the process away, so its description has to be read before this.
    helpers_.push_back({std::move(process), step.line});
    // The old connection belonged to an earlier helper; the script must connect again before it
    // can send.
    pipe_.reset();
    return passed(detail);
  }

  Outcome connect(const Step& step) {
    if (current() == nullptr) {
      return failed("no helper started");
    }
    // Dropped before the first attempt, so this runner holds at most one connection at a time.
    pipe_.reset();
    const auto begin = platform_.now_ms();
    while (true) {
      // Asked in each round before the attempt: a helper that has ended will serve no pipe, and
      // the step then fails at once with the exit code instead of using up its time.
      if (const auto code = current()->wait_for_exit(0)) {
        return failed("the helper ended with " + std::to_string(*code) + " before it served its pipe");
      }
      pipe_ = platform_.connect_control_pipe();
      if (pipe_) {
        return passed("connected as the host after " + seconds_text(platform_.now_ms() - begin));
      }
      // Checked after the attempt, so even a limit of 0 ms gets one try.
      if (platform_.now_ms() - begin >= step.timeout_ms) {
        return failed("no control pipe within " + seconds_text(step.timeout_ms));
      }
      platform_.sleep_ms(kRetryMs);
    }
  }

  // Passes once the bytes are sent and reads nothing; a reply stays for a later step to fetch.
  Outcome send_only(const Bytes& bytes) {
    if (!pipe_) {
      return failed("not connected");
    }
    if (!pipe_->send(bytes, kSendTimeoutMs)) {
      return failed("could not send " + hex_text(bytes));
    }
    return passed("sent " + hex_text(bytes));
  }

  Outcome message(const Step& step) {
    Outcome sent = send_only(step.bytes);
    // A failed send is reported as it is, since waiting for its reply could only add a timeout.
    // Without a reply rule the sent bytes are the whole result.
    if (!sent.ok || step.reply == ReplyRule::None) {
      return sent;
    }
    Bytes reply;
    Outcome got = receive_reply(kReplyTimeoutMs, reply);
    // Both halves go into one line, so a missing reply still shows which message it belonged to.
    const std::string detail = sent.detail + "; " + got.detail;
    if (!got.ok) {
      return failed(detail);
    }
    // Guards the reads of reply[1] below, which are reached only when this holds.
    const bool apply_result = reply.size() >= 2 && reply[0] == kApplyResult;
    switch (step.reply) {
      case ReplyRule::Heartbeat:
        return reply == Bytes{kHeartbeat} ? passed(detail) : failed(detail + ", expected fe");
      case ReplyRule::ApplySucceeded:
        return apply_result && reply[1] == 1 ? passed(detail) : failed(detail + ", expected 06 01");
      case ReplyRule::ApplyRefused:
        // A refusal must carry a text: 06 00 alone fails, while 06 00 and at least one more byte
        // passes. A success may carry further bytes.
        return apply_result && reply[1] == 0 && reply.size() > 2 ? passed(detail)
                                                                 : failed(detail + ", expected 06 00 and a text");
      // Returned above already; listed so that the switch names each rule.
      case ReplyRule::None:
        break;
    }
    return passed(detail);
  }

  Outcome expect(const Step& step) {
    Bytes reply;
    Outcome got = receive_reply(kReplyTimeoutMs, reply);
    if (!got.ok) {
      return got;
    }
    // The size test must come before std::equal, which reads as many bytes from the reply as the
    // step holds. With a prefix of 06 00, the reply 06 00 49 passes and a lone 06 does not;
    // without a prefix only the identical bytes pass.
    const bool matches = step.prefix ? reply.size() >= step.bytes.size() &&
                                           std::equal(step.bytes.begin(), step.bytes.end(), reply.begin())
                                     : reply == step.bytes;
    return matches ? passed(got.detail)
                   : failed(got.detail + ", expected " + hex_text(step.bytes) + (step.prefix ? " .." : ""));
  }

  // Turns the outcome of receive_reply round: a reply fails the step, and its absence passes, with
  // the detail telling whether the time ran out or the pipe was closed.
  Outcome no_reply(const Step& step) {
    Bytes reply;
    Outcome got = receive_reply(step.timeout_ms, reply);
    if (got.ok) {
      return failed(got.detail);
    }
    return passed(got.detail);
  }

  // One reply within the time; the detail names what came or why nothing did.
  Outcome receive_reply(std::int64_t timeout_ms, Bytes& reply) {
    if (!pipe_) {
      return failed("not connected");
    }
    const auto begin = platform_.now_ms();
    while (true) {
      // Computed anew in each round, so the slices together keep to the limit: with 1000 ms
      // allowed and 900 gone, the next receive waits 100 ms, not 200.
      const auto left = timeout_ms - (platform_.now_ms() - begin);
      if (left <= 0) {
        return failed("no reply within " + seconds_text(timeout_ms));
      }
      std::size_t read = 0;
      const auto result = pipe_->receive(buffer_, read, static_cast<int>(std::min(left, kReceiveSliceMs)));
      if (result == platf::dxgi::PipeResult::Success) {
        // Only the first `read` bytes belong to this reply; what lies behind them may be left from
        // an earlier one.
        reply.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(read));
        return passed("reply " + hex_text(reply) + " (" + reply_meaning(reply) + ")");
      }
      // A slice that timed out just goes round again; any other result means that the connection
      // can bring no reply.
      if (result != platf::dxgi::PipeResult::Timeout) {
        return failed(result == platf::dxgi::PipeResult::BrokenPipe ? "the helper closed the pipe"
                                                                    : "the pipe is no longer connected");
      }
    }
  }

  // step.number is the expected exit code and step.timeout_ms the limit. A helper that ends in
  // time with another code fails, and the detail names both codes.
  Outcome expect_exit(const Step& step) {
    if (current() == nullptr) {
      return failed("no helper started");
    }
    const auto begin = platform_.now_ms();
    const auto code = current()->wait_for_exit(step.timeout_ms);
    if (!code) {
      return failed("still running after " + seconds_text(step.timeout_ms));
    }
    const std::string detail =
        "the helper ended with " + std::to_string(*code) + " after " + seconds_text(platform_.now_ms() - begin);
    return *code == step.number ? passed(detail) : failed(detail + ", expected " + std::to_string(step.number));
  }

  // As a crash would: nothing of the helper's own runs any more, its files and the displays stay as
  // they are.
  Outcome kill() {
    if (current() == nullptr) {
      return failed("no helper started");
    }
    // An earlier end fails the step, because the script would otherwise go on as if the kill had
    // cut the helper short.
    if (const auto code = current()->wait_for_exit(0)) {
      return failed("the helper had already ended with " + std::to_string(*code));
    }
    pipe_.reset();
    current()->terminate();
    // The step passes only once the process is gone. Its exit code is shown but not judged. The
    // helper stays the current one, so log and console steps can still examine it.
    const auto code = current()->wait_for_exit(kKilledExitMs);
    return code ? passed("ended the helper's process (exit code " + std::to_string(*code) + ")")
                : failed("the helper still runs after " + seconds_text(kKilledExitMs));
  }

  // The second process is held in a local variable and not in helpers_: later steps keep talking
  // to the first helper, the pipe is untouched, and finish does not print this one's log.
  Outcome second_instance() {
    std::string error;
    auto second = platform_.start_helper("", error);
    if (!second) {
      return failed("cannot start a second helper: " + error);
    }
    const auto code = second->wait_for_exit(kSecondInstanceExitMs);
    if (!code) {
      return failed("a second helper still runs after " + seconds_text(kSecondInstanceExitMs));
    }
    const auto logs = second->session_logs();
    // Exactly one log with exactly one mention is accepted; two logs, or the text written twice,
    // fail the step. The size test also protects front() from an empty list.
    const bool said_why = logs.size() == 1 && occurrences(logs.front().text, kAnotherInstanceText) == 1;
    const std::string detail = "a second helper ended with " + std::to_string(*code) + " and wrote " +
                               std::to_string(logs.size()) + " session log(s)" +
                               (said_why ? " saying another instance holds the displays" : "");
    return *code == kRefusedInstanceCode && said_why
               ? passed(detail)
               : failed(detail + ", expected 3 and one log saying another instance holds the displays");
  }

  Outcome state_file(const Step& step, bool put) {
    std::string error;
    // The condition itself does the work: `put` selects which of the two calls is made. No helper
    // is needed, so a script can prepare files before its first start.
    if (put ? platform_.write_state_file(step.file, step.bytes, error)
            : platform_.remove_state_file(step.file, error)) {
      return passed(put ? "wrote " + step.file + " (" + std::to_string(step.bytes.size()) + " bytes)"
                        : step.file + " is gone");
    }
    return failed(error);
  }

  // Joins all session logs of the current helper, so counts run across them: one mention in each
  // of two logs makes 2. Callers check current() for null first.
  std::string log_text() {
    std::string text;
    for (const auto& log : current()->session_logs()) {
      text += log.text;
    }
    return text;
  }

  Outcome log_line(const Step& step) {
    if (current() == nullptr) {
      return failed("no helper started");
    }
    const auto begin = platform_.now_ms();
    // The only look for log-once and no-log, which judge what is there now; the loop below waits
    // for the plain log step alone.
    std::size_t count = occurrences(log_text(), step.argument);
    // The helper writes its log asynchronously: a line it is about to write may still come.
    while (step.kind == StepKind::Log && count == 0 && platform_.now_ms() - begin < step.timeout_ms &&
           !current()->wait_for_exit(0).has_value()) {
      platform_.sleep_ms(kReceiveSliceMs);
      count = occurrences(log_text(), step.argument);
    }
    const std::string detail =
        "\"" + step.argument + "\" found " + std::to_string(count) + " time(s) in the helper's session log";
    // A count of 2 passes log but fails log-once and no-log; a count of 0 passes only no-log.
    const bool ok = step.kind == StepKind::Log ? count > 0 : step.kind == StepKind::LogOnce ? count == 1 : count == 0;
    return ok ? passed(detail) : failed(detail);
  }

  Outcome console_line(const Step& step) {
    if (current() == nullptr) {
      return failed("no helper started");
    }
    const auto begin = platform_.now_ms();
    std::size_t count = occurrences(current()->console_text(), step.argument);
    // Skipped when the text is already there. The wait also ends when the helper does, so a
    // missing text need not cost the full time.
    while (count == 0 && platform_.now_ms() - begin < step.timeout_ms && !current()->wait_for_exit(0).has_value()) {
      platform_.sleep_ms(kReceiveSliceMs);
      count = occurrences(current()->console_text(), step.argument);
    }
    const std::string detail =
        "\"" + step.argument + "\" found " + std::to_string(count) + " time(s) on the helper's console";
    return count > 0 ? passed(detail) : failed(detail);
  }

  Outcome block_state_folder(bool blocked) {
    std::string error;
    if (!platform_.block_state_folder(blocked, error)) {
      return failed(error);
    }
    // Set only after the change succeeded, so that finish restores the folder exactly when a block
    // is still in force.
    state_folder_blocked_ = blocked;
    return passed(blocked ? "a file stands where the state folder was" : "the state folder is back");
  }

  Outcome log_count(const Step& step) {
    if (current() == nullptr) {
      return failed("no helper started");
    }
    const auto begin = platform_.now_ms();
    // The loop below waits only while there are too few. More logs than expected end the wait at
    // once and fail, and an expected 0 is judged on this first look.
    auto count = current()->session_logs().size();
    // A log counts once it holds a line the helper also printed, and the helper writes both
    // asynchronously: the lines of the steps before may still come. A count only grows.
    while (static_cast<std::int64_t>(count) < step.number && platform_.now_ms() - begin < step.timeout_ms &&
           !current()->wait_for_exit(0).has_value()) {
      platform_.sleep_ms(kReceiveSliceMs);
      count = current()->session_logs().size();
    }
    const std::string detail = "the helper wrote " + std::to_string(count) + " session log(s)";
    return static_cast<std::int64_t>(count) == step.number
               ? passed(detail)
               : failed(detail + ", expected " + std::to_string(step.number));
  }

  // Ends what still runs, then shows what each helper logged.
  void finish() {
    pipe_.reset();
    for (auto& helper : helpers_) {
      // A moment first, so the lines of the last step reach its log before the helper is ended.
      if (!helper.process->wait_for_exit(kLastLinesMs).has_value()) {
        out_ << "the helper started at line " << helper.line << " still ran at the end of the script; ended it\n";
        helper.process->terminate();
      }
    }
    // Comes after the loop that ends the helpers, so the folder is not swapped while they are
    // still at work. A failure here is printed but does not change the verdict.
    if (state_folder_blocked_) {
      std::string error;
      out_ << (platform_.block_state_folder(false, error) ? "put the state folder back\n"
                                                          : "could not put the state folder back: " + error + "\n");
    }
    // A second pass, so that the logs are read after every helper has been dealt with.
    for (auto& helper : helpers_) {
      const auto logs = helper.process->session_logs();
      // Without a session log the console output is the only trace of what the helper did.
      if (logs.empty()) {
        out_ << "--- the helper started at line " << helper.line << " (" << helper.process->description()
             << ") wrote no session log; its console:\n"
             << helper.process->console_text();
      }
      for (const auto& log : logs) {
        out_ << "--- session log of the helper started at line " << helper.line << " (" << helper.process->description()
             << "): " << log.name << '\n'
             << log.text;
        // Keeps the next heading on a line of its own when a log breaks off in the middle of a
        // line.
        if (!log.text.empty() && log.text.back() != '\n') {
          out_ << '\n';
        }
      }
    }
    out_ << std::flush;
  }

  // Both references belong to the caller and must outlive the runner.
  HostPlatform& platform_;
  std::ostream& out_;
  // In start order, and entries are never removed: ended and killed helpers remain for the final
  // printout.
  std::vector<Started> helpers_;
  // Null means not connected, which the sending and receiving steps test for.
  std::unique_ptr<platf::dxgi::INamedPipe> pipe_;
  const Step* failed_step_ = nullptr;
  bool state_folder_blocked_ = false;
  // As large as the helper's own receive buffer.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
};

}  // namespace

// A new runner for each call, so no helper, pipe or blocked folder carries over. An empty list
// passes with "all 0 steps passed"; main turns such a script away beforehand.
bool run_session(const std::vector<Step>& steps, HostPlatform& platform, std::ostream& out) {
  return SessionRunner(platform, out).run(steps);
}

}  // namespace scripted_host
