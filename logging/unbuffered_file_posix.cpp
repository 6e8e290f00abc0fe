/*
 * Implements the file on a POSIX descriptor, with -1 as the closed state, so that closing twice or
 * closing an unopened file does nothing.
 */
#include "logging/unbuffered_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace logging::detail {

unbuffered_file::~unbuffered_file() { close(); }

bool unbuffered_file::open(const std::filesystem::path& path, mode how) {
  close();
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how == mode::append ? O_APPEND : O_TRUNC);
  const int descriptor = ::open(path.c_str(), flags, 0666);
  if (descriptor < 0) {
    return false;
  }
  descriptor_ = descriptor;
  return true;
}

void unbuffered_file::close() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
    descriptor_ = -1;
  }
}

bool unbuffered_file::is_open() const { return descriptor_ >= 0; }

// One call may take only part of the data: if 4 of 10 bytes are written, the pointer moves on by 4
// and 6 remain. On failure, earlier parts may already be in the file.
bool unbuffered_file::write(const char* bytes, std::size_t count) {
  while (count > 0 && descriptor_ >= 0) {
    const ssize_t written = ::write(descriptor_, bytes, count);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return count == 0;
}

}  // namespace logging::detail
