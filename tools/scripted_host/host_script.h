#pragma once

// The step language of the scripted host: one step a line (or a command-line argument), a
// keyword and the rest of the line as its argument. Parsing is complete before anything runs,
// so a typo in the last line never leaves a half-run session behind.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace scripted_host {

using Bytes = std::vector<std::uint8_t>;

enum class StepKind {
  Start,               // start [ARGS]: start the helper with these arguments; it becomes the current helper
  Connect,             // connect [MS]: connect to the control pipe as the host does, while the helper runs
  Vanish,              // vanish: drop the host's end of the pipe without a word, as a crashed host would
  Message,             // heartbeat|snapshot|golden|apply|apply-refused|revert|disarm|reset|stop [PAYLOAD]
  Send,                // send BYTES | send WORD [PAYLOAD]: message bytes (the pipe adds the frame), no reply read
  Expect,              // expect BYTES [..]: the next reply is these bytes (with "..": starts with them)
  NoReply,             // no-reply [MS]: nothing arrives within MS
  Sleep,               // sleep MS
  Exit,                // exit CODE [MS]: the current helper ends with CODE within MS
  Alive,               // alive: the current helper still runs
  Kill,                // kill: end the current helper's process where it stands, as a crash would
  SecondInstance,      // second-instance: another helper is refused (exit 3) and logs that another instance holds the
                       // displays
  PutFile,             // put-file NAME PAYLOAD: NAME in the helper's state folder holds the payload
  RemoveFile,          // remove-file NAME: NAME is gone from the helper's state folder
  Log,                 // log TEXT: the current helper's session log holds the line part (waits while it runs)
  LogOnce,             // log-once TEXT: ... exactly once
  NoLog,               // no-log TEXT: ... not at all
  Logs,                // logs N: the current helper wrote N session logs
  Console,             // console TEXT: the current helper's console output holds the line part (waits while it runs)
  BlockStateFolder,    // block-state-folder: a file stands where the helper's state folder was (put back at the end)
  UnblockStateFolder,  // unblock-state-folder: the state folder is back as it was
};

// What a Message step expects back.
enum class ReplyRule {
  None,            // no reply is read
  Heartbeat,       // the single byte fe
  ApplySucceeded,  // 06 01
  ApplyRefused,    // 06 00 followed by an error text
};

struct Step {
  StepKind kind = StepKind::Sleep;
  std::string word;      // the keyword as written, for the printed step
  std::string argument;  // the rest of the line, trimmed
  std::string file;      // PutFile and RemoveFile: a plain file name
  Bytes bytes;           // Message and Send: the message; Expect: the reply; PutFile: the content
  bool prefix = false;   // Expect: the reply only has to start with `bytes`
  ReplyRule reply = ReplyRule::None;
  std::int64_t number = 0;      // Exit: the code; Logs: the count; Sleep: milliseconds
  std::int64_t timeout_ms = 0;  // Connect, NoReply, Exit, Log, Logs
  int line = 0;                 // 1-based line or argument number, for messages
};

struct ParsedScript {
  std::vector<Step> steps;
  std::string error;  // empty when every line parsed: "line 3: ..."
};

// Message types of the control protocol the host sends.
inline constexpr std::uint8_t kApply = 1;
inline constexpr std::uint8_t kRevert = 2;
inline constexpr std::uint8_t kResetPersistence = 3;
inline constexpr std::uint8_t kExportGolden = 4;
inline constexpr std::uint8_t kApplyResult = 6;
inline constexpr std::uint8_t kDisarm = 7;
inline constexpr std::uint8_t kSnapshotOnly = 8;
inline constexpr std::uint8_t kHeartbeat = 254;
inline constexpr std::uint8_t kStop = 255;

// One line each; blank lines and lines starting with '#' are skipped. A payload "@file" is read
// from `base` / file when the file name is relative.
ParsedScript parse_script(const std::vector<std::string>& lines, const std::filesystem::path& base);

// The lines of a script text, CR LF or LF.
std::vector<std::string> split_lines(std::string_view text);

// Hex digits ("01 fe", "01fe") and text in double quotes, taken byte for byte without escapes
// (06 00 "Invalid"); false for an odd digit count, an unclosed quote or any other character.
bool parse_bytes(std::string_view text, Bytes& out);

// Lower-case hex pairs separated by spaces; past `limit` bytes "... (N bytes)".
std::string hex_text(const Bytes& bytes, std::size_t limit = 24);

}  // namespace scripted_host
