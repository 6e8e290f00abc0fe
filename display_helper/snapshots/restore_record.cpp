/*
 * Maps a small JSON file to one of three answers and writes it back from a flag. Reading treats a
 * missing, oversized or malformed file alike, as none, so a caller cannot tell these apart.
 * Writing leaves the file work to write_folder_file and adds a log line when that fails.
 */
#include "display_helper/snapshots/restore_record.h"

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "display_helper/snapshots/snapshot_files.h"
#include "display_settings/types/json_nesting.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

// A record is a few bytes: anything much larger is not one.
constexpr std::streamsize kMaxRecordBytes = 256;

}  // namespace

RestoreRecord read_restore_record(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return RestoreRecord::none;
  }
  // One byte above the limit is asked for, so 257 bytes read means too long while 256 still
  // passes. A shorter file sets the stream's fail bit, but gcount still gives the bytes read.
  std::string text(static_cast<std::size_t>(kMaxRecordBytes + 1), '\0');
  in.read(text.data(), kMaxRecordBytes + 1);
  if (in.gcount() > kMaxRecordBytes) {
    return RestoreRecord::none;
  }
  text.resize(static_cast<std::size_t>(in.gcount()));
  const auto value = velkor::parseBoundedJson(text, false);
  if (value.is_discarded() || !value.is_object()) {
    return RestoreRecord::none;
  }
  const auto owed = value.find("restore_owed");
  if (owed == value.end() || !owed->is_boolean()) {
    return RestoreRecord::none;
  }
  return owed->get<bool>() ? RestoreRecord::owed : RestoreRecord::settled;
}

bool write_restore_record(const std::filesystem::path& path, bool owed) {
  if (write_folder_file(path, owed ? "{\"restore_owed\": true}\n" : "{\"restore_owed\": false}\n")) {
    return true;
  }
  BOOST_LOG(logging::error_logger) << "The restore record cannot be written: the snapshot folder "
                                   << path_to_utf8(path.parent_path())
                                   << " cannot be written; a restore after a crash or at logon needs it.";
  return false;
}

}  // namespace display_helper
