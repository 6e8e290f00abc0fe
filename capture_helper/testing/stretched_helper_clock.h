#pragma once

// The steady clock slowed down `stretch` times, for runs against real pipes and processes: the
// helper's own limits (5 s for the host's configuration and for its connection) last that much
// longer in real time, so such a run holds on a loaded machine. Pauses and waits last as long as
// asked on this clock. The limits themselves are tested on the fake clock.

#include "capture_helper/helper_clock.h"

#include <thread>

namespace capture_helper::testing {

class StretchedHelperClock final : public HelperClock {
 public:
  explicit StretchedHelperClock(int stretch) : _stretch(stretch) {}

  [[nodiscard]] std::int64_t steady_now_ns() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           _stretch;
  }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration * _stretch); }
  bool wait_for(ClockSignal& signal, std::chrono::milliseconds limit, const std::function<bool()>& done) override {
    std::unique_lock lock(signal.mutex);
    return signal.changed.wait_for(lock, limit * _stretch, done);
  }

 private:
  const int _stretch;
};

}  // namespace capture_helper::testing
