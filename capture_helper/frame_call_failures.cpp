#include "capture_helper/frame_call_failures.h"

#include "capture_helper/capture_messages.h"
#include "logging/logging.h"

#include <algorithm>

namespace capture_helper {

FrameCallOutcome FrameCallFailures::failed(std::string_view call, std::int32_t hr,
                                           const std::function<std::string()>& message) {
  const std::string answered = std::string(call) + " answered " + hresult_hex(hr);
  if (is_device_lost(hr)) {
    return {FrameCallVerdict::device_lost, answered};
  }
  if (is_closed_object(hr)) {
    return {FrameCallVerdict::capture_failed, answered + " - " + message() + " (closed for good)"};
  }
  const int in_a_row = _failing_in_a_row.fetch_add(1) + 1;
  if (in_a_row >= kFailingFramesToEnd) {
    return {FrameCallVerdict::capture_failed, "frame calls failed on " + std::to_string(in_a_row) +
                                                  " frames in a row, the last: " + answered + " - " + message()};
  }
  bool first = false;
  {
    const std::lock_guard lock(_mutex);
    const auto seen = std::find_if(_logged.begin(), _logged.end(),
                                   [&](const auto& entry) { return entry.first == call && entry.second == hr; });
    if (seen == _logged.end()) {
      _logged.emplace_back(std::string(call), hr);
      first = true;
    }
  }
  if (first) {
    BOOST_LOG(logging::error_logger) << call << " failed: " << hresult_hex(hr) << " - " << message()
                                     << "; frame dropped";
  }
  return {};
}

}  // namespace capture_helper
