#pragma once

// The folders the helper's log goes to.

#include <filesystem>
#include <string>

namespace capture_helper {

// The roaming application data folder + "Tolvane", created when missing; empty on any failure.
std::filesystem::path get_roaming_app_dir();

// UTF-8 path of "tolvane_wgc_helper.log".
std::string get_helper_log_path();

}  // namespace capture_helper
