#pragma once

// Log statements of the Windows API layer: the level is asked first, so a message below the
// threshold (the verbose query dumps, the device-id byte dumps) is never composed.

#include <utility>

#include "display_settings/types/logger.h"

namespace velkor::api_detail {

template <typename Compose>
void logLazily(Logger::LogLevel level, Compose &&compose) {
  if (!Logger::get().isLogLevelEnabled(level)) {
    return;
  }
  LogWriter writer{level};
  std::forward<Compose>(compose)(writer);
}

}  // namespace velkor::api_detail

#define VELKOR_API_LOG(level, ...) \
  ::velkor::api_detail::logLazily(::velkor::Logger::LogLevel::level, [&](::velkor::LogWriter &out) { out << __VA_ARGS__; })
