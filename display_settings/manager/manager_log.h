#pragma once

// Log statements of the manager: the level is asked first, so a message below the threshold is
// never composed (several of them carry whole JSON documents).

#include "display_settings/types/logger.h"

#include <utility>

namespace velkor::detail {

template <typename Compose>
void logLazily(Logger::LogLevel level, Compose &&compose) {
  if (!Logger::get().isLogLevelEnabled(level)) {
    return;
  }
  LogWriter writer{level};
  std::forward<Compose>(compose)(writer);
}

}  // namespace velkor::detail

#define VELKOR_MANAGER_LOG(level, ...) \
  ::velkor::detail::logLazily(::velkor::Logger::LogLevel::level, [&](::velkor::LogWriter &out) { out << __VA_ARGS__; })
