#pragma once

// The session log file as a stream: the text of a record is collected until the flush that follows
// it and then goes to the current file in one write call, with no stream buffer of the C++ library
// in between; the file is split into numbered parts when it reaches its size cap.

#include "logging/unbuffered_file.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace logging::detail {

class session_log_buffer : public std::streambuf {
 public:
  static constexpr std::uint64_t default_max_bytes = 2'097'152;
  static constexpr std::uint64_t default_max_parts = 10;

  session_log_buffer(std::filesystem::path directory, std::string base_name);
  ~session_log_buffer() override;
  session_log_buffer(const session_log_buffer&) = delete;
  session_log_buffer& operator=(const session_log_buffer&) = delete;

  // Truncates (or creates) the current file and starts it with the UTF-8 byte order mark.
  bool open_current_file();
  // Moves the full current file to the next numbered part and starts a new current file.
  void rotate();

  const std::filesystem::path& current_path() const { return current_path_; }

 protected:
  int sync() override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;
  int_type overflow(int_type ch) override;

 private:
  bool move_current_to(const std::filesystem::path& part_path);
  bool reopen_for_append();
  // Hands the collected text to the file; false when the file took less than all of it (the text is
  // then dropped).
  bool write_pending();
  void close_file();

  std::filesystem::path directory_;
  std::string base_name_;
  std::filesystem::path current_path_;
  std::unique_ptr<unbuffered_file> file_;
  std::string pending_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t max_bytes_ = default_max_bytes;
  std::uint64_t max_parts_ = default_max_parts;
  std::deque<std::filesystem::path> rotated_parts_;
  std::uint64_t rotation_count_ = 0;
};

class session_log_stream : public std::ostream {
 public:
  session_log_stream(std::filesystem::path directory, std::string base_name);

  const std::filesystem::path& current_path() const { return buffer_.current_path(); }

 private:
  session_log_buffer buffer_;
};

}  // namespace logging::detail
