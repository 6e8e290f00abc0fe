#pragma once

// A log file written straight through to the operating system: every write is one write call, so
// a line is on its way to the disk when the write returns, with no stream buffer to flush and no
// stream layers around it. The thin platform part of the session log files.

#include <cstddef>
#include <filesystem>

namespace logging::detail {

class unbuffered_file {
 public:
  enum class mode { truncate, append };

  unbuffered_file() = default;
  ~unbuffered_file();
  unbuffered_file(const unbuffered_file&) = delete;
  unbuffered_file& operator=(const unbuffered_file&) = delete;

  // Creates the file when missing; others may read and write it meanwhile, as a viewer does.
  bool open(const std::filesystem::path& path, mode how);
  void close();
  [[nodiscard]] bool is_open() const;
  // True only when every byte was written.
  bool write(const char* bytes, std::size_t count);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;  // a file HANDLE; null when closed
#else
  int descriptor_ = -1;
#endif
};

}  // namespace logging::detail
