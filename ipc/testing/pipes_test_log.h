/*
 * Attaches a text sink to the process-wide Boost.Log core for the lifetime of one object and reads
 * back what reached it. Records are formatted into one string stream; text() takes a copy of that
 * stream, and lines() and count() work on such copies, so records logged later do not change a
 * result already returned.
 */
#pragma once

// Collects the lines the pipe code logs while a test runs, as "<severity>|<text>".

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace platf::dxgi::testing {

class LogCapture {
 public:
  LogCapture() : stream_(std::make_shared<std::ostringstream>()) {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // stream_ owns the stream; the null deleter keeps the Boost pointer from deleting it a second
    // time.
    backend->add_stream(boost::shared_ptr<std::ostream>(stream_.get(), boost::null_deleter()));
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(boost::log::expressions::stream << boost::log::expressions::attr<int>("Severity") << "|"
                                                         << boost::log::expressions::smessage);
    boost::log::core::get()->add_sink(sink_);
  }
  // The core holds its own reference to the sink, so without this it could go on writing to a
  // freed stream.
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(text());
    // A message with a line break in it gives several entries, and those after the first have no
    // severity prefix.
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

  // Lines that start with `prefix` (severity included, e.g. "4|CreateFileW timed out").
  [[nodiscard]] std::size_t count(const std::string& prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
  }

  [[nodiscard]] std::string text() const {
    boost::log::core::get()->flush();
    // Holding the backend keeps a logging thread from writing while we read.
    auto backend = sink_->locked_backend();
    return stream_->str();
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

  std::shared_ptr<std::ostringstream> stream_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace platf::dxgi::testing
