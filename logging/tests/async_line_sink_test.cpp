#include "logging/async_line_sink.h"

#include "logging/logging.h"
#include "logging/tests/test_support.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core/core.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

namespace logging {
namespace {

using testing::split_lines;
using testing::without_time_stamp;
using win32::testing::wait_until;

// A stream as the session log is one: no lock of its own, so the sink must never let two threads
// into it at once. It notes every overlap it sees, and its plain counters give ThreadSanitizer the
// unsynchronised accesses to report. Each write names the thread that made it.
class UnlockedStreamBuffer : public std::streambuf {
 public:
  struct Write {
    std::string text;
    std::thread::id thread;
  };

  [[nodiscard]] int overlaps() const { return overlaps_.load(); }
  // Read only once the writers are done.
  [[nodiscard]] std::string text() const {
    std::string all;
    for (const auto& write : writes_) {
      all += write.text;
    }
    return all;
  }
  [[nodiscard]] const std::vector<Write>& writes() const { return writes_; }

  // A flush made on `thread` stays in the stream until another thread writes to it or `limit`
  // passes, and shows that it is there: a window in which a line the sink lets through would
  // meet it. Set before anything is logged.
  void hold_flushes_of(std::thread::id thread, std::chrono::microseconds limit) {
    held_thread_ = thread;
    hold_limit_ = limit;
  }
  // Relaxed, as is the write count the hold watches: neither may order the threads' accesses,
  // which ThreadSanitizer must judge by the sink's own locks alone.
  [[nodiscard]] bool flush_held() const { return holding_.load(std::memory_order_relaxed); }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const Inside inside(*this);
    writes_.push_back({std::string(s, static_cast<std::size_t>(n)), std::this_thread::get_id()});
    ++calls_;
    puts_.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
  int_type overflow(int_type ch) override {
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      const char c = traits_type::to_char_type(ch);
      xsputn(&c, 1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    const Inside inside(*this);
    if (std::this_thread::get_id() == held_thread_) {
      const auto before = puts_.load(std::memory_order_relaxed);
      const auto until = std::chrono::steady_clock::now() + hold_limit_;
      holding_.store(true, std::memory_order_relaxed);
      while (puts_.load(std::memory_order_relaxed) == before && std::chrono::steady_clock::now() < until) {
      }
      holding_.store(false, std::memory_order_relaxed);
    }
    // A flush that takes a little while, as a file's does, so an overlap has room to happen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    ++calls_;
    return 0;
  }

 private:
  class Inside {
   public:
    explicit Inside(UnlockedStreamBuffer& buffer) : buffer_(buffer) {
      if (buffer_.inside_.fetch_add(1) > 0) {
        ++buffer_.overlaps_;
      }
    }
    ~Inside() { buffer_.inside_.fetch_sub(1); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

   private:
    UnlockedStreamBuffer& buffer_;
  };

  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
  std::atomic<std::uint64_t> puts_{0};
  std::atomic<bool> holding_{false};
  std::thread::id held_thread_;
  std::chrono::microseconds hold_limit_{0};
  std::vector<Write> writes_;
  std::uint64_t calls_ = 0;
};

// A sink registered with the core on its own, writing to one unlocked stream.
class AsyncLineSink : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = boost::make_shared<detail::async_line_sink>();
    sink_->add_stream(boost::shared_ptr<std::ostream>(&stream_, boost::null_deleter()));
    boost::log::core::get()->add_sink(sink_);
  }
  void TearDown() override {
    boost::log::core::get()->remove_sink(sink_);
    // A flush that never returned still waits inside the sink, which its thread keeps alive; one
    // more flush would wait with it.
    if (!stuck_) {
      sink_->flush();
      sink_->stop();
    }
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& line : split_lines(buffer_.text())) {
      out.push_back(without_time_stamp(line));
    }
    return out;
  }

