#include "capture_helper/helper_clock.h"

#include <thread>

namespace capture_helper {
namespace {

class SteadyHelperClock final : public HelperClock {
 public:
  [[nodiscard]] std::int64_t steady_now_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
  bool wait_for(ClockSignal& signal, std::chrono::milliseconds limit, const std::function<bool()>& done) override {
    std::unique_lock lock(signal.mutex);
    return signal.changed.wait_for(lock, limit, done);
  }
};

}  // namespace

HelperClock& system_helper_clock() {
  // Constructed on the first call and kept until exit.
  static SteadyHelperClock clock;
  return clock;
}

}  // namespace capture_helper
