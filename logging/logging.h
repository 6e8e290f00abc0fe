#pragma once

// Leveled, time-stamped logging for both helper programs. Every line goes through one asynchronous
// Boost.Log sink to the console and to the run's session log file.
//
//   BOOST_LOG(logging::info_logger) << "Apply done";

#include <boost/log/core/record_view.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace logging {

// The thread-safe flavour: statements come from every thread, and it keeps that safe without relying
// on how the library stores the severity internally.
using severity_logger = boost::log::sources::severity_logger_mt<int>;

extern severity_logger verbose_logger;  // level 0
extern severity_logger debug_logger;    // level 1
extern severity_logger info_logger;     // level 2
extern severity_logger warning_logger;  // level 3
extern severity_logger error_logger;    // level 4
extern severity_logger fatal_logger;    // level 5

// Returned by every init variant; destroying it stops logging (flushing what is still queued).
class deinit_guard {
 public:
  deinit_guard() = default;
  deinit_guard(const deinit_guard&) = delete;
  deinit_guard& operator=(const deinit_guard&) = delete;
  ~deinit_guard() noexcept;
};

// Session mode (single_file false): lines go to a per-run log in a "logs" folder beside log_file;
// log_file itself is only moved to log_file + ".backup". Single-file mode: lines go to log_file.
// log_file is UTF-8.
[[nodiscard]] std::unique_ptr<deinit_guard> init(int min_log_level, const std::string& log_file, bool single_file);
[[nodiscard]] std::unique_ptr<deinit_guard> init(int min_log_level, std::string log_file);
// Throws std::logic_error for a null pointer.
[[nodiscard]] std::unique_ptr<deinit_guard> init(int min_log_level, const char* log_file);
[[nodiscard]] std::unique_ptr<deinit_guard> init(int min_log_level, const std::filesystem::path& log_file);

[[nodiscard]] std::unique_ptr<deinit_guard> init_single_file(int min_log_level, const std::string& log_file);
[[nodiscard]] std::unique_ptr<deinit_guard> init_single_file(int min_log_level, const char* log_file);
[[nodiscard]] std::unique_ptr<deinit_guard> init_single_file(int min_log_level, const std::filesystem::path& log_file);

// Appends to log_file without a backup; a byte order mark only when the file is new or empty.
[[nodiscard]] std::unique_ptr<deinit_guard> init_without_rotation(int min_log_level, const std::string& log_file);
[[nodiscard]] std::unique_ptr<deinit_guard> init_without_rotation(int min_log_level, const char* log_file);
[[nodiscard]] std::unique_ptr<deinit_guard> init_without_rotation(int min_log_level,
                                                                  const std::filesystem::path& log_file);

// Flushes the sink and unregisters it; nothing queued before the call is lost.
void deinit();

// Returns once every record queued so far is written and every stream flushed.
void log_flush();

// Replaces the sink's filter by "Severity >= level" (not clamped); in the display helper also moves the
// display-settings library's level.
void set_min_level(int level);

std::filesystem::path current_log_path();
std::filesystem::path session_log_dir();
std::optional<std::filesystem::path> active_session_log_dir();

// A record's line as the sink writes it, stamped now: "[YYYY-MM-DD HH:MM:SS.mmm]: <Label>: <message>".
void format_log_line(const boost::log::record_view& record, boost::log::formatting_ostream& stream);

// UTF-16 (UTF-32 where wchar_t is four bytes) to UTF-8; invalid text throws std::filesystem::filesystem_error.
std::string wide_to_utf8(std::wstring_view text);

// File name without its last extension, as UTF-8; "tolvane" when that is empty.
std::string log_file_stem(const std::filesystem::path& log_file);

// Opens the session log of this run beside log_file (UTF-8), pruning older sessions first.
std::shared_ptr<std::ostream> open_session_log(const std::string& log_file);

// (session id, file) of every file in folder named prefix + "-" ... ".log"..., sorted by id, then name.
std::vector<std::pair<std::string, std::filesystem::path>> list_session_logs(const std::filesystem::path& folder,
                                                                             const std::string& prefix);

// The files of the newest `count` sessions (at most 30), oldest session first.
std::vector<std::filesystem::path> list_recent_log_files(std::uint32_t count);

void print_usage(const char* name);
std::string bracketed(const std::string& text);
std::wstring bracketed(const std::wstring& text);

}  // namespace logging
