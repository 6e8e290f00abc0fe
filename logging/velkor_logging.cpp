#include "logging/velkor_logging.h"

#include "display_settings/types/logger.h"
#include "logging/logging.h"
#include "logging/module_state.h"

#include <algorithm>
#include <string>

namespace logging {
namespace {

void forward_library_message(velkor::Logger::LogLevel level, std::string text) {
  severity_logger* target = nullptr;
  switch (level) {
    case velkor::Logger::LogLevel::Verbose:
      target = &verbose_logger;
      break;
    case velkor::Logger::LogLevel::Debug:
      target = &debug_logger;
      break;
    case velkor::Logger::LogLevel::Info:
      target = &info_logger;
      break;
    case velkor::Logger::LogLevel::Warning:
      target = &warning_logger;
      break;
    case velkor::Logger::LogLevel::Error:
      target = &error_logger;
      break;
    case velkor::Logger::LogLevel::Fatal:
      target = &fatal_logger;
      break;
  }
  if (target == nullptr) {
    return;
  }
  // The library calls this from a destructor, so nothing may escape.
  try {
    BOOST_LOG(*target) << text;
  } catch (...) {
  }
}

// This object file is linked into the program as a whole, so the registration runs during static
// initialisation, before main can call init.
[[maybe_unused]] const bool registered = [] {
  detail::set_library_level_hook(&setup_velkor_logging);
  return true;
}();

}  // namespace

void setup_velkor_logging(int min_log_level) {
  const int clamped = std::clamp(min_log_level, 0, 5);
  auto& library = velkor::Logger::get();
  library.setLogLevel(static_cast<velkor::Logger::LogLevel>(clamped));
  library.setCustomCallback(&forward_library_message);
}

}  // namespace logging
