#pragma once

// Runs a test's step on the thread that logs a line, at the moment it logs it: a way into a
// thread between two of its steps where it has no sleep or call of its own to hook. The step runs
// for each record whose message starts with the prefix until it answers true (it has done its
// part), and the logging thread waits for it.

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace logging::testing {

class log_line_hook {
 public:
  log_line_hook(std::string prefix, std::function<bool()> step)
      : sink_(boost::make_shared<sink>(boost::make_shared<backend>(std::move(prefix), std::move(step)))) {
    boost::log::core::get()->add_sink(sink_);
  }
  ~log_line_hook() { boost::log::core::get()->remove_sink(sink_); }
  log_line_hook(const log_line_hook&) = delete;
  log_line_hook& operator=(const log_line_hook&) = delete;

  [[nodiscard]] bool ran() const { return sink_->locked_backend()->ran(); }

 private:
  class backend final : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
   public:
    backend(std::string prefix, std::function<bool()> step) : prefix_(std::move(prefix)), step_(std::move(step)) {}
    void consume(const boost::log::record_view& record) {
      if (ran_.load()) {
        return;
      }
      const auto message = boost::log::extract<std::string>(boost::log::expressions::smessage.get_name(), record);
      if (message && message->starts_with(prefix_) && step_()) {
        ran_ = true;
      }
    }
    [[nodiscard]] bool ran() const { return ran_.load(); }

   private:
    const std::string prefix_;
    const std::function<bool()> step_;
    std::atomic<bool> ran_{false};
  };
  using sink = boost::log::sinks::unlocked_sink<backend>;

  boost::shared_ptr<sink> sink_;
};

}  // namespace logging::testing
