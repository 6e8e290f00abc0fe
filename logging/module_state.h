#pragma once

// The one logging state of the process, shared by the init code and the session log files.

#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/shared_ptr.hpp>

#include <filesystem>
#include <string>

namespace logging::detail {

// A front end with its own feeding thread and an unbounded first-in, first-out record queue, over a
// back end that writes each formatted line to a list of streams.
using sink_type = boost::log::sinks::asynchronous_sink<boost::log::sinks::text_ostream_backend,
                                                       boost::log::sinks::unbounded_fifo_queue>;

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
