#pragma once

// The snapshot folder's record of whether a restore is owed: whether a stream's change of the
// displays has been undone. Written before the first change an Apply makes, and when a restore is
// confirmed, the host disarms or saves a snapshot with nothing owed; read at start-up, so a helper
// started after a crash or at logon knows whether the session snapshot it finds still stands for a
// change on screen or is only the layout of a session that changed nothing.
//
// The text is one JSON object: {"restore_owed": true} or {"restore_owed": false}.

#include <cstdint>
#include <filesystem>

namespace display_helper {

enum class RestoreRecord : std::uint8_t {
  none,     // no record: a folder of a helper that kept none, or a record that does not read
  owed,     // a stream's change has not been undone
  settled,  // nothing is owed
};

RestoreRecord read_restore_record(const std::filesystem::path& path);

// Replaces the record whole (a temporary file beside it, then one rename). False, with an Error
// line naming the folder, when it cannot be written.
bool write_restore_record(const std::filesystem::path& path, bool owed);

}  // namespace display_helper
