/*
 * Decides where a run's session logs go, names them, and finds, groups and prunes those of earlier
 * runs. Opening a session resolves folder and stem, prunes old sessions, then creates the stream
 * and records folder, stem and path in the shared module state. Listing recent files later reads
 * that same state, so it depends on a session having been opened. Names carry the session id in
 * front of ".log", which lets a directory scan alone rebuild the sessions. File-system errors are
 * mostly swallowed so that logging can carry on.
 */
#include "logging/session_logs.h"

#include "logging/log_line.h"
#include "logging/logging.h"
#include "logging/module_state.h"
#include "logging/session_log_buffer.h"

#include <boost/format.hpp>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <system_error>

namespace logging::detail {
namespace {

// A "." that is not the first character; "." and ".." have none.
bool has_extension(const std::string& name) {
  if (name == "." || name == "..") {
    return false;
  }
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0;
}

// The current folder, else the temporary-files folder, else nothing (a relative path then).
std::filesystem::path working_base() {
  std::error_code ec;
  auto current = std::filesystem::current_path(ec);
  if (!ec) {
    return current;
  }
  auto temp = std::filesystem::temp_directory_path(ec);
  if (!ec) {
    return temp;
  }
  return {};
}

}  // namespace

std::string session_base_name(const std::string& stem, std::chrono::system_clock::time_point start) {
  using namespace std::chrono;
  const auto since_epoch = start.time_since_epoch();
  auto whole_seconds = duration_cast<seconds>(since_epoch);
  // duration_cast truncates toward zero, so an instant before the epoch must step back one second
  // to keep the milliseconds in 0 to 999: -0.25 s becomes second -1 plus 750 ms.
  if (whole_seconds > since_epoch) {
    whole_seconds -= seconds{1};
  }
  const auto millis = static_cast<unsigned>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());
  const std::tm local = local_time(static_cast<std::time_t>(whole_seconds.count()));
  std::ostringstream out;
  // Zero-padded fields of fixed width make the text order of ids follow the local clock time,
  // which the sorting and pruning of sessions build on.
  out << stem << '-' << std::put_time(&local, "%Y%m%d-%H%M%S") << '-' << boost::format("%03u") % millis;
  return out.str();
}

std::filesystem::path session_folder_for(const std::string& log_file) {
  const std::filesystem::path configured = utf8_to_path(log_file);
  if (configured.empty()) {
    return working_base() / "logs";
  }
  std::error_code ec;
  // An existing directory wins over the extension test, so a folder named "my.logs" is used as it
  // is. Otherwise "data/app.log" gives "data/logs", a bare "app.log" gives "logs" under the
  // working folder, and "data/out" without an extension is itself the folder.
  if (std::filesystem::is_directory(configured, ec)) {
    return configured;
  }
  if (has_extension(path_to_utf8(configured.filename()))) {
    const auto parent = configured.parent_path();
    return (parent.empty() ? working_base() : parent) / "logs";
  }
  return configured;
}

std::vector<std::vector<std::filesystem::path>> group_by_session(const std::vector<session_file>& listed) {
  std::vector<std::vector<std::filesystem::path>> groups;
  // Points into the listed vector, which stays unchanged during the loop. Only neighbours are
  // compared, so unsorted input would split one session into several groups.
  const std::string* current_id = nullptr;
  for (const auto& [id, path] : listed) {
    if (current_id == nullptr || *current_id != id) {
      groups.emplace_back();
      current_id = &id;
    }
    groups.back().push_back(path);
  }
  return groups;
}

void prune_sessions(const std::vector<session_file>& listed, std::size_t keep) {
  const auto groups = group_by_session(listed);
  if (groups.size() <= keep) {
    return;
  }
  // Cannot wrap, because the return above handles groups.size() <= keep. With 32 sessions and keep
  // 29, the first 3 groups, the oldest, are removed.
  const std::size_t excess = groups.size() - keep;
  for (std::size_t i = 0; i < excess; ++i) {
    for (const auto& file : groups[i]) {
      // A file that cannot be removed is skipped and turns up again in the next run's listing.
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  }
}

}  // namespace logging::detail

