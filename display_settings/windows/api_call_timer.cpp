/*
 * Reads the caller's clock at construction and again at destruction, then logs the difference.
 */
#include "display_settings/windows/api_call_timer.h"

#include <utility>

#include "display_settings/types/logger.h"

namespace velkor {

// The clock reference is declared before the start time, so it is bound before it is called here.
ApiCallTimer::ApiCallTimer(const char* label, std::string details, const Now& now)
    : label_(label), details_(std::move(details)), now_(now), start_(now_()) {}

ApiCallTimer::~ApiCallTimer() {
  const auto elapsed = now_() - start_;
  // Whole milliseconds, cut off: 1,999,999 ns gives 1.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1'000'000;
  VELKOR_LOG(Debug, label_ << (details_.empty() ? std::string{} : " (" + details_ + ")") << " completed in "
                           << milliseconds << " ms");
}

}  // namespace velkor
