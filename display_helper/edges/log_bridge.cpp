#include "display_helper/edges/log_bridge.h"

#include <chrono>
#include <utility>

#include "display_settings/types/logger.h"
#include "logging/logging.h"

namespace display_helper {
namespace {

constexpr const char* kPrefix = "velkor: ";

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void write_to_log(int severity, const std::string& line) {
  logging::severity_logger* target = nullptr;
  switch (severity) {
    case 1:
      target = &logging::debug_logger;
      break;
    case 2:
      target = &logging::info_logger;
      break;
    case 3:
      target = &logging::warning_logger;
      break;
    case 4:
      target = &logging::error_logger;
      break;
    case 5:
      target = &logging::fatal_logger;
      break;
    default:
      return;
  }
  BOOST_LOG(*target) << line;
}

// True when the line is to be written; updates the map either way, as the window is measured
// from the last line written, not from the last one seen.
bool admit(DisplayDeviceLogBridge::State& state, const std::string& key, std::int64_t now) {
  const std::lock_guard lock(state.mutex);
  auto& map = state.last_logged;
  if (const auto found = map.find(key); found != map.end()) {
    if (now - found->second < DisplayDeviceLogBridge::repeat_window_ns) {
      return false;
    }
    found->second = now;
    return true;
  }
  if (map.size() > DisplayDeviceLogBridge::prune_above_entries) {
    std::erase_if(
        map, [now](const auto& entry) { return now - entry.second > DisplayDeviceLogBridge::prune_older_than_ns; });
    if (map.size() > DisplayDeviceLogBridge::prune_above_entries) {
      map.clear();
    }
  }
  map.emplace(key, now);
  return true;
}

}  // namespace

std::optional<int> DisplayDeviceLogBridge::severity_for(int level) {
  switch (level) {
    case 0:
    case 1:
      return 1;
    case 2:
    case 3:
    case 4:
    case 5:
      return level;
    default:
      return std::nullopt;
  }
}

DisplayDeviceLogBridge::State& DisplayDeviceLogBridge::state() {
  static State shared;
  return shared;
}

void DisplayDeviceLogBridge::install() {
  velkor::Logger::get().setCustomCallback(
      [](velkor::Logger::LogLevel level, std::string message) { forward(state(), static_cast<int>(level), message); });
}

void DisplayDeviceLogBridge::forward(State& state, int level, const std::string& message) {
  forward(state, level, message, steady_now_ns, write_to_log);
}

void DisplayDeviceLogBridge::forward(State& state, int level, const std::string& message, const Clock& clock,
                                     const LineSink& sink) {
  // The library calls this from a log writer's destructor: nothing may escape.
  try {
    // Read before the lock, so a thread that waited for it stores a slightly older time.
    const std::int64_t now = clock();
    const std::string key = std::to_string(level) + "|" + message;
    if (!admit(state, key, now)) {
      return;
    }
    if (const auto severity = severity_for(level); severity && sink) {
      sink(*severity, kPrefix + message);
    }
  } catch (...) {
  }
}

}  // namespace display_helper
