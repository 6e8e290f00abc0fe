#include <windows.h>

#include "display_helper/snapshots/reparse_point.h"

namespace display_helper {

// libstdc++ on Windows sees neither junctions nor other reparse points as links: the attribute
// is asked for directly.
bool is_reparse_point(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace display_helper
