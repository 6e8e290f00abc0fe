#pragma once

// The one logging state of the process, shared by the init code and the session log files.

#include "logging/async_line_sink.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <filesystem>
#include <string>

namespace logging::detail {

using sink_type = async_line_sink;

struct module_state {
  boost::shared_ptr<sink_type> sink;
  std::filesystem::path current_log_file;
  std::filesystem::path session_dir;
  std::string log_stem;
  bool session_active = false;
};

module_state& state();

// Set by the display-settings bridge when it is linked in; init and set_min_level pass their level to it.
using library_level_hook = void (*)(int min_log_level);
void set_library_level_hook(library_level_hook hook);
void run_library_level_hook(int min_log_level);

// File-system paths and UTF-8 text, the same on both platforms.
std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_to_path(const std::string& text);

}  // namespace logging::detail
