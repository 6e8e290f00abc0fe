#pragma once

// A clock that moves only when told to or when something sleeps on it.

#include "ipc/pipe_clock.h"

#include <atomic>
#include <chrono>

namespace platf::dxgi::testing {

class FakePipeClock final : public IPipeClock {
 public:
  [[nodiscard]] time_point now() const override { return time_point(std::chrono::milliseconds(elapsed_ms_.load())); }
  void sleep_for(std::chrono::milliseconds duration) override {
    ++sleeps_;
    advance(duration);
  }

  void advance(std::chrono::milliseconds duration) { elapsed_ms_ += duration.count(); }
  [[nodiscard]] std::int64_t elapsed_ms() const { return elapsed_ms_.load(); }
  [[nodiscard]] int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<std::int64_t> elapsed_ms_{0};
  std::atomic<int> sleeps_{0};
};

}  // namespace platf::dxgi::testing
