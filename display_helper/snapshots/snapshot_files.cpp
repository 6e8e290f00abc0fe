/*
 * Builds the paths of the snapshot folder, writes its files whole and reads them back with a size
 * limit. The loader takes the text into memory, parses it, asks which displays are enumerated now
 * and strips the parsed snapshot down to those it may keep; the file itself is not rewritten.
 * Reader and writer both turn away a link before they open the path. The ServiceState handed to
 * the loader supplies the exclusions and the enumerated displays.
 */
#include "display_helper/snapshots/snapshot_files.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/reparse_point.h"
#include "display_helper/snapshots/snapshot_capture.h"
#include "logging/logging.h"

namespace display_helper {

namespace {

std::string join_list(const std::vector<std::string>& ids) {
  std::string joined;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) {
      joined += ", ";
    }
    joined += ids[i];
  }
  return joined;
}

// std::unique drops equal neighbours only, hence the sort before it: {b}, {a}, {b} becomes {a},
// {b}. Ids that differ in case count as different here.
std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

SnapshotFileRead read_snapshot_file(const std::filesystem::path& path, std::string& text) {
  // Cleared before the first return, so a caller that reuses its string sees no old text with a
  // result other than ok.
  text.clear();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Asked before the status is judged: status() follows links, so a link whose target is gone
  // would otherwise pass as a missing file.
  if (is_reparse_point(path)) {
    BOOST_LOG(logging::warning_logger) << "Refusing snapshot file that is a link or reparse point: path="
                                       << path_to_utf8(path);
    return SnapshotFileRead::refused;
  }
  // A folder opens for reading on some systems; it is no snapshot on any.
  if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) {
    return SnapshotFileRead::missing;
  }
  const auto oversize = [&] {
    text.clear();
    BOOST_LOG(logging::warning_logger) << "Snapshot file larger than any snapshot (over " << kSnapshotFileLimit
                                       << " bytes); kept and not read: path=" << path_to_utf8(path);
    return SnapshotFileRead::oversize;
  };
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kSnapshotFileLimit) {
    return oversize();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return SnapshotFileRead::unreadable;
  }
  // Bounded here too: the file may grow after its size was read, or have no size to tell.
  char block[4096];
  // The last block is usually short: read() fails on it, yet gcount() tells the bytes it got. A
  // file of 10,000 bytes comes as 4096, 4096 and 1808; the next call yields 0 and ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    const auto count = static_cast<std::size_t>(in.gcount());
    if (text.size() + count > kSnapshotFileLimit) {
      return oversize();
    }
    text.append(block, count);
  }
  return SnapshotFileRead::ok;
}

SnapshotPaths make_snapshot_paths(const std::filesystem::path& folder) {
  // Filled by position: the order must follow the members of SnapshotPaths, or two files trade
  // places without a compile error.
  return SnapshotPaths{
      folder / "display_golden_restore.json",   folder / "display_session_current.json",
      folder / "display_session_previous.json", folder / "ostrilo_state.json",
      folder / "display_restore_owed.json",
  };
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return logging::wide_to_utf8(path.native());
#else
  return path.native();
#endif
}

bool write_snapshot_file(const DisplaySnapshot& snapshot, const std::filesystem::path& path) {
  return write_folder_file(path, snapshot_text(snapshot));
}

bool write_folder_file(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  if (is_reparse_point(path)) {
    BOOST_LOG(logging::warning_logger) << "Refusing to write a snapshot over a link or reparse point: path="
                                       << path_to_utf8(path);
    return false;
  }
  auto temporary = path;
  temporary += ".tmp";
  // A leftover temporary, or a link planted in its name, goes first: the write below must
  // create a file of its own, never open something that already stands there.
  std::filesystem::remove(temporary, ec);
  bool complete = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    complete = out.good();
    // Closed by hand because buffered bytes can still fail to reach the file here, which the
    // destructor would not report. It also has to come before the rename, as Windows may refuse to
    // move an open file.
    out.close();
    complete = complete && !out.fail();
  }
  if (complete) {
    // Replacing in one rename keeps the previous snapshot whole until the new one is.
    std::filesystem::rename(temporary, path, ec);
    complete = !ec;
  }
  if (!complete) {
    // Reached too when the rename failed; the file at path then still holds its earlier content.
    std::filesystem::remove(temporary, ec);
  }
  return complete;
}

