#include "logging/log_line.h"

#include "logging/logging.h"

#include <boost/format.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include <array>
#include <iomanip>

namespace logging::detail {

std::string_view level_label(int level) {
  static constexpr std::array<std::string_view, 6> labels{
      "Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};
  if (level < 0 || level >= static_cast<int>(labels.size())) {
    return {};
  }
  return labels[static_cast<std::size_t>(level)];
}

std::tm local_time(std::time_t seconds) {
  std::tm result{};
#ifdef _WIN32
  if (localtime_s(&result, &seconds) != 0) {
    result = std::tm{};
  }
#else
  if (localtime_r(&seconds, &result) == nullptr) {
    result = std::tm{};
  }
#endif
  return result;
}

void write_log_line(std::ostream& out, int level, std::string_view message, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  auto whole_seconds = duration_cast<seconds>(since_epoch);
  // Before the epoch a truncating cast rounds towards zero; step back so the rest stays 0..999.
  if (whole_seconds > since_epoch) {
    whole_seconds -= seconds{1};
  }
  const auto millis = static_cast<unsigned>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());
  const std::tm local = local_time(static_cast<std::time_t>(whole_seconds.count()));

  out << '[' << std::put_time(&local, "%Y-%m-%d %H:%M:%S.") << boost::format("%03u") % millis
      << "]: " << level_label(level) << message;
}

}  // namespace logging::detail

namespace logging {

void format_log_line(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
  // The filter passes only records that carry the severity, so a missing one cannot happen here;
  // -1 would simply print no label.
  const int level = boost::log::extract_or_default<int>("Severity", record, -1);
  const auto message = boost::log::extract<std::string>("Message", record);
  std::string_view text;
  if (message) {
    text = message.get();
  }
  detail::write_log_line(stream.stream(), level, text, std::chrono::system_clock::now());
}

}  // namespace logging
