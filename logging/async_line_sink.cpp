#include "logging/async_line_sink.h"

#include "logging/log_line.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>

#include <chrono>
#include <utility>

namespace logging::detail {

namespace {

// A batch that grew this large for a burst is given back rather than kept for good.
constexpr std::size_t kKeptBatchBytes = 4u << 20;

}  // namespace

// Not cross-thread: consume copies what it needs, so the core need not detach records for it.
async_line_sink::async_line_sink() : sink(false) {
  feeder_running_ = true;
  feeder_ = std::thread([this] { feed(); });
}

async_line_sink::~async_line_sink() { stop(); }

void async_line_sink::add_stream(boost::shared_ptr<std::ostream> stream) {
  std::lock_guard write(write_mutex_);
  streams_.push_back(std::move(stream));
}

namespace {

const boost::log::attribute_name& severity_name() {
  static const boost::log::attribute_name name("Severity");
  return name;
}

}  // namespace

void async_line_sink::set_min_level(int level) { min_level_.store(level, std::memory_order_relaxed); }

bool async_line_sink::will_consume(const boost::log::attribute_value_set& attributes) {
  const auto level = boost::log::extract<int>(severity_name(), attributes);
  return level && level.get() >= min_level_.load(std::memory_order_relaxed);
}

void async_line_sink::consume(const boost::log::record_view& record) {
  const int level = boost::log::extract_or_default<int>(severity_name(), record, -1);
  const auto message = record[boost::log::expressions::smessage];
  const std::string_view text = message ? std::string_view(message.get()) : std::string_view();

  std::lock_guard lock(queue_mutex_);
  queued_.lines.push_back({level, queued_.texts.size(), text.size()});
  queued_.texts.append(text);
  ++queued_count_;
  // Only a feeding thread that has run out of work needs waking, and only once: a busy one, or
  // one already woken, finds the line itself. Woken under the lock: the sink may be destroyed as
  // soon as this statement's thread lets go of it, and what keeps it alive until then is the
  // core's reference, whose count is kept inside Boost.Log's own library; the lock is what orders
  // this call before the destructor's stop() where a race checker can see it.
  if (std::exchange(feeder_waiting_, false)) {
    work_queued_.notify_one();
  }
}

bool async_line_sink::try_consume(const boost::log::record_view& record) {
  consume(record);
  return true;
}

void async_line_sink::feed() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    // The flag is raised before every sleep: the statement that clears it is the one that wakes us.
    work_queued_.wait(lock, [&] {
      feeder_waiting_ = !stop_requested_ && queued_.lines.empty();
      return !feeder_waiting_;
    });
    // Checked between batches, so statements that never pause cannot keep the thread from stopping.
    if (stop_requested_) {
      break;
    }
    lock.unlock();
    {
      std::lock_guard write(write_mutex_);
      write_one_batch();
    }
    lock.lock();
  }
  feeder_running_ = false;
  work_written_.notify_all();
}

std::uint64_t async_line_sink::write_one_batch() {
  {
    std::lock_guard lock(queue_mutex_);
    if (queued_.lines.empty()) {
      return written_count_;
    }
    std::swap(queued_, writing_);
  }
  for (const queued_line& line : writing_.lines) {
    write_line(line.level, std::string_view(writing_.texts).substr(line.offset, line.size));
  }
  const std::uint64_t taken = writing_.lines.size();
  writing_.lines.clear();
  writing_.texts.clear();
  if (writing_.texts.capacity() > kKeptBatchBytes) {
    writing_ = batch{};
  }
  std::uint64_t written = 0;
  {
    std::lock_guard lock(queue_mutex_);
    written_count_ += taken;
    written = written_count_;
  }
  work_written_.notify_all();
  return written;
}

void async_line_sink::write_line(int level, std::string_view message) {
  try {
    line_.clear();
    // Stamped now, as it is written, not when the statement ran.
    append_log_line(line_, level, message, std::chrono::system_clock::now());
    if (line_.back() != '\n') {
      line_.push_back('\n');
    }
    for (const auto& stream : streams_) {
      // A stream that failed once stays failed: nothing clears its state.
      if (stream->good()) {
        stream->write(line_.data(), static_cast<std::streamsize>(line_.size()));
        stream->flush();
      }
    }
  } catch (...) {
    // A line that cannot be made or written is lost; the sink goes on with the next.
  }
}

void async_line_sink::flush() {
  std::unique_lock lock(queue_mutex_);
  const std::uint64_t target = queued_count_;
  // A feeding thread that waits has written everything; one that works reports each batch.
  if (feeder_running_) {
    work_written_.wait(lock, [&] { return written_count_ >= target || !feeder_running_; });
  }
  const bool left_over = written_count_ < target;
  lock.unlock();

  std::lock_guard write(write_mutex_);
  // Without a feeding thread the caller writes what was queued before the call itself.
  if (left_over) {
    for (std::uint64_t written = 0; written < target;) {
      const std::uint64_t now_written = write_one_batch();
      if (now_written == written) {
        break;
      }
      written = now_written;
    }
  }
  for (const auto& stream : streams_) {
    if (stream->good()) {
      stream->flush();
    }
  }
}

void async_line_sink::stop() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_requested_ = true;
  }
  work_queued_.notify_all();
  if (feeder_.joinable()) {
    feeder_.join();
  }
}

}  // namespace logging::detail
