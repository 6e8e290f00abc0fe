#pragma once

// Whether a file-system entry is itself a link: a symbolic link, a junction or any other reparse
// point, not followed. Snapshot folders and files that are links are refused, so a process with
// more rights than the one that planted the link never reads or writes through it.

#include <filesystem>

namespace display_helper {

// False for a missing entry or one whose attributes cannot be read.
bool is_reparse_point(const std::filesystem::path& path);

}  // namespace display_helper
