#pragma once

// The one place from which the pipe decorators take the time and their pauses, so tests can run
// the handshake's deadlines and retry pauses on a simulated clock.

#include <chrono>

namespace platf::dxgi {

class IPipeClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~IPipeClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The steady clock and real sleeps; shared by every pipe that is given no clock of its own.
IPipeClock& system_pipe_clock();

}  // namespace platf::dxgi
