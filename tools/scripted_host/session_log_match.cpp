#include "tools/scripted_host/session_log_match.h"

#include <set>
#include <string>

namespace scripted_host {
namespace {

// "[2027-01-02 19:14:34.051]: ": the start of a record. The lines after it within the same record
// (a JSON dump, say) carry no stamp and may be the same in every helper's log.
bool is_stamped(std::string_view line) {
  constexpr std::string_view pattern = "[dddd-dd-dd dd:dd:dd.ddd]: ";
  if (line.size() < pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool ok = pattern[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == pattern[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The stamped lines of a text, without their line ends.
std::vector<std::string_view> stamped_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (is_stamped(line)) {
      lines.push_back(line);
    }
    if (end == std::string_view::npos) {
      break;
    }
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::vector<SessionLog> logs_written_by(std::string_view own_output, const std::vector<SessionLog>& candidates) {
  const auto printed_lines = stamped_lines(own_output);
  const std::set<std::string_view> printed(printed_lines.begin(), printed_lines.end());
  std::vector<SessionLog> own;
  for (const auto& log : candidates) {
    for (const auto line : stamped_lines(log.text)) {
      if (printed.contains(line)) {
        own.push_back(log);
        break;
      }
    }
  }
  return own;
}

}  // namespace scripted_host
