#pragma once

// A failing HRESULT that a set-up step raises instead of returning false. Nothing below `main`
// handles it: `main` logs it and ends the program with exit code 1.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace capture_helper {

class HresultError : public std::runtime_error {
 public:
  HresultError(std::int32_t code, const std::string& message) : std::runtime_error(message), _code(code) {}
  [[nodiscard]] std::int32_t code() const noexcept { return _code; }

 private:
  std::int32_t _code;
};

}  // namespace capture_helper