std::optional<DisplaySnapshot> load_display_snapshot(ServiceState& state, const std::filesystem::path& path,
                                                     AbsentDisplays absent) {
  std::string text;
  if (read_snapshot_file(path, text) != SnapshotFileRead::ok) {
    return std::nullopt;
  }
  DisplaySnapshot snapshot = parse_snapshot_text(text);

  std::set<std::string> excluded;
  for (const auto& id : copy_snapshot_exclusions(state)) {
    excluded.insert(normalize_device_id(id));
  }

  std::vector<std::string> enumerated_ids;
  std::vector<std::string> excluded_ids;
  std::set<std::string> present;
  for (const auto& device : enumerate_devices(state)) {
    const auto id = snapshot_id_of(device);
    if (id.empty()) {
      continue;
    }
    enumerated_ids.push_back(id);
    auto normalised = normalize_device_id(id);
    if (!excluded.empty() && excluded.contains(normalised)) {
      excluded_ids.push_back(id);
    } else {
      // Excluded displays stay out of present, so when each enumerated display is excluded the
      // load ends in the rejection below, with `keep` as well.
      present.insert(std::move(normalised));
    }
  }

  if (present.empty()) {
    BOOST_LOG(logging::warning_logger) << "Snapshot load rejected: no valid devices available for path="
                                       << path_to_utf8(path);
    BOOST_LOG(logging::debug_logger) << "Snapshot load rejected details: enumerated_devices=["
                                     << join_list(enumerated_ids) << "], exclusions=[" << join_device_ids(excluded)
                                     << "]";
    return std::nullopt;
  }

  // The one test applied to groups, modes, HDR states, origins and primary alike, so no part names
  // a display that another part lost. Ids are normalised for the lookup, while the snapshot keeps
  // their spelling.
  const auto keep = [&](const std::string& id) {
    if (absent == AbsentDisplays::keep) {
      return excluded.empty() || !excluded.contains(normalize_device_id(id));
    }
    return is_device_allowed(id, present, excluded);
  };

  velkor::ActiveTopology topology;
  std::vector<std::string> file_ids;
  for (const auto& group : snapshot.topology) {
    std::vector<std::string> kept;
    for (const auto& id : group) {
      file_ids.push_back(id);
      if (keep(id)) {
        kept.push_back(id);
      } else if (!excluded.empty() && excluded.contains(normalize_device_id(id))) {
        excluded_ids.push_back(id);
      }
    }
    // A group left empty is dropped whole: with {a} present and {b} and {c} excluded,
    // [{a},{b}][{c}] becomes [{a}].
    if (!kept.empty()) {
      topology.push_back(std::move(kept));
    }
  }

  if (topology.empty()) {
    BOOST_LOG(logging::warning_logger) << "Snapshot load rejected: all devices filtered for path="
                                       << path_to_utf8(path);
    BOOST_LOG(logging::debug_logger) << "Snapshot load rejected details: snapshot_devices=["
                                     << join_list(sorted_unique(file_ids)) << "], present_devices=["
                                     << join_device_ids(present) << "], exclusions=[" << join_device_ids(excluded)
                                     << "]";
    return std::nullopt;
  }

  snapshot.topology = std::move(topology);
  std::erase_if(snapshot.modes, [&](const auto& entry) { return !keep(entry.first); });
  std::erase_if(snapshot.hdr_states, [&](const auto& entry) { return !keep(entry.first); });
  if (snapshot.origins) {
    std::erase_if(*snapshot.origins, [&](const auto& entry) { return !keep(entry.first); });
  }
  // Without this the restore would ask for a primary display outside the filtered topology; an
  // empty name means that no primary is set.
  if (!snapshot.primary_device.empty() && !keep(snapshot.primary_device)) {
    snapshot.primary_device.clear();
  }

  if (!excluded_ids.empty()) {
    // An id can be noted twice, once as enumerated and once as named by the file, hence
    // sorted_unique.
    BOOST_LOG(logging::info_logger) << "Snapshot load: excluded devices filtered from " << path_to_utf8(path) << ": ["
                                    << join_list(sorted_unique(std::move(excluded_ids))) << "]";
  }
  return snapshot;
}

}  // namespace display_helper
