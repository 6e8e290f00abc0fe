/*
 * Builds, adjusts and shuts down one process-wide log sink that filters records by severity,
 * formats each as a line and writes it to the console and a log file. The init variants turn their
 * path argument into UTF-8 text and meet in detail::start, where the file mode decides between
 * rotating, truncating and appending. The running sink and the log paths live in one state object,
 * which the level, flush and path functions read. Shutdown goes through deinit, called directly,
 * by a guard's destructor, or by a new start that finds a sink still running.
 */
#include "logging/logging.h"

#include "logging/log_line.h"
#include "logging/module_state.h"

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/make_shared.hpp>

#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <system_error>

namespace logging::detail {
namespace {

// No terminating null, so sizeof gives exactly the three bytes to write.
constexpr char byte_order_mark[] = {'\xEF', '\xBB', '\xBF'};

// Constant-initialised, so a bridge registering itself during static initialisation finds it ready.
library_level_hook level_hook = nullptr;

enum class file_mode { session, single_file, append };

// Bridges the two shared_ptr types: the deleter owns the std pointer and lets go of it instead of
// deleting the stream. The raw pointer must be read before the move empties `stream`.
boost::shared_ptr<std::ostream> to_boost_shared(std::shared_ptr<std::ostream> stream) {
  std::ostream* raw = stream.get();
  return boost::shared_ptr<std::ostream>(raw, [owner = std::move(stream)](std::ostream*) mutable { owner.reset(); });
}

// The previous run's log is kept as log_file + ".backup"; a failure only costs the backup.
// Returns true when the previous log is still at log_file because the backup failed.
bool back_up_previous_log(const std::string& log_file) {
  const std::filesystem::path log_path = utf8_to_path(log_file);
  // Outside the guarded block on purpose: an unreadable location is the caller's problem, not a rotation error.
  if (!std::filesystem::exists(log_path)) {
    return false;
  }
  try {
    const std::filesystem::path backup = utf8_to_path(log_file + ".backup");
    // Removing a backup that does not exist is no error. The old backup goes first, so if the
    // rename then fails, neither an old nor a new backup remains.
    std::filesystem::remove(backup);
    std::filesystem::rename(log_path, backup);
    return false;
  } catch (const std::exception& e) {
    std::cout << "Failed to rotate log file: " << e.what() << std::endl;
    return true;
  }
}

// The temporary from locked_backend holds the back end's lock until the statement ends.
void add_stream(sink_type& sink, boost::shared_ptr<std::ostream> stream) {
  sink.locked_backend()->add_stream(std::move(stream));
}

// A record passes when it carries an int "Severity" of at least `min_log_level`; one without it does not.
void set_min_level_filter(sink_type& sink, int min_log_level) { sink.set_filter(severity >= min_log_level); }

// Only a file whose size is known and not zero goes without the mark; a missing, empty or
// unreadable one counts as new.
bool needs_byte_order_mark(const std::filesystem::path& log_path) {
  try {
    std::error_code ec;
    const auto status = std::filesystem::status(log_path, ec);
    if (ec || !std::filesystem::exists(status)) {
      return true;
    }
    const auto size = std::filesystem::file_size(log_path, ec);
    return ec || size == 0;
  } catch (...) {
    return true;
  }
}

std::unique_ptr<deinit_guard> start(int min_log_level, const std::string& log_file, file_mode mode) {
  auto& st = state();
  if (st.sink) {
    // The old sink is drained and dropped before any file is moved, so its last lines land in the
    // old log.
    deinit();
  }
  bool previous_log_kept = false;
  if (mode != file_mode::append) {
    previous_log_kept = back_up_previous_log(log_file);
  }
  run_library_level_hook(min_log_level);

  auto sink = boost::make_shared<sink_type>();
  // Stored before the files are opened: if a later step throws, the next deinit or start still
  // finds this sink and clears it away.
  st.sink = sink;
  // std::cout is not ours to delete, hence the deleter that does nothing.
  add_stream(*sink, boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));

