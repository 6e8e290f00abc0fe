// tolvane_scripted_host: plays the streaming host against the display helper, one scripted step
// at a time, and prints each step with the bytes that came back, then the helper's own log.

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "tools/scripted_host/host_script.h"
#include "tools/scripted_host/host_session.h"
#include "tools/scripted_host/windows_host_platform.h"

namespace {

// The last line of kUsageText states these exit codes in words; keep the two in agreement.
constexpr int kStepFailed = 1;
// Also returned when the script file cannot be read or holds no steps.
constexpr int kUsage = 2;

// A raw string, so quotes and backslashes print as they stand; a closing parenthesis directly
// followed by a double quote would end it. Steps are parsed elsewhere, so a new step needs its
// line added here by hand.
constexpr char kUsageText[] = R"(usage: tolvane_scripted_host [--helper PROGRAM] --script FILE
       tolvane_scripted_host [--helper PROGRAM] STEP...
Plays the Tolvane host against tolvane_display_helper (by default the one beside this program).
Steps, one a line in FILE ('#' starts a comment) or one an argument:
  start [ARGS]            start the helper; later steps talk to this one
  connect [MS]            connect to its control pipe as the host does (framed, anonymous handshake)
  heartbeat [PAYLOAD]     Heartbeat (254), expects the reply fe
  snapshot [PAYLOAD]      SnapshotOnly (8): the helper saves the current session snapshot
  golden [PAYLOAD]        ExportGolden (4): the helper saves the golden snapshot
  apply PAYLOAD           Apply (1), expects ApplyResult 06 01
  apply-refused [PAYLOAD] Apply (1), expects ApplyResult 06 00 with an error text
  revert | stop           Revert (2) | Stop (255)
  disarm | reset [PAYLOAD] Disarm (7) | ResetPersistence (3)
  send BYTES              these message bytes as they stand, e.g. send 01 00 00 00 fe
  send STEP [PAYLOAD]     the message of a step above without reading its reply, e.g. send apply @x.json
  expect BYTES [..]       the next reply is BYTES (with "..": starts with them), e.g. expect 06 00 "Invalid"
  no-reply [MS]           nothing arrives within MS (1000)
  vanish                  drop the host's end of the pipe without a word
  sleep MS
  exit CODE [MS]          the helper ends with CODE within MS (60000)
  alive                   the helper still runs
  kill                    end the helper's process where it stands, as a crash would
  second-instance         another helper is refused with 3 and logs that another instance holds the displays
  put-file NAME PAYLOAD   NAME in the helper's state folder holds PAYLOAD (e.g. a snapshot: @file)
  remove-file NAME        NAME is gone from the helper's state folder
  log TEXT | log-once TEXT | no-log TEXT   the helper's session log holds TEXT / once / never
  logs N                  the helper wrote N session logs (waits for them while it runs)
  console TEXT            the helper's console output holds TEXT (waits for it while it runs)
  block-state-folder      a file stands where the helper's state folder was (put back at the end)
  unblock-state-folder    the state folder is back as it was
BYTES are hex digits and "text" in double quotes. PAYLOAD is JSON text as written, @FILE (relative to
the script), or nested:N, an object whose one member nests N arrays: {"":[[...]]}.
Exit status: 0 when every step passed, 1 when one failed, 2 for a script that does not parse.
)";

// Goes by the program's own location, not the current directory: run as C:\tools\host.exe, it
// turns a.exe into C:\tools\a.exe. Whether that file exists is not checked.
std::wstring beside_this_program(const wchar_t* file_name) {
  wchar_t self[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return (std::filesystem::path(std::wstring(self, length)).parent_path() / file_name).wstring();
}

}  // namespace

int main(int argc, char** argv) {
  // LF line ends, as the shell that runs Wine shows them.
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The default, which --helper replaces; given twice, the last one counts.
  std::wstring helper = beside_this_program(L"tolvane_display_helper.exe");
  std::vector<std::string> lines;
  // The folder handed to parse_script along with the lines; it stays the current directory when
  // the steps come as arguments.
  std::filesystem::path base = ".";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // An option in last place has no value and matches neither branch below, so it ends up as a
    // step line and is left to parse_script.
    const bool has_value = i + 1 < arguments.size();
    if (arguments[i] == "--helper" && has_value) {
      helper = std::filesystem::path(arguments[++i]).wstring();
    } else if (arguments[i] == "--script" && has_value) {
      const std::filesystem::path file(arguments[++i]);
      // Binary mode hands the line ends to split_lines exactly as the file has them.
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::cerr << "tolvane_scripted_host: cannot read " << file.string() << '\n';
        return kUsage;
      }
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto script_lines = scripted_host::split_lines(text);
      // Appends, so steps given as arguments and lines from a script run in the order of the
      // command line.
      lines.insert(lines.end(), script_lines.begin(), script_lines.end());
      // One base serves all lines, so with several scripts the last one sets it.
      base = file.parent_path();
    } else if (arguments[i] == "--help" || arguments[i] == "-h") {
      std::cout << kUsageText;
      // Leaves before anything is parsed or started, even when steps came earlier on the command
      // line.
      return 0;
    } else {
      lines.push_back(arguments[i]);
    }
  }
  // The whole script is parsed before the first helper starts, so a mistake in its last line costs
  // no half-finished run. A script without steps is refused too, since running it would count as a
  // pass.
  const auto script = scripted_host::parse_script(lines, base);
  if (!script.error.empty() || script.steps.empty()) {
    std::cerr << "tolvane_scripted_host: " << (script.error.empty() ? "no steps" : script.error) << "\n\n"
              << kUsageText;
    return kUsage;
  }

  // The host's own pipe library logs too: its warnings and errors reach the console.
  std::error_code ignored;
  // The guard needs a name to live until main returns; a bare call would destroy it at once. If
  // the temporary folder cannot be determined, the error code form returns an empty path instead
  // of throwing, and the log file lands in the current directory.
  auto log_guard = logging::init(3, std::filesystem::temp_directory_path(ignored) / "tolvane_scripted_host.log");
  // Owns what run_session only borrows, so it is declared before the run and outlives it.
  const auto platform = scripted_host::make_windows_host_platform(helper);
  const bool passed = scripted_host::run_session(script.steps, *platform, std::cout);
  logging::log_flush();
  return passed ? 0 : kStepFailed;
}
