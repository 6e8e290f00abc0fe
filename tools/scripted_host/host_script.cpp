#include "tools/scripted_host/host_script.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace scripted_host {
namespace {

// Waits in milliseconds for steps that name none of their own.
constexpr std::int64_t kDefaultConnectMs = 30000;
constexpr std::int64_t kDefaultNoReplyMs = 1000;
constexpr std::int64_t kDefaultExitMs = 60000;
constexpr std::int64_t kDefaultLogMs = 15000;
// Longer than any wait a session needs, short enough that a typo cannot hang a test run.
constexpr std::int64_t kLongestWaitMs = 600000;
// Half the largest frame the pipe accepts. The helper receives into 64 KiB, so a larger payload is
// for trying what it does with a frame that cannot reach it whole.
constexpr std::int64_t kDeepestNesting = 0x100000;

// Ties a script word to the type byte that opens its message, and to the reply expected when the
// step is not a plain send.
struct MessageWord {
  std::string_view word;
  std::uint8_t type;
  bool takes_payload;
  ReplyRule reply;
};

// apply and apply-refused share a type byte and differ only in the reply expected, so the message
// alone does not tell them apart.
constexpr std::array<MessageWord, 9> kMessageWords{{
    {"heartbeat", kHeartbeat, true, ReplyRule::Heartbeat},
    {"snapshot", kSnapshotOnly, true, ReplyRule::None},
    {"golden", kExportGolden, true, ReplyRule::None},
    {"apply", kApply, true, ReplyRule::ApplySucceeded},
    {"apply-refused", kApply, true, ReplyRule::ApplyRefused},
    {"revert", kRevert, false, ReplyRule::None},
    {"disarm", kDisarm, true, ReplyRule::None},
    {"reset", kResetPersistence, true, ReplyRule::None},
    {"stop", kStop, false, ReplyRule::None},
}};

// Steps that take no argument.
constexpr std::array<std::pair<std::string_view, StepKind>, 6> kBareWords{{
    {"vanish", StepKind::Vanish},
    {"alive", StepKind::Alive},
    {"kill", StepKind::Kill},
    {"second-instance", StepKind::SecondInstance},
    {"block-state-folder", StepKind::BlockStateFolder},
    {"unblock-state-folder", StepKind::UnblockStateFolder},
}};

// A file step may name a file of the helper's state folder, never one elsewhere.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// The result is a view into the caller's text and lives no longer than it. Text made only of
// blanks gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The whole text must be one decimal number within the inclusive range. Since ptr must reach the
// end, "12x" is refused, as are a leading plus sign, blanks and values that overflow 64 bits.
std::optional<std::int64_t> parse_number(std::string_view text, std::int64_t lowest, std::int64_t highest) {
  std::int64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end || value < lowest || value > highest) {
    return std::nullopt;
  }
  return value;
}

// Splits off the first blank-separated word.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
  const auto space = text.find_first_of(" \t");
  if (space == std::string_view::npos) {
    return {text, {}};
  }
  return {text.substr(0, space), trim(text.substr(space))};
}

class LineParser {
 public:
  LineParser(const std::filesystem::path& base, Step& step, std::string& error)
      : base_(base), step_(step), error_(error) {}

