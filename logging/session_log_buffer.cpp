#include "logging/session_log_buffer.h"

#include "logging/module_state.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace logging::detail {
namespace {

constexpr char byte_order_mark[] = {'\xEF', '\xBB', '\xBF'};

// Text collected beyond this goes to the file before the flush, so one huge record needs no huge buffer.
constexpr std::size_t pending_limit = 64 * 1024;

}  // namespace

session_log_buffer::session_log_buffer(std::filesystem::path directory, std::string base_name)
    : directory_(std::move(directory)),
      base_name_(std::move(base_name)),
      current_path_(directory_ / utf8_to_path(base_name_ + ".log")) {
  // A failure here is not fatal: every write retries the open, and the console keeps the lines meanwhile.
  open_current_file();
}

session_log_buffer::~session_log_buffer() { close_file(); }

bool session_log_buffer::write_pending() {
  if (pending_.empty()) {
    return true;
  }
  const bool written = file_ && file_->write(pending_.data(), pending_.size());
  pending_.clear();
  return written;
}

void session_log_buffer::close_file() {
  write_pending();
  file_.reset();
}

bool session_log_buffer::open_current_file() {
  close_file();
  auto file = std::make_unique<unbuffered_file>();
  if (!file->open(current_path_, unbuffered_file::mode::truncate)) {
    return false;
  }
  file->write(byte_order_mark, sizeof byte_order_mark);
  file_ = std::move(file);
  bytes_written_ = 0;
  return true;
}

bool session_log_buffer::reopen_for_append() {
  close_file();
  auto file = std::make_unique<unbuffered_file>();
  if (!file->open(current_path_, unbuffered_file::mode::append)) {
    return false;
  }
  file_ = std::move(file);
  bytes_written_ = 0;
  return true;
}

bool session_log_buffer::move_current_to(const std::filesystem::path& part_path) {
  std::error_code ec;
  std::filesystem::rename(current_path_, part_path, ec);
  if (!ec) {
    return true;
  }
  // Another process (a viewer, a virus scanner) may hold the file without delete sharing on Windows;
  // a copy still frees the current name.
  if (!std::filesystem::copy_file(current_path_, part_path, std::filesystem::copy_options::overwrite_existing, ec) ||
      ec) {
    return false;
  }
  std::filesystem::remove(current_path_, ec);
  return true;
}

void session_log_buffer::rotate() {
  if (!file_) {
    return;
  }
  close_file();

  ++rotation_count_;
  const std::filesystem::path part_path =
      directory_ / utf8_to_path(base_name_ + ".log." + std::to_string(rotation_count_));
  std::error_code ec;
  std::filesystem::remove(part_path, ec);

  if (!move_current_to(part_path)) {
    // Neither rename nor copy worked: truncating the current file now would throw away a full part of the
    // log, so keep writing after it and try again when the next part is full.
    reopen_for_append();
    return;
  }

  rotated_parts_.push_back(part_path);
  if (rotated_parts_.size() > max_parts_) {
    std::filesystem::remove(rotated_parts_.front(), ec);
    rotated_parts_.pop_front();
  }
  bytes_written_ = 0;
  open_current_file();
}

int session_log_buffer::sync() {
  if (!file_ || !file_->is_open()) {
    return 0;
  }
  return write_pending() ? 0 : -1;
}

std::streamsize session_log_buffer::xsputn(const char* text, std::streamsize count) {
  if (count < 1) {
    return 0;
  }
  const auto total = static_cast<std::uint64_t>(count);
  std::uint64_t written = 0;
  while (written < total) {
    if (!file_ || !file_->is_open()) {
      if (!open_current_file()) {
        return static_cast<std::streamsize>(written);
      }
    }
    if (bytes_written_ >= max_bytes_) {
      rotate();
      continue;
    }
    const std::uint64_t chunk = std::min(total - written, max_bytes_ - bytes_written_);
    pending_.append(text + written, static_cast<std::size_t>(chunk));
    bytes_written_ += chunk;
    written += chunk;
    if (pending_.size() >= pending_limit) {
      // What of this call was still collected is lost with the failed write.
      const std::uint64_t lost = std::min<std::uint64_t>(written, pending_.size());
      if (!write_pending()) {
        return static_cast<std::streamsize>(written - lost);
      }
    }
  }
  return count;
}

session_log_buffer::int_type session_log_buffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) {
    return 0;
  }
  const char c = traits_type::to_char_type(ch);
  return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
}

session_log_stream::session_log_stream(std::filesystem::path directory, std::string base_name)
    : std::ostream(nullptr), buffer_(std::move(directory), std::move(base_name)) {
  rdbuf(&buffer_);
}

}  // namespace logging::detail