  // Runs the sink's flush on a thread of its own, which it names; false when the flush has not
  // returned by the deadline. The thread is then left waiting, so the test fails rather than hangs.
  bool flush_on_another_thread(std::thread::id& flusher) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([sink = sink_, done] {
      sink->flush();
      done->store(true);
    });
    flusher = thread.get_id();
    if (!wait_until([&] { return done->load(); })) {
      stuck_ = true;
      thread.detach();
      return false;
    }
    thread.join();
    return true;
  }

  UnlockedStreamBuffer buffer_;
  std::ostream stream_{&buffer_};
  boost::shared_ptr<detail::async_line_sink> sink_;
  bool stuck_ = false;
};

// After stop() no feeding thread is left to write a line that a statement still queued (one that
// found the sink just before it was unregistered): the next flush writes it, on its own thread.
TEST_F(AsyncLineSink, ALineQueuedAfterStopIsWrittenByTheNextFlushOnItsCallersThread) {
  BOOST_LOG(info_logger) << "before stop";
  sink_->flush();
  sink_->stop();
  BOOST_LOG(warning_logger) << "after stop";

  std::thread::id flusher;
  ASSERT_TRUE(flush_on_another_thread(flusher)) << "the flush after stop() did not return";
  EXPECT_EQ(bodies(), (std::vector<std::string>{"Info: before stop", "Warning: after stop"}));
  ASSERT_FALSE(buffer_.writes().empty());
  const auto& last_line = *std::find_if(buffer_.writes().rbegin(), buffer_.writes().rend(),
                                        [](const auto& write) { return write.text.size() > 1; });
  EXPECT_NE(last_line.text.find("after stop"), std::string::npos) << last_line.text;
  EXPECT_EQ(last_line.thread, flusher);
}

// The feeding thread writes while log_flush() flushes on the caller's thread: the sink's write lock
// keeps them out of the stream at the same time.
TEST_F(AsyncLineSink, FlushesOnOtherThreadsNeverEnterAStreamWhileTheFeedingThreadWrites) {
  constexpr int thread_count = 2;
  constexpr int lines_per_thread = 3000;
  std::atomic<int> finished{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < thread_count; ++t) {
    loggers.emplace_back([&finished, t] {
      for (int i = 0; i < lines_per_thread; ++i) {
        BOOST_LOG(info_logger) << "t" << t << " n" << i;
      }
      ++finished;
    });
  }
  int flushes = 0;
  while (finished.load() < thread_count || flushes < 200) {
    sink_->flush();
    ++flushes;
  }
  for (auto& thread : loggers) {
    thread.join();
  }
  sink_->flush();
  EXPECT_EQ(buffer_.overlaps(), 0);
  EXPECT_EQ(bodies().size(), static_cast<std::size_t>(thread_count * lines_per_thread));
}

// A line logged while a flush is inside the stream: the feeding thread must wait for the flush to
// leave before it writes the line. Every flush here waits in the stream for such a line, so a
// sink that let it through shows an overlap at once, and ThreadSanitizer the unordered writes.
TEST_F(AsyncLineSink, ALineLoggedDuringAFlushWaitsForTheFlushToLeaveTheStream) {
  constexpr int flush_count = 20;
  buffer_.hold_flushes_of(std::this_thread::get_id(), std::chrono::milliseconds(5));
  std::atomic<bool> done{false};
  std::atomic<int> logged{0};
  std::thread logger([&] {
    while (!done.load()) {
      if (!buffer_.flush_held()) {
        std::this_thread::yield();
        continue;
      }
      BOOST_LOG(info_logger) << "during flush " << logged.load();
      ++logged;
      while (buffer_.flush_held() && !done.load()) {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < flush_count; ++i) {
    sink_->flush();
  }
  done = true;
  logger.join();
  sink_->flush();
  EXPECT_EQ(buffer_.overlaps(), 0);
  EXPECT_GT(logged.load(), 0);
  EXPECT_EQ(bodies().size(), static_cast<std::size_t>(logged.load()));
}

}  // namespace
}  // namespace logging
