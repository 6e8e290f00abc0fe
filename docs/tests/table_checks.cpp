// The checked tables: each compared row by row with the constants of the code it names.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "capture_helper/exit_codes.h"
#include "capture_helper/helper_log_path.h"
#include "display_helper/edges/logon_task_logic.h"
#include "display_helper/service/exit_codes.h"
#include "display_helper/service/service_loop.h"
#include "display_helper/service/service_loop_startup.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/control_protocol.h"
#include "docs/tests/check_support.h"
#include "ipc/async_named_pipe.h"
#include "ipc/frame_reader.h"

namespace docs_check {
namespace {

// Rows named in the first column: each name the code knows, each exactly once.
template <typename Value>
Problems check_named_rows(
    const CheckedTable& table, const std::map<std::string, Value>& code,
    const std::function<void(Problems&, const std::vector<std::string>&, const Value&)>& row_check) {
  Problems problems;
  std::map<std::string, int> seen;
  for (const auto& row : table.rows) {
    if (row.size() < 2) {
      problems.push_back("a row with fewer than two cells");
      continue;
    }
    ++seen[row[0]];
    const auto found = code.find(row[0]);
    if (found == code.end()) {
      problems.push_back("a row \"" + row[0] + "\" that the test does not know how to check");
      continue;
    }
    row_check(problems, row, found->second);
  }
  for (const auto& [name, value] : code) {
    if (seen[name] != 1) {
      problems.push_back("the row \"" + name + "\" appears " + std::to_string(seen[name]) + " times, not once");
    }
  }
  return problems;
}

Problems check_message_types(const CheckedTable& table) {
  std::map<std::string, std::uint8_t> code;
  for (const auto& entry : message_types()) {
    code.emplace(entry.name, static_cast<std::uint8_t>(entry.type));
  }
  // The name is the second column here.
  CheckedTable by_name = table;
  for (auto& row : by_name.rows) {
    if (row.size() >= 2) {
      std::swap(row[0], row[1]);
    }
  }
  return check_named_rows<std::uint8_t>(by_name, code, [](Problems& problems, const auto& row, std::uint8_t value) {
    expect_bytes(problems, "the type of " + row[0], read_hex(row[1]).value_or(Bytes{}), Bytes{value});
  });
}

// "30 s", "200 ms", "1.2 s" in milliseconds.
std::optional<std::int64_t> milliseconds_in(const std::string& text) {
  std::istringstream in(text);
  double value = 0;
  std::string unit;
  if (!(in >> value >> unit)) {
    return std::nullopt;
  }
  if (unit == "ms") {
    return static_cast<std::int64_t>(value);
  }
  if (unit == "s") {
    return static_cast<std::int64_t>(value * 1000 + 0.5);
  }
  return std::nullopt;
}

Problems check_display_timings(const CheckedTable& table) {
  const display_helper::ServiceLoopTimings timings;
  // Before the first Heartbeat the warning waits for the grace and the silence both.
  const std::map<std::string, std::int64_t> code{
      {"heartbeat warning, after the last Heartbeat the helper handled", timings.heartbeat_silence_ms},
      {"heartbeat warning, after the connection when no Heartbeat came",
       std::max(timings.heartbeat_grace_ms, timings.heartbeat_silence_ms)},
      {"connection ended by the helper, after the warning", timings.heartbeat_countdown_ms},
      {"watchdog tick", timings.watchdog_tick.count()},
      {"wait for a host, then the next wait begins", timings.client_wait_ms},
      {"retry after a failed pipe creation", timings.pipe_retry.count()},
      {"time-out of each reply the helper sends", platf::dxgi::AsyncNamedPipe::kSendTimeoutMs},
  };
  return check_named_rows<std::int64_t>(table, code, [](Problems& problems, const auto& row, std::int64_t value) {
    const auto page = milliseconds_in(row[1]);
    if (!page) {
      problems.push_back(row[0] + ": \"" + row[1] + "\" is not a time in ms or s");
    } else {
      expect_equal(problems, row[0] + " (ms)", *page, value);
    }
  });
}

// What the helper's reader does with a frame of this length, tried on the reader itself.
std::string fate_of_length(const Bytes& header, std::uint32_t length) {
  platf::dxgi::FrameReader reader;
  Bytes buffer(platf::dxgi::AsyncNamedPipe::kBufferSize);
  std::uint64_t got = 0;
  if (!platf::dxgi::is_valid_frame_length(length)) {
    reader.append(header);
    const bool frame = reader.extract(buffer, got);
    return !frame && reader.buffered() < platf::dxgi::kFrameHeaderSize ? "skipped" : "held";
  }
  Bytes frame = header;
  frame.resize(header.size() + length, 0x41);
  reader.append(frame);
  if (reader.extract(buffer, got)) {
    return got == length ? "delivered" : "cut";
  }
  return reader.holds_nothing() ? "dropped" : "held";
}

Problems check_frame_lengths(const CheckedTable& table) {
  Problems problems;
  if (table.rows.empty()) {
    problems.push_back("no rows");
  }
  for (const auto& row : table.rows) {
    if (row.size() < 3) {
      problems.push_back("a row with fewer than three cells");
      continue;
    }
    const auto header = read_hex(row[0]);
    if (!header || header->size() != platf::dxgi::kFrameHeaderSize) {
      problems.push_back("\"" + row[0] + "\" is not four bytes");
      continue;
    }
    const auto length = platf::dxgi::read_le32(*header);
    expect_equal(problems, "the length of " + row[0], row[1], std::to_string(length));
    const auto word = words(row[2], ':').empty() ? std::string() : words(row[2], ':').front();
    const auto fate = fate_of_length(*header, length);
    std::string page_fate = word;
    page_fate.erase(std::remove(page_fate.begin(), page_fate.end(), ','), page_fate.end());
    expect_equal(problems, "what the helper does with " + row[0], page_fate, fate);
  }
  return problems;
}

// Every code of a helper's own table, each with its name.
template <typename Rows>
Problems check_exit_codes(const CheckedTable& table, const Rows& rows) {
  std::map<std::string, std::string> code;
  for (const auto& row : rows) {
    code.emplace(std::to_string(exit_status(row.code)), std::string(row.name));
  }
  return check_named_rows<std::string>(table, code, [](Problems& problems, const auto& row, const std::string& name) {
    expect_equal(problems, "the name of exit code " + row[0], row[1], name);
  });
}

Problems check_display_exit_codes(const CheckedTable& table) {
  return check_exit_codes(table, display_helper::kExitCodes);
}

Problems check_capture_exit_codes(const CheckedTable& table) {
  return check_exit_codes(table, capture_helper::kExitCodes);
}

std::string narrow(std::wstring_view text) {
  std::string out;
  for (const auto c : text) {
    out.push_back(static_cast<char>(c));
  }
  return out;
}

Problems check_names(const CheckedTable& table) {
  const auto snapshots = display_helper::make_snapshot_paths("folder");
  const std::map<std::string, std::string> code{
      {"control pipe", display_helper::kControlPipeName},
      {"application folder", display_helper::kAppFolderName},
      {"display helper log", display_helper::kLogFileName},
      {"capture helper log", capture_helper::kHelperLogName},
      {"golden snapshot", snapshots.golden.filename().string()},
      {"current session snapshot", snapshots.current.filename().string()},
      {"previous session snapshot", snapshots.previous.filename().string()},
      {"state file", display_helper::kStateFileName},
      {"restore record", snapshots.restore_record.filename().string()},
      {"logon restore task", narrow(display_helper::kRestoreTaskName)},
  };
  auto problems = check_named_rows<std::string>(
      table, code,
      [](Problems& found, const auto& row, const std::string& value) { expect_equal(found, row[0], row[1], value); });
  expect_equal(problems, "the state file beside the snapshots", std::string(display_helper::kStateFileName),
               snapshots.state_file.filename().string());
  return problems;
}

Problems check_apply_errors(const CheckedTable& table) {
  // The texts themselves are produced by the real Apply handler in host_protocol_apply_errors_test.
  const std::map<std::string, int> causes{{"payload", 0}, {"validation", 0}, {"apply", 0}};
  return check_named_rows<int>(table, causes, [](Problems& problems, const auto& row, int) {
    if (row[1].empty()) {
      problems.push_back(row[0] + ": no text");
    }
  });
}

}  // namespace

using TableCheck = std::function<Problems(const CheckedTable&)>;

const std::map<std::string, TableCheck>& table_checks() {
  static const std::map<std::string, TableCheck> checks{
      {"frame-lengths", check_frame_lengths},
      {"message-types", check_message_types},
      {"display-timings", check_display_timings},
      {"capture-exit-codes", check_capture_exit_codes},
      {"display-exit-codes", check_display_exit_codes},
      {"names", check_names},
      {"apply-errors", check_apply_errors},
  };
  return checks;
}

}  // namespace docs_check