  bool parse(std::string_view word, std::string_view argument) {
    step_.word = std::string(word);
    step_.argument = std::string(argument);
    for (const auto& message : kMessageWords) {
      if (word == message.word) {
        return parse_message(message, argument);
      }
    }
    if (word == "start") {
      step_.kind = StepKind::Start;
      return true;
    }
    if (word == "connect") {
      step_.kind = StepKind::Connect;
      return optional_wait(argument, kDefaultConnectMs);
    }
    for (const auto& [bare, kind] : kBareWords) {
      if (word == bare) {
        step_.kind = kind;
        return no_argument(argument);
      }
    }
    if (word == "put-file" || word == "remove-file") {
      const bool put = word == "put-file";
      step_.kind = put ? StepKind::PutFile : StepKind::RemoveFile;
      const auto [name, rest] = first_word(argument);
      step_.file = std::string(name);
      if (!plain_file_name(name)) {
        return fail_if(true, "needs a plain file name (no folder, not . or ..)");
      }
      if (!put) {
        return fail_if(!rest.empty(), "takes one file name");
      }
      std::string content;
      if (rest.empty() || !payload_text(rest, content)) {
        return error_.empty() ? fail_if(true, "needs a file name and its content: text, @file or nested:N") : false;
      }
      step_.bytes.assign(content.begin(), content.end());
      return true;
    }
    if (word == "send") {
      // "send apply {...}": the message of that step, without waiting for its reply.
      const auto [inner, rest] = first_word(argument);
      for (const auto& message : kMessageWords) {
        if (inner == message.word) {
          const bool ok = parse_message(message, rest);
          step_.kind = StepKind::Send;
          step_.reply = ReplyRule::None;
          return ok;
        }
      }
      step_.kind = StepKind::Send;
      return hex_argument(argument);
    }
    if (word == "expect") {
      step_.kind = StepKind::Expect;
      if (argument.ends_with("..")) {
        step_.prefix = true;
        argument = trim(argument.substr(0, argument.size() - 2));
        // "expect .." takes any reply.
        return fail_if(!parse_bytes(argument, step_.bytes), "needs bytes in hex or \"text\", e.g. 06 00 ..");
      }
      return hex_argument(argument);
    }
    if (word == "no-reply") {
      step_.kind = StepKind::NoReply;
      return optional_wait(argument, kDefaultNoReplyMs);
    }
    if (word == "sleep") {
      step_.kind = StepKind::Sleep;
      return number_argument(argument, 0, kLongestWaitMs, "a wait in milliseconds", step_.number);
    }
    if (word == "exit") {
      step_.kind = StepKind::Exit;
      const auto [code, wait] = first_word(argument);
      return number_argument(code, 0, 0xFFFFFFFFLL, "an exit code", step_.number) &&
             optional_wait(wait, kDefaultExitMs);
    }
    if (word == "log" || word == "log-once" || word == "no-log" || word == "console") {
      step_.kind = word == "log"        ? StepKind::Log
                   : word == "log-once" ? StepKind::LogOnce
                   : word == "no-log"   ? StepKind::NoLog
                                        : StepKind::Console;
      step_.timeout_ms = kDefaultLogMs;
      return fail_if(argument.empty(), "needs the text to look for");
    }
    if (word == "logs") {
      step_.kind = StepKind::Logs;
      step_.timeout_ms = kDefaultLogMs;
      return number_argument(argument, 0, 1000, "a count of session logs", step_.number);
    }
    error_ = "unknown step \"" + std::string(word) + "\"";
    return false;
  }

 private:
  // Builds the message as one type byte followed by the payload bytes, with no length in front.
  // Also used by send, which then replaces the kind and the reply.
  bool parse_message(const MessageWord& message, std::string_view argument) {
    step_.kind = StepKind::Message;
    step_.reply = message.reply;
    if (!message.takes_payload) {
      step_.bytes = {message.type};
      return no_argument(argument);
    }
    // Only apply insists on a payload. apply-refused and the other words that take one may go
    // without, which leaves a message of just the type byte.
    if (message.reply == ReplyRule::ApplySucceeded && argument.empty()) {
      return fail_if(true, "needs a payload: JSON text, @file or nested:N");
    }
    std::string payload;
    if (!payload_text(argument, payload)) {
      return false;
    }
    // Sized once: growing a one-byte vector by an insert trips GCC 12's false array-bounds warning.
    step_.bytes.assign(payload.size() + 1, message.type);
    // Index 0 keeps the type byte that assign wrote; the payload starts at index 1.
    std::copy(payload.begin(), payload.end(), step_.bytes.begin() + 1);
    return true;
  }

