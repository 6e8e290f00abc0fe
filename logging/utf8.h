#pragma once

#include <string>
#include <string_view>

namespace logging::detail {

// UTF-16 to UTF-8; an unpaired surrogate throws std::filesystem::filesystem_error (illegal byte sequence).
std::string utf16_to_utf8(std::u16string_view text);

// UTF-32 to UTF-8; a surrogate or a value above U+10FFFF throws like utf16_to_utf8.
std::string utf32_to_utf8(std::u32string_view text);

}  // namespace logging::detail
