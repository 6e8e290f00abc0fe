/*
 * Compares the prefix exactly, case included, and copies a matching name unchanged.
 */
#include "ipc/pipe_name.h"

namespace platf::dxgi {

std::wstring with_pipe_prefix(std::wstring_view name) {
  if (name.starts_with(kPipePrefix)) {
    return std::wstring(name);
  }
  std::wstring full(kPipePrefix);
  full += name;
  return full;
}

}  // namespace platf::dxgi