  const std::filesystem::path log_path = utf8_to_path(log_file);
  switch (mode) {
    case file_mode::single_file: {
      // With this false, active_session_log_dir reports nothing even though session_dir is filled
      // in below.
      st.session_active = false;
      st.session_dir = log_path.parent_path();
      st.log_stem = log_file_stem(log_path);
      st.current_log_file = log_path;
      // With no backup made, truncating would destroy the previous run's log: write after it instead.
      const bool mark = !previous_log_kept || needs_byte_order_mark(log_path);
      // After a successful backup this creates a fresh file with a mark. If the backup failed and
      // the old log holds, say, 500 bytes, the file is opened for appending and gets no second
      // mark.
      const auto open_mode = std::ios::out | std::ios::binary | (previous_log_kept ? std::ios::app : std::ios::trunc);
      auto file = boost::make_shared<std::ofstream>(log_path, open_mode);
      if (file->is_open()) {
        if (mark) {
          file->write(byte_order_mark, sizeof byte_order_mark);
          file->flush();
        }
        add_stream(*sink, file);
      }
      break;
    }
    case file_mode::session:
      add_stream(*sink, to_boost_shared(open_session_log(log_file)));
      break;
    case file_mode::append: {
      const bool mark = needs_byte_order_mark(log_path);
      auto file = boost::make_shared<std::ofstream>(log_path, std::ios::out | std::ios::app | std::ios::binary);
      if (file->is_open() && mark) {
        file->write(byte_order_mark, sizeof byte_order_mark);
        file->flush();
      }
      // Added even when closed: the back end skips a stream that is not good.
      add_stream(*sink, file);
      break;
    }
  }

  set_min_level_filter(*sink, min_log_level);
  sink->set_formatter(&format_log_line);
  {
    auto backend = sink->locked_backend();
    backend->auto_flush(true);
    // format_log_line ends without a line feed, so the back end adds one, except where the message
    // already brought its own: "a" gains one, "a\n" stays as it is.
    backend->set_auto_newline_mode(boost::log::sinks::auto_newline_mode::insert_if_missing);
  }
  // Registered last, so no record arrives before the filter, formatter and streams are in place.
  boost::log::core::get()->add_sink(sink);
  return std::make_unique<deinit_guard>();
}

// Building a std::string from a null pointer is undefined behaviour, so it is refused here, before
// start touches a running sink.
const char* checked(const char* log_file) {
  if (log_file == nullptr) {
    throw std::logic_error("logging::init: log file name is a null pointer");
  }
  return log_file;
}

std::string path_argument(const std::filesystem::path& log_file) { return path_to_utf8(log_file); }

}  // namespace

module_state& state() {
  static module_state instance;
  return instance;
}

// Only stores the hook; it first hears a level at the next start or set_min_level.
void set_library_level_hook(library_level_hook hook) { level_hook = hook; }

void run_library_level_hook(int min_log_level) {
  if (level_hook != nullptr) {
    level_hook(min_log_level);
  }
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return wide_to_utf8(path.native());
#else
  return path.native();
#endif
}

// Going through u8string makes the path read the bytes as UTF-8; a plain char string would be
// taken in the system's narrow encoding on Windows.
std::filesystem::path utf8_to_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace logging::detail

