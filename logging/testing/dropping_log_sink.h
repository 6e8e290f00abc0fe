#pragma once

// For programs that drive the logging code without wanting its lines, such as the fuzz targets:
// with no sink at all the logging core would write every record to standard error itself. This
// sink takes every record, so the log statements still build their messages (and the sanitizers
// see that code run), and drops the text.

#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/make_shared.hpp>

namespace logging::testing {

class dropping_backend final : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view&) {}
};

// Once per process, before the first record.
inline void drop_every_log_line() {
  boost::log::core::get()->add_sink(boost::make_shared<boost::log::sinks::unlocked_sink<dropping_backend>>());
}

}  // namespace logging::testing
