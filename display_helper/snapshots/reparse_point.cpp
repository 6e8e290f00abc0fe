/*
 * Asks for the entry's own status without following it; any error answers false.
 */
#include "display_helper/snapshots/reparse_point.h"

#include <system_error>

namespace display_helper {

bool is_reparse_point(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace display_helper
