#pragma once

// The module's one sink: a front end with its own feeding thread and an unbounded first-in,
// first-out queue, over a back end that writes each line to a list of streams and flushes them.
//
// A log statement hands its level and text to the queue and nothing else, so its record is made
// and released on its own thread; the feeding thread takes whole batches of queued lines at a
// time, stamps each with the time it is formatted, and writes it to every stream that is still
// good, flushing each after every line.

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>

#include "win32/queue_wait.h"

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace logging::detail {

class async_line_sink final : public boost::log::sinks::sink {
 public:
  // Starts the feeding thread.
  async_line_sink();
  // Stops the feeding thread; lines still queued are dropped, so callers flush first.
  ~async_line_sink() override;

  async_line_sink(const async_line_sink&) = delete;
  async_line_sink& operator=(const async_line_sink&) = delete;

  // Every line goes to the streams in the order they were added, until it fails.
  void add_stream(boost::shared_ptr<std::ostream> stream);

  // The filter: a record passes when it carries an int "Severity" of at least `level`. Read without
  // a lock by every statement, so concurrent statements do not contend for one.
  void set_min_level(int level);
  bool will_consume(const boost::log::attribute_value_set& attributes) override;

  void consume(const boost::log::record_view& record) override;
  bool try_consume(const boost::log::record_view& record) override;
  // Returns once every line queued before the call is written and every stream is flushed.
  void flush() override;
  // Ends the feeding thread. Lines queued later wait for the next flush, which writes them on its
  // caller's thread.
  void stop();

 private:
  struct queued_line {
    int level;
    std::size_t offset;
    std::size_t size;
  };
  // Lines with their texts back to back: reused from batch to batch, so a steady stream of lines
  // allocates nothing.
  struct batch {
    std::string texts;
    std::vector<queued_line> lines;
  };

  void feed();
  // Writes the lines queued so far and returns how many have been written in all; the caller holds
  // write_mutex_.
  std::uint64_t write_one_batch();
  void write_line(int level, std::string_view message);

  std::atomic<int> min_level_{0};

  win32::QueueMutex queue_mutex_;
  win32::QueueCondition work_queued_;
  win32::QueueCondition work_written_;
  batch queued_;
  std::uint64_t queued_count_ = 0;
  std::uint64_t written_count_ = 0;
  bool feeder_waiting_ = false;
  bool stop_requested_ = false;
  bool feeder_running_ = false;

  // The back end's lock: the feeding thread and a flush on another thread never write at once.
  win32::QueueMutex write_mutex_;
  batch writing_;
  std::string line_;
  std::vector<boost::shared_ptr<std::ostream>> streams_;

  std::thread feeder_;
};

}  // namespace logging::detail
