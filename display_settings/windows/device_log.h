#pragma once

// Log statements of the display device: the level is asked first, so a message below the
// threshold (the per-path verbose lines, the JSON of topologies) is never composed.

#include <utility>

#include "display_settings/types/logger.h"

namespace velkor::device_detail {

template <typename Compose>
void logLazily(Logger::LogLevel level, Compose&& compose) {
  if (!Logger::get().isLogLevelEnabled(level)) {
    return;
  }
  LogWriter writer{level};
  std::forward<Compose>(compose)(writer);
}

}  // namespace velkor::device_detail

#define VELKOR_DEVICE_LOG(level, ...)                                              \
  ::velkor::device_detail::logLazily(::velkor::Logger::LogLevel::level,            \
                                     [&](::velkor::LogWriter& out) { out << __VA_ARGS__; })
