#pragma once

// Owner of a Windows Runtime string made with WindowsCreateString.

#include <windows.h>
#include <winstring.h>

#include <string_view>

namespace capture_helper {

class UniqueHstring {
 public:
  explicit UniqueHstring(std::wstring_view text) {
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &value_))) {
      value_ = nullptr;
    }
  }
  ~UniqueHstring() {
    if (value_ != nullptr) {
      WindowsDeleteString(value_);
    }
  }
  UniqueHstring(const UniqueHstring&) = delete;
  UniqueHstring& operator=(const UniqueHstring&) = delete;

  [[nodiscard]] HSTRING get() const { return value_; }

 private:
  HSTRING value_ = nullptr;
};

}  // namespace capture_helper
