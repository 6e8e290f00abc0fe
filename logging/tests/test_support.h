#pragma once

// Scratch folders, console capture and file reading for the logging tests.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace logging::testing {

// A fresh, empty folder under the temporary-files folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    // Test processes run side by side: only a folder this call created itself is ours.
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto tag = std::to_string(random()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
                       std::to_string(attempt);
      path_ = base / ("tolvane-logging-test-" + tag);
      if (std::filesystem::create_directory(path_)) {
        return;
      }
    }
    throw std::runtime_error("no fresh scratch folder under " + base.string());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

inline const std::string byte_order_mark = "\xEF\xBB\xBF";

// The text a session log file holds before it is rotated. Stated here rather than read from the
// buffer, so that a changed cap fails the tests.
inline constexpr std::size_t session_part_bytes = 2'097'152;

// Replaces std::cout's buffer for its lifetime; `on_flush` runs on every flush of the console,
// on the thread that flushes (the sink's feeding thread).
class ConsoleCapture : public std::streambuf {
 public:
  explicit ConsoleCapture(std::function<void(const std::string&)> on_flush = {}) : on_flush_(std::move(on_flush)) {
    previous_ = std::cout.rdbuf(this);
  }
  ~ConsoleCapture() override { std::cout.rdbuf(previous_); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(mutex_);
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      std::lock_guard lock(mutex_);
      text_.push_back(traits_type::to_char_type(ch));
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    if (on_flush_) {
      on_flush_(text());
    }
    return 0;
  }

 private:
  std::streambuf* previous_ = nullptr;
  std::function<void(const std::string&)> on_flush_;
  mutable std::mutex mutex_;
  std::string text_;
};

// "[YYYY-MM-DD HH:MM:SS.mmm]: " is 27 characters; the rest of a line is label and message.
inline std::string without_time_stamp(const std::string& line) { return line.size() >= 27 ? line.substr(27) : line; }

}  // namespace logging::testing