  // The payload forms: the text as written, "@file" for a file's bytes, "nested:N" for an object
  // whose one member nests N arrays: {"":[[...]]}.
  bool payload_text(std::string_view argument, std::string& payload) {
    // The prefix decides the form, so literal text that begins with @ or nested: cannot be given
    // directly and has to come from a file.
    if (argument.starts_with("@")) {
      std::filesystem::path file(std::string(argument.substr(1)));
      // Relative names are resolved against the base folder passed to parse_script, not the
      // working directory.
      if (file.is_relative()) {
        file = base_ / file;
      }
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        error_ = "cannot read " + file.generic_string();
        return false;
      }
      payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return true;
    }
    if (argument.starts_with("nested:")) {
      std::int64_t depth = 0;
      // 7 is the length of "nested:". A depth of 2 gives {"":[[]]}, and a depth of 0 is refused.
      if (!number_argument(argument.substr(7), 1, kDeepestNesting, "a nesting depth", depth)) {
        return false;
      }
      payload = "{\"\":" + std::string(static_cast<std::size_t>(depth), '[') +
                std::string(static_cast<std::size_t>(depth), ']') + "}";
      return true;
    }
    payload = std::string(argument);
    return true;
  }

  // A missing wait takes the fallback, while one that is present but malformed or out of range is
  // an error and does not fall back.
  bool optional_wait(std::string_view argument, std::int64_t fallback) {
    if (argument.empty()) {
      step_.timeout_ms = fallback;
      return true;
    }
    return number_argument(argument, 0, kLongestWaitMs, "a wait in milliseconds", step_.timeout_ms);
  }

  // Writes out only on success. On failure the error names the step, the permitted range and the
  // text found, and out keeps its old value.
  bool number_argument(std::string_view text, std::int64_t lowest, std::int64_t highest, const char* what,
                       std::int64_t& out) {
    const auto value = parse_number(text, lowest, highest);
    if (!value) {
      error_ = step_.word + " needs " + std::string(what) + " from " + std::to_string(lowest) + " to " +
               std::to_string(highest) + ", not \"" + std::string(text) + "\"";
      return false;
    }
    out = *value;
    return true;
  }

  // Refuses an empty byte list as well as malformed text: a missing argument parses without error
  // but yields no bytes, and so does a pair of quotes with nothing between them.
  bool hex_argument(std::string_view argument) {
    return fail_if(!parse_bytes(argument, step_.bytes) || step_.bytes.empty(),
                   "needs bytes in hex or \"text\", e.g. 01 00 00 00 fe");
  }

  bool no_argument(std::string_view argument) { return fail_if(!argument.empty(), "takes no argument"); }

  // Returns true when the check passed, the opposite of its argument, so that callers can return
  // the result directly as their own success value.
  bool fail_if(bool failed, const char* message) {
    if (failed) {
      error_ = step_.word + " " + message;
    }
    return !failed;
  }

  const std::filesystem::path& base_;
  Step& step_;
  std::string& error_;
};

}  // namespace

// Either every step is returned or none: the first bad line clears the steps gathered so far and
// sets the error. A script with only blanks and comments gives no steps and no error.
ParsedScript parse_script(const std::vector<std::string>& lines, const std::filesystem::path& base) {
  ParsedScript script;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto text = trim(lines[index]);
    // A # counts as a comment only at the start of the trimmed line; later in a line it belongs to
    // the argument.
    if (text.empty() || text.starts_with('#')) {
      continue;
    }
    const auto [word, argument] = first_word(text);
    Step step;
    // Counted from 1 over all lines, skipped ones included, so the number matches what an editor
    // shows.
    step.line = static_cast<int>(index + 1);
    std::string error;
    if (!LineParser(base, step, error).parse(word, argument)) {
      script.steps.clear();
      script.error = "line " + std::to_string(step.line) + ": " + error;
      return script;
    }
    script.steps.push_back(std::move(step));
  }
  return script;
}

// Accepts both LF and CRLF endings. "a\r\n\nb\n" gives "a", an empty line and "b"; the final
// newline adds no further line, and empty text gives none.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads hex digit pairs mixed with quoted text, so 01 "ab" gives 01 61 62. Blanks are skipped even
// between the two digits of a byte, so "f e" is the single byte fe. Empty text succeeds with no
// bytes. On failure out may hold the bytes read so far.
bool parse_bytes(std::string_view text, Bytes& out) {
  out.clear();
  // The first digit of an unfinished byte, or -1 when the next digit starts a new one.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      continue;
    }
    if (c == '"') {
      const auto close = text.find('"', i + 1);
      // Quoted text may not begin in the middle of a byte, and the quote has to be closed. There
      // is no escape, so the text cannot contain a quote itself.
      if (high >= 0 || close == std::string_view::npos) {
        return false;
      }
      out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                 text.begin() + static_cast<std::ptrdiff_t>(close));
      // Moves to the closing quote; the loop's increment then steps past it.
      i = close;
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  // A leftover first digit means an odd number of digits, so "01 0" is refused.
  return high < 0;
}

// Shows at most limit bytes and adds the full size only when some are left out: 01 00 ff with a
// limit of 2 gives "01 00 ... (3 bytes)".
std::string hex_text(const Bytes& bytes, std::size_t limit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  const std::size_t shown = std::min(bytes.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  if (shown < bytes.size()) {
    text += " ... (" + std::to_string(bytes.size()) + " bytes)";
  }
  return text;
}

}  // namespace scripted_host