namespace logging {

std::string log_file_stem(const std::filesystem::path& log_file) {
  const std::string name = detail::path_to_utf8(log_file.filename());
  std::string stem = name;
  // Only the last extension goes: "run.v2.log" gives "run.v2", while ".log" stays whole because
  // its dot comes first.
  if (detail::has_extension(name)) {
    stem = name.substr(0, name.rfind('.'));
  }
  return stem.empty() ? std::string("tolvane") : stem;
}

std::vector<std::pair<std::string, std::filesystem::path>> list_session_logs(const std::filesystem::path& folder,
                                                                             const std::string& prefix) {
  std::vector<detail::session_file> listed;
  std::error_code ec;
  // A missing or unreadable folder counts as having no sessions, as on a first run.
  if (!std::filesystem::exists(folder, ec) || ec) {
    return listed;
  }
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    return listed;
  }
  const std::string lead = prefix + "-";
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      break;
    }
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) {
      continue;
    }
    const std::string name = detail::path_to_utf8(it->path().filename());
    if (name.compare(0, lead.size(), lead) != 0) {
      continue;
    }
    // Searched after the prefix, so a stem that itself holds ".log" still finds its own sessions.
    const auto marker = name.find(".log", lead.size());
    // Skips names with no ".log" and those with nothing between the prefix and it, such as
    // "app-.log".
    if (marker == std::string::npos || marker == lead.size()) {
      continue;
    }
    // The id stops before ".log", so "app-20260220-140307-045.log" and its rotated part ending in
    // ".log.1" share one session.
    listed.emplace_back(name.substr(0, marker), it->path());
  }
  std::sort(listed.begin(), listed.end(), [](const detail::session_file& a, const detail::session_file& b) {
    if (a.first != b.first) {
      return a.first < b.first;
    }
    return detail::path_to_utf8(a.second.filename()) < detail::path_to_utf8(b.second.filename());
  });
  return listed;
}

std::shared_ptr<std::ostream> open_session_log(const std::string& log_file) {
  const std::filesystem::path folder = detail::session_folder_for(log_file);
  const std::string stem = log_file_stem(detail::utf8_to_path(log_file));

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);

  // Runs before the new file exists: 29 older sessions plus this one make the 30 that can be
  // listed.
  detail::prune_sessions(list_session_logs(folder, stem), detail::kept_older_sessions);

  const std::string base_name = detail::session_base_name(stem, std::chrono::system_clock::now());

  auto& state = detail::state();
  state.session_dir = folder;
  state.log_stem = stem;
  state.session_active = true;

  auto stream = std::make_shared<detail::session_log_stream>(folder, base_name);
  state.current_log_file = stream->current_path();
  return stream;
}

std::vector<std::filesystem::path> list_recent_log_files(std::uint32_t count) {
  const auto& state = detail::state();
  std::vector<std::filesystem::path> files;
  if (state.session_active) {
    const auto groups = detail::group_by_session(list_session_logs(state.session_dir, state.log_stem));
    // Bounded by groups.size(), so the start index below cannot wrap: 12 sessions and a count of
    // 50 start at 0, and a count of 0 returns nothing.
    const std::size_t keep = std::min<std::size_t>({count, detail::max_listed_sessions, groups.size()});
    for (std::size_t i = groups.size() - keep; i < groups.size(); ++i) {
      auto group = groups[i];
      std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) {
        return detail::path_to_utf8(a.filename()) < detail::path_to_utf8(b.filename());
      });
      files.insert(files.end(), group.begin(), group.end());
    }
  } else if (!state.current_log_file.empty()) {
    files.push_back(state.current_log_file);
  }
  return files;
}

}  // namespace logging
