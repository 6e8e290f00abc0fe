/*
 * Feeds lines of script text to parse_script and compares the steps or the error that come back.
 * Two tables hold single lines: one of lines that must parse into exactly one step, one of lines
 * that must be refused with an exact message. The separate tests after them cover what a single
 * line can't show, such as line numbers across comments and blanks, payloads read from a file,
 * line endings and the hex output. Nothing here starts a helper or runs a step.
 */
#include "tools/scripted_host/host_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace scripted_host {
namespace {

// Allocates one byte more than the payload, all filled with the type, then overwrites everything
// from index 1 on, so the type survives only in front. with_type(kApply, "{}") gives three bytes:
// the type, '{' and '}'. An empty payload gives the type alone.
Bytes with_type(std::uint8_t type, std::string_view payload) {
  Bytes bytes(payload.size() + 1, type);
  std::copy(payload.begin(), payload.end(), bytes.begin() + 1);
  return bytes;
}

// The defaults stand for what a step holds when its line says nothing about that field, so a row
// names only what differs. Rows are filled by position: one that sets prefix or file has to spell
// out every field before it.
struct GoodLine {
  const char* name;
  const char* line;
  StepKind kind;
  Bytes bytes;
  // A row that leaves this out demands that the step has no reply rule. That is what tells "send
  // heartbeat" from "heartbeat": the same bytes, but no reply is judged.
  ReplyRule reply = ReplyRule::None;
  std::int64_t number = 0;
  // Zero is checked like any other value, so a step that must not wait fails its row if the parser
  // gives it a default wait.
  std::int64_t timeout_ms = 0;
  bool prefix = false;
  std::string file{};
};

class GoodLineTest : public ::testing::TestWithParam<GoodLine> {};

TEST_P(GoodLineTest, ParsesIntoItsStep) {
  const auto& row = GetParam();
  // The second argument is the folder that @file payloads are read from. No row of this table uses
  // one, so "." will do.
  const auto script = parse_script({row.line}, ".");
  ASSERT_EQ(script.error, "");
  // Both checks above the indexing are ASSERTs, because steps[0] on an empty list would be
  // undefined behaviour instead of a failed test.
  ASSERT_EQ(script.steps.size(), 1u);
  const Step& step = script.steps[0];
  EXPECT_EQ(step.kind, row.kind);
  EXPECT_EQ(step.bytes, row.bytes);
  EXPECT_EQ(step.reply, row.reply);
  EXPECT_EQ(step.number, row.number);
  EXPECT_EQ(step.timeout_ms, row.timeout_ms);
  EXPECT_EQ(step.prefix, row.prefix);
  EXPECT_EQ(step.file, row.file);
}

// The rows pin the defaults as well as the syntax: 30000 ms for connect, 1000 for no-reply, 60000
// for exit and 15000 for log, logs and console. Spaces around a payload go, spaces inside it stay:
// "heartbeat  {}  " carries "{}", while put-file keeps both blanks in {"a":  1}. nested:3 becomes
// an object holding three nested pairs of brackets. Row names become test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Steps, GoodLineTest,
    ::testing::Values(
        GoodLine{"Heartbeat", "heartbeat", StepKind::Message, {kHeartbeat}, ReplyRule::Heartbeat},
        GoodLine{"HeartbeatWithDeviceList", "heartbeat  {}  ", StepKind::Message, with_type(kHeartbeat, "{}"),
                 ReplyRule::Heartbeat},
        GoodLine{"ApplyKeepsInnerSpaces", "apply {\"a\": 1}", StepKind::Message, with_type(kApply, "{\"a\": 1}"),
                 ReplyRule::ApplySucceeded},
        GoodLine{"ApplyRefusedWithoutPayload", "apply-refused", StepKind::Message, {kApply}, ReplyRule::ApplyRefused},
        GoodLine{"NestedPayload", "apply-refused nested:3", StepKind::Message, with_type(kApply, "{\"\":[[[]]]}"),
                 ReplyRule::ApplyRefused},
        GoodLine{"Snapshot", "snapshot", StepKind::Message, {kSnapshotOnly}},
        GoodLine{"Golden", "golden", StepKind::Message, {kExportGolden}},
        GoodLine{"Revert", "revert", StepKind::Message, {kRevert}},
        GoodLine{"Disarm", "disarm []", StepKind::Message, with_type(kDisarm, "[]")},
        GoodLine{"Reset", "reset", StepKind::Message, {kResetPersistence}},
        GoodLine{"Stop", "stop", StepKind::Message, {kStop}},
        GoodLine{"SendMixedHex", "send 01 00 00 00 FE", StepKind::Send, {0x01, 0x00, 0x00, 0x00, 0xFE}},
        GoodLine{"SendPacked", "send 06ff", StepKind::Send, {0x06, 0xFF}},
        GoodLine{"SendApplyWithoutItsReply", "send apply {}", StepKind::Send, with_type(kApply, "{}")},
        GoodLine{"SendHeartbeatWithoutItsReply", "send heartbeat", StepKind::Send, {kHeartbeat}},
        GoodLine{"ExpectExact", "expect fe", StepKind::Expect, {0xFE}},
        GoodLine{"ExpectPrefix", "expect 06 00 ..", StepKind::Expect, {0x06, 0x00}, ReplyRule::None, 0, 0, true},
        GoodLine{"ExpectAnything", "expect ..", StepKind::Expect, {}, ReplyRule::None, 0, 0, true},
        GoodLine{"ExpectHexAndText",
                 "expect 06 00 \"No dice\"",
                 StepKind::Expect,
                 {0x06, 0x00, 'N', 'o', ' ', 'd', 'i', 'c', 'e'}},
        GoodLine{"ConnectDefault", "connect", StepKind::Connect, {}, ReplyRule::None, 0, 30000},
        GoodLine{"ConnectGiven", "connect 500", StepKind::Connect, {}, ReplyRule::None, 0, 500},
        GoodLine{"NoReplyDefault", "no-reply", StepKind::NoReply, {}, ReplyRule::None, 0, 1000},
        GoodLine{"ExitDefaultWait", "exit 0", StepKind::Exit, {}, ReplyRule::None, 0, 60000},
        GoodLine{"ExitGivenWait", "exit 3 2500", StepKind::Exit, {}, ReplyRule::None, 3, 2500},
        GoodLine{"Sleep", "sleep 100", StepKind::Sleep, {}, ReplyRule::None, 100},
        GoodLine{"LogWaits", "log Info: done", StepKind::Log, {}, ReplyRule::None, 0, 15000},
        GoodLine{"LogsWait", "logs 1", StepKind::Logs, {}, ReplyRule::None, 1, 15000},
        GoodLine{"ConsoleWaits", "console Error: x", StepKind::Console, {}, ReplyRule::None, 0, 15000},
        GoodLine{"BlockStateFolder", "block-state-folder", StepKind::BlockStateFolder, {}, ReplyRule::None, 0, 0},
        GoodLine{"UnblockStateFolder", "unblock-state-folder", StepKind::UnblockStateFolder, {}, ReplyRule::None, 0, 0},
        GoodLine{"Kill", "kill", StepKind::Kill, {}},
        GoodLine{"PutFileKeepsTheContentAsWritten", "put-file display_session_current.json {\"a\":  1}",
                 StepKind::PutFile, Bytes{'{', '"', 'a', '"', ':', ' ', ' ', '1', '}'}, ReplyRule::None, 0, 0, false,
                 "display_session_current.json"},
        GoodLine{"RemoveFile",
                 "remove-file display_golden_restore.json",
                 StepKind::RemoveFile,
                 {},
                 ReplyRule::None,
                 0,
                 0,
                 false,
                 "display_golden_restore.json"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadLine {
  const char* name;
  const char* line;
  const char* error;
};

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLineTest, IsRefusedWithItsReason) {
  const auto& row = GetParam();
  const auto script = parse_script({row.line}, ".");
  // The whole message is compared, so rewording an error in the parser means changing its row here
  // too.
  EXPECT_EQ(script.error, std::string("line 1: ") + row.error);
  EXPECT_TRUE(script.steps.empty());
}

// Several rows sit just outside a limit: 600001 against a longest wait of 600000, nesting depth 0
// against a least of 1, exit code -1 against a least of 0. A number must be plain digits to its
// end, so 1e3 is refused and not read as 1. The file name rows try a backslash, a slash, a drive
// colon and "..", since each could lead out of the state folder. MissingFile relies on the working
// directory holding no file of that name.
INSTANTIATE_TEST_SUITE_P(
    Steps, BadLineTest,
    ::testing::Values(
        BadLine{"UnknownWord", "hello", "unknown step \"hello\""},
        BadLine{"ApplyWithoutPayload", "apply", "apply needs a payload: JSON text, @file or nested:N"},
        BadLine{"RevertWithArgument", "revert now", "revert takes no argument"},
        BadLine{"OddHexDigits", "send 0", "send needs bytes in hex or \"text\", e.g. 01 00 00 00 fe"},
        BadLine{"NotHex", "send zz", "send needs bytes in hex or \"text\", e.g. 01 00 00 00 fe"},
        BadLine{"UnclosedText", "expect 06 \"Inval", "expect needs bytes in hex or \"text\", e.g. 01 00 00 00 fe"},
        BadLine{"TextInsideAByte", "send 0\"x\"6", "send needs bytes in hex or \"text\", e.g. 01 00 00 00 fe"},
        BadLine{"SendNothing", "send", "send needs bytes in hex or \"text\", e.g. 01 00 00 00 fe"},
        BadLine{"SendApplyWithoutPayload", "send apply", "send needs a payload: JSON text, @file or nested:N"},
        BadLine{"ExitWithoutCode", "exit", "exit needs an exit code from 0 to 4294967295, not \"\""},
        BadLine{"NegativeExitCode", "exit -1", "exit needs an exit code from 0 to 4294967295, not \"-1\""},
        BadLine{"WaitNotANumber", "sleep 1e3", "sleep needs a wait in milliseconds from 0 to 600000, not \"1e3\""},
        BadLine{"WaitTooLong", "connect 600001",
                "connect needs a wait in milliseconds from 0 to 600000, not \"600001\""},
        BadLine{"NoNesting", "apply nested:0", "apply needs a nesting depth from 1 to 1048576, not \"0\""},
        BadLine{"LogWithoutText", "log", "log needs the text to look for"},
        BadLine{"ConsoleWithoutText", "console", "console needs the text to look for"},
        BadLine{"BlockWithArgument", "block-state-folder now", "block-state-folder takes no argument"},
        BadLine{"MissingFile", "apply @no-such-file.json", "cannot read ./no-such-file.json"},
        BadLine{"KillWithArgument", "kill -9", "kill takes no argument"},
        BadLine{"PutFileWithoutContent", "put-file a.json",
                "put-file needs a file name and its content: text, @file or "
                "nested:N"},
        BadLine{"PutFileOutsideTheFolder", "put-file ..\\x.json {}",
                "put-file needs a plain file name (no folder, not . or ..)"},
        BadLine{"PutFileIntoASubfolder", "put-file logs/x.json {}",
                "put-file needs a plain file name (no folder, not . or ..)"},
        BadLine{"PutFileOnADrive", "put-file C:x.json {}", "put-file needs a plain file name (no folder, not . or ..)"},
        BadLine{"RemoveFileWithoutName", "remove-file", "remove-file needs a plain file name (no folder, not . or ..)"},
        BadLine{"RemoveTheFolderItself", "remove-file ..",
                "remove-file needs a plain file name (no folder, not . or ..)"},
        BadLine{"RemoveTwoFiles", "remove-file a.json b.json", "remove-file takes one file name"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostScript, CountsCommentsAndBlankLinesInTheLineNumberAndParsesNothingOnAnError) {
  // The bad word is the third statement but stands on the fifth line, so the error must say 5. The
  // two good steps before it are dropped too: a script is taken whole or not at all.
  const auto script = parse_script({"# a session", "", "start", "  heartbeat", "bogus"}, ".");
  EXPECT_EQ(script.error, "line 5: unknown step \"bogus\"");
  EXPECT_TRUE(script.steps.empty());

  const auto good = parse_script({"# a session", "", "start", "  heartbeat"}, ".");
  ASSERT_EQ(good.steps.size(), 2u);
  // The second step comes from the fourth line, and its indentation is not part of the word.
  EXPECT_EQ(good.steps[1].line, 4);
  EXPECT_EQ(good.steps[1].word, "heartbeat");
}

TEST(HostScript, ReadsAFilePayloadBesideTheScript) {
  // The file written here is a temporary stream that closes at the end of its statement, so its
  // content is on disk before the parser opens it. Binary mode keeps the final newline a single
  // byte on Windows too.
  const auto folder = std::filesystem::temp_directory_path() / "scripted_host_test_payload";
  std::filesystem::create_directories(folder);
  { std::ofstream(folder / "config.json", std::ios::binary) << "{\"device_id\": \"x\"}\n"; }
  const auto script = parse_script({"apply @config.json"}, folder);
  // Removing the folder before the checks means a failing ASSERT leaves nothing behind. It also
  // shows that the payload was read while parsing, as the file is gone by the time the bytes are
  // compared.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(script.error, "");
  // The file's last newline belongs to the payload; unlike text on the script line, it is not
  // trimmed.
  EXPECT_EQ(script.steps[0].bytes, with_type(kApply, "{\"device_id\": \"x\"}\n"));
}

TEST(HostScript, SplitsLinesOfEitherEnding) {
  // The carriage return goes with its newline, and a last line without an ending still counts.
  EXPECT_EQ(split_lines("start\r\nheartbeat\nstop"), (std::vector<std::string>{"start", "heartbeat", "stop"}));
  // A final newline closes the line before it and does not open an empty one.
  EXPECT_EQ(split_lines("start\n"), (std::vector<std::string>{"start"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(HostScript, ShowsBytesAsHexUpToALimit) {
  EXPECT_EQ(hex_text({0x06, 0x01}), "06 01");
  // The limit counts bytes, not characters: two of the four are shown, then the full size. With no
  // more bytes than the limit, neither the dots nor the size appear.
  EXPECT_EQ(hex_text({0x01, 0xAB, 0x7B, 0x22}, 2), "01 ab ... (4 bytes)");
  EXPECT_EQ(hex_text({}), "");
}

}  // namespace
}  // namespace scripted_host
