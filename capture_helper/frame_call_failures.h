#pragma once

// What a frame callback makes of a failing TryGetNextFrame, ContentSize or Surface: a lost-device
// code is a lost device; RO_E_CLOSED is an object that serves no more frames; any other failure
// drops the frame and is logged the first time that call fails with that code, and failures on
// every frame end the capture once they have come kFailingFramesToEnd times in a row. Callbacks
// may overlap: the counts are safe to use from several threads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace capture_helper {

enum class FrameCallVerdict {
  drop_frame,      // this frame only; the next callback starts afresh
  device_lost,     // the capture ends: a lost device
  capture_failed,  // the capture ends: the capture system serves no more frames
};

struct FrameCallOutcome {
  FrameCallVerdict verdict = FrameCallVerdict::drop_frame;
  // Why the capture ends, for its one end line; empty for a dropped frame.
  std::string why;
};

class FrameCallFailures {
 public:
  static constexpr int kFailingFramesToEnd = 10;

  // `call` failed with `hr`; `message` gives the system's text for it, asked only for a line.
  FrameCallOutcome failed(std::string_view call, std::int32_t hr, const std::function<std::string()>& message);
  // A callback whose frame calls all answered: the run of failing frames is over.
  void succeeded() { _failing_in_a_row.store(0); }

 private:
  std::atomic<int> _failing_in_a_row{0};
  std::mutex _mutex;
  // Each call and code logged once.
  std::vector<std::pair<std::string, std::int32_t>> _logged;
};

}  // namespace capture_helper
