#pragma once

// Scoped timer of one layer operation: on leaving its scope it writes one debug line with the
// operation's name, its arguments and the whole time spent, log output inside it included.

#include <chrono>
#include <functional>
#include <string>

namespace velkor {

class ApiCallTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `label` is a static text; `now` must outlive the timer.
  ApiCallTimer(const char* label, std::string details, const Now& now);
  ~ApiCallTimer();

  ApiCallTimer(const ApiCallTimer&) = delete;
  ApiCallTimer& operator=(const ApiCallTimer&) = delete;

 private:
  const char* label_;
  std::string details_;
  const Now& now_;
  Clock::time_point start_;
};

}  // namespace velkor
