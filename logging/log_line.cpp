#include "logging/log_line.h"

#include "logging/logging.h"

#include <boost/format.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace logging::detail {

namespace {

// Two-digit fields: what "%m", "%d", "%H", "%M" and "%S" write for the values a std::tm holds.
void append_two_digits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + (value / 10) % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// "%Y": the year in decimal, as many digits as it has.
void append_year(std::string& out, int year) {
  if (year < 0) {
    out.push_back('-');
    year = -year;
  }
  char digits[12];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year > 0);
  while (count > 0) {
    out.push_back(digits[--count]);
  }
}

// "[YYYY-MM-DD HH:MM:SS." of the last second a thread formatted. Trivially destructible, so
// keeping one per thread costs nothing at thread exit.
struct second_text {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::array<char, 32> text{};
  std::size_t size = 0;
};

const second_text& local_second_text(std::int64_t second) {
  thread_local second_text cached;
  if (cached.second != second) {
    const std::tm local = local_time(static_cast<std::time_t>(second));
    std::string text;
    text.reserve(cached.text.size());
    text.push_back('[');
    append_year(text, local.tm_year + 1900);
    text.push_back('-');
    append_two_digits(text, local.tm_mon + 1);
    text.push_back('-');
    append_two_digits(text, local.tm_mday);
    text.push_back(' ');
    append_two_digits(text, local.tm_hour);
    text.push_back(':');
    append_two_digits(text, local.tm_min);
    text.push_back(':');
    append_two_digits(text, local.tm_sec);
    text.push_back('.');
    cached.size = text.copy(cached.text.data(), cached.text.size());
    cached.second = second;
  }
  return cached;
}

// The three digits of every millisecond, rendered once by "%03u", so a line only looks its own up
// instead of building and parsing a format for every record.
using millisecond_texts = std::array<std::array<char, 3>, 1000>;

const millisecond_texts& rendered_milliseconds() {
  static const millisecond_texts texts = [] {
    millisecond_texts rendered{};
    boost::format three_digits("%03u");
    for (unsigned millis = 0; millis < rendered.size(); ++millis) {
      const std::string text = (three_digits % millis).str();
      std::copy_n(text.data(), std::min<std::size_t>(text.size(), 3), rendered[millis].data());
    }
    return rendered;
  }();
  return texts;
}

}  // namespace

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

void append_log_line(std::string& out, int level, std::string_view message, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since_epoch = now.time_since_epoch();
  auto whole_seconds = duration_cast<seconds>(since_epoch);
  // Before the epoch a truncating cast rounds towards zero; step back so the rest stays 0..999.
  if (whole_seconds > since_epoch) {
    whole_seconds -= seconds{1};
  }
  const auto millis = static_cast<std::size_t>(duration_cast<milliseconds>(since_epoch - whole_seconds).count());
  const second_text& stamp = local_second_text(whole_seconds.count());
  const std::string_view label = level_label(level);

  out.reserve(out.size() + stamp.size + 6 + label.size() + message.size() + 1);
  out.append(stamp.text.data(), stamp.size);
  out.append(rendered_milliseconds()[millis].data(), 3);
  out.append("]: ");
  out.append(label);
  out.append(message);
}

void write_log_line(std::ostream& out, int level, std::string_view message, std::chrono::system_clock::time_point now) {
  std::string line;
  append_log_line(line, level, message, now);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace logging::detail

namespace logging {

void format_log_line(const boost::log::record_view& record, boost::log::formatting_ostream& stream) {
  // The filter passes only records that carry the severity, so a missing one cannot happen here;
  // -1 would simply print no label.
  const auto level = record[detail::severity];
  const auto message = record[boost::log::expressions::smessage];
  // Formatters run on the sink's feeding thread: one line buffer there, reused for every record.
  thread_local std::string line;
  line.clear();
  detail::append_log_line(line, level ? level.get() : -1,
                          message ? std::string_view(message.get()) : std::string_view(),
                          std::chrono::system_clock::now());
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace logging
