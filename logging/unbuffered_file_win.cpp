/*
 * Implements the file on a Win32 handle, with null as the closed state, so that closing twice or
 * closing an unopened file does nothing.
 */
#include "logging/unbuffered_file.h"

#include <windows.h>

#include <limits>

namespace logging::detail {

unbuffered_file::~unbuffered_file() { close(); }

bool unbuffered_file::open(const std::filesystem::path& path, mode how) {
  close();
  // Appending: each write goes to the end, wherever another writer left it.
  const DWORD access = how == mode::append ? FILE_APPEND_DATA : GENERIC_WRITE;
  const DWORD creation = how == mode::append ? OPEN_ALWAYS : CREATE_ALWAYS;
  HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, creation,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. Returning before the
  // assignment keeps handle_ null, which is what is_open tests.
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  handle_ = file;
  return true;
}

void unbuffered_file::close() {
  if (handle_ != nullptr) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
}

bool unbuffered_file::is_open() const { return handle_ != nullptr; }

bool unbuffered_file::write(const char* bytes, std::size_t count) {
  while (count > 0 && handle_ != nullptr) {
    // WriteFile takes a 32-bit count, so a larger block is sent in several chunks; casting the
    // count directly would drop its high bits.
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(count, std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), bytes, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes += written;
    count -= written;
  }
  return count == 0;
}

}  // namespace logging::detail
