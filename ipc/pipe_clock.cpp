/*
 * Supplies the real clock behind IPipeClock; steady time does not jump when the wall clock is
 * changed.
 */
#include "ipc/pipe_clock.h"

#include <thread>

namespace platf::dxgi {

namespace {

class SteadyPipeClock final : public IPipeClock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

IPipeClock& system_pipe_clock() {
  // Built on the first call, which C++ makes thread-safe.
  static SteadyPipeClock clock;
  return clock;
}

}  // namespace platf::dxgi
