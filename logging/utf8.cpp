/*
 * Converts UTF-16, UTF-32 and platform wide text to UTF-8. wide_to_utf8 picks the decoder that
 * matches the width of wchar_t; the decoder checks its input and passes valid code points to a
 * shared encoder. Malformed input throws, so no partial or patched text is returned.
 */
#include "logging/utf8.h"

#include "logging/logging.h"

#include <filesystem>
#include <system_error>

namespace logging::detail {
namespace {

[[noreturn]] void throw_invalid(const char* what) {
  throw std::filesystem::filesystem_error(what, std::make_error_code(std::errc::illegal_byte_sequence));
}

// Does no checking: callers must have ruled out surrogates and values above 0x10FFFF. U+20AC takes
// the three-byte branch: its top 4 bits give E2, the middle 6 give 82 and the low 6 give AC.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  // A lower bound, since a unit yields at least one byte; text outside ASCII can still make the
  // string grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (is_high_surrogate(unit)) {
      if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1])) {
        throw_invalid("wide_to_utf8: unpaired high surrogate");
      }
      // The increment consumes the low half, so the loop does not meet it again as an unpaired
      // one. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
      const char32_t low = text[++i];
      append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_low_surrogate(unit)) {
      throw_invalid("wide_to_utf8: unpaired low surrogate");
    } else {
      append_code_point(out, unit);
    }
  }
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t cp : text) {
    if (cp > 0x10FFFF || is_high_surrogate(cp) || is_low_surrogate(cp)) {
      throw_invalid("wide_to_utf8: not a Unicode scalar value");
    }
    append_code_point(out, cp);
  }
  return out;
}

}  // namespace logging::detail

namespace logging {

std::string wide_to_utf8(std::wstring_view text) {
  if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
    // wchar_t is a distinct type even where the widths match, so the units are copied into a
    // string of the type the decoder takes.
    std::u16string units(text.begin(), text.end());
    return detail::utf16_to_utf8(units);
  } else {
    std::u32string units(text.begin(), text.end());
    return detail::utf32_to_utf8(units);
  }
}

}  // namespace logging
