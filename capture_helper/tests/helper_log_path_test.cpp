/*
 * Checks the order in which the helper's log path is chosen: a given folder first, then the
 * temporary path, and the bare file name when that is empty or absent.
 */
#include "capture_helper/helper_log_path.h"

#include <gtest/gtest.h>

namespace capture_helper {
namespace {

using PathText = std::filesystem::path::string_type;

// Paths hold wide characters on Windows and narrow ones elsewhere; going through a path gives the
// native kind.
PathText text(const char* value) { return std::filesystem::path(value).native(); }

TEST(capture_helper_log_path, roaming_folder_first_then_temporary_path_then_bare_name) {
  EXPECT_EQ(helper_log_path_from(std::filesystem::path("roaming") / "Tolvane", text("tmp/")),
            std::filesystem::path("roaming") / "Tolvane" / "tolvane_wgc_helper.log");
  // The temporary path carries its own separator; the name follows directly.
  EXPECT_EQ(helper_log_path_from({}, text("C:/Temp/")).native(), text("C:/Temp/tolvane_wgc_helper.log"));
  EXPECT_EQ(helper_log_path_from({}, text("")), std::filesystem::path("tolvane_wgc_helper.log"));
  EXPECT_EQ(helper_log_path_from({}, std::nullopt), std::filesystem::path("tolvane_wgc_helper.log"));
}

}  // namespace
}  // namespace capture_helper