namespace logging {

// The guard ends whichever sink is running when it is destroyed, and does nothing if deinit
// already ran.
deinit_guard::~deinit_guard() noexcept {
  try {
    deinit();
  } catch (...) {
    // A destructor must not throw; the streams are flushed after every record anyway.
  }
}

std::unique_ptr<deinit_guard> init(int min_log_level, const std::string& log_file, bool single_file) {
  return detail::start(min_log_level, log_file,
                       single_file ? detail::file_mode::single_file : detail::file_mode::session);
}

std::unique_ptr<deinit_guard> init(int min_log_level, std::string log_file) {
  return init(min_log_level, log_file, false);
}

std::unique_ptr<deinit_guard> init(int min_log_level, const char* log_file) {
  return init(min_log_level, std::string(detail::checked(log_file)), false);
}

std::unique_ptr<deinit_guard> init(int min_log_level, const std::filesystem::path& log_file) {
  return init(min_log_level, detail::path_argument(log_file), false);
}

std::unique_ptr<deinit_guard> init_single_file(int min_log_level, const std::string& log_file) {
  return init(min_log_level, log_file, true);
}

std::unique_ptr<deinit_guard> init_single_file(int min_log_level, const char* log_file) {
  return init(min_log_level, std::string(detail::checked(log_file)), true);
}

std::unique_ptr<deinit_guard> init_single_file(int min_log_level, const std::filesystem::path& log_file) {
  return init(min_log_level, detail::path_argument(log_file), true);
}

std::unique_ptr<deinit_guard> init_without_rotation(int min_log_level, const std::string& log_file) {
  return detail::start(min_log_level, log_file, detail::file_mode::append);
}

std::unique_ptr<deinit_guard> init_without_rotation(int min_log_level, const char* log_file) {
  return init_without_rotation(min_log_level, std::string(detail::checked(log_file)));
}

std::unique_ptr<deinit_guard> init_without_rotation(int min_log_level, const std::filesystem::path& log_file) {
  return init_without_rotation(min_log_level, detail::path_argument(log_file));
}

void deinit() {
  auto& st = detail::state();
  if (!st.sink) {
    return;
  }
  // The shared state is emptied first, so a repeated deinit returns early, while this local
  // pointer keeps the sink alive through the steps below.
  boost::shared_ptr<detail::sink_type> sink = std::move(st.sink);
  st.sink.reset();
  // Unregistered first so that no record can slip into the queue after the last flush.
  boost::log::core::get()->remove_sink(sink);
  sink->flush();
  sink->stop();
  // A statement that found the sink just before it was unregistered may have queued a record after
  // the flush above; with the feeding thread gone this drains it on the calling thread.
  sink->flush();
}

void log_flush() {
  // The copied pointer keeps the sink alive for the whole flush.
  if (auto sink = detail::state().sink) {
    sink->flush();
  }
}

void set_min_level(int level) {
  // The hook runs even when no sink exists; the level itself is not remembered, and a later start
  // applies its own.
  detail::run_library_level_hook(level);
  if (auto sink = detail::state().sink) {
    detail::set_min_level_filter(*sink, level);
  }
}

// deinit leaves the paths in place, so they can still be read after shutdown.
std::filesystem::path current_log_path() { return detail::state().current_log_file; }

std::filesystem::path session_log_dir() { return detail::state().session_dir; }

std::optional<std::filesystem::path> active_session_log_dir() {
  const auto& st = detail::state();
  if (st.session_active && !st.session_dir.empty()) {
    return st.session_dir;
  }
  return std::nullopt;
}

void print_usage(const char* name) {
  // Written straight to the console, so it needs no running sink; a null name prints as nothing.
  std::cout << "Usage: " << (name != nullptr ? name : "") << " [options] [/path/to/configuration_file] [--cmd]\n"
            << "    A setting of the configuration file can be given on the command line as name=value.\n"
            << "    A configuration file that does not exist yet is created with default settings.\n"
            << "\n"
            << "  options\n"
            << "    --help       show this text and exit\n"
            << "    --version    show the version of the streaming host and exit\n"
            << "    --cmd        run the given command line and exit\n"
            << "\n"
            << "  flags\n"
            << "    -0           read the pairing code from standard input\n"
            << "    -1           start without saved state and keep none at exit\n"
            << "    -2           rewrite the headers of the video stream\n"
            << "    -p           switch automatic port mapping on or off\n"
            << "\n"
            << "  Logs are written beside the configuration file, in its \"logs\" folder.\n";
}

std::string bracketed(const std::string& text) { return "[" + text + "]"; }

std::wstring bracketed(const std::wstring& text) { return L"[" + text + L"]"; }

}  // namespace logging
