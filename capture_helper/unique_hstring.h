/*
 * Ties one HSTRING to a scope: created from a view, lent out by get(), and deleted once because
 * copying is disabled.
 */
#pragma once

// Owner of a Windows Runtime string made with WindowsCreateString.

#include <windows.h>
#include <winstring.h>

#include <string_view>

namespace capture_helper {

class UniqueHstring {
 public:
  explicit UniqueHstring(std::wstring_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &_value))) {
      // Failure is kept as null, which an empty text also yields, instead of being thrown.
      _value = nullptr;
    }
  }
  ~UniqueHstring() {
    if (_value != nullptr) {
      WindowsDeleteString(_value);
    }
  }
  UniqueHstring(const UniqueHstring&) = delete;
  UniqueHstring& operator=(const UniqueHstring&) = delete;

  [[nodiscard]] HSTRING get() const { return _value; }

 private:
  HSTRING _value = nullptr;
};

}  // namespace capture_helper
