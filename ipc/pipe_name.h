#pragma once

// The full Windows name of a pipe given bare or already prefixed. Platform-free.

#include <string>
#include <string_view>

namespace platf::dxgi {

inline constexpr std::wstring_view kPipePrefix = L"\\\\.\\pipe\\";

// Adds "\\.\pipe\" unless the name already starts with it (anywhere else does not count).
[[nodiscard]] std::wstring with_pipe_prefix(std::wstring_view name);

}  // namespace platf::dxgi
