#include "capture_helper/helper_log_path.h"

namespace capture_helper {

std::filesystem::path helper_log_path_from(const std::filesystem::path& roaming_dir,
                                           const std::optional<std::filesystem::path::string_type>& temp_path) {
  if (!roaming_dir.empty()) {
    return roaming_dir / kHelperLogName;
  }
  if (temp_path && !temp_path->empty()) {
    // The temporary path ends in its separator; the name follows it directly.
    return std::filesystem::path(*temp_path + std::filesystem::path(kHelperLogName).native());
  }
  return std::filesystem::path(kHelperLogName);
}

}  // namespace capture_helper
