// Throughput of the logging module against the leanest equivalent: the same line bytes, already
// formatted, written by the same number of threads to one buffered file stream that is flushed
// after every line (as the module's sink flushes after every record). The module stays running
// for the whole run, and the two take turns in short chunks of lines, so a busy moment of a shared
// machine falls on both alike; each chunk's module figure is divided by the anchor figure of the
// chunk beside it, and the medians of those ratios are what the last line gives.
//
//   logging_bench [lines_per_chunk] [chunks]     (default 20,000 lines, 21 chunks of each)
//
// The console stream is pointed at a discarding buffer while the module runs, so the figures are
// those of the module and its session log file, not of the terminal.

#include "logging/log_line.h"
#include "logging/logging.h"
#include "logging/module_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

class discarding_buffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type ch) override { return traits_type::not_eof(ch); }
};

// Lets every worker thread start at the same moment. A mutex and a condition variable: libstdc++'s
// std::latch on mingw can miss a wake-up and hang.
class start_gate {
 public:
  explicit start_gate(int workers) : waiting_for_(workers) {}

  // Worker side: report ready, then wait for the opening.
  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    --waiting_for_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Measuring side: once every worker is ready, open and return the moment of opening.
  bench_clock::time_point open_when_all_ready() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_for_ == 0; });
    open_ = true;
    const auto now = bench_clock::now();
    changed_.notify_all();
    return now;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_for_;
  bool open_ = false;
};

struct figures {
  double lines_per_second = 0;
  double caller_ns_per_line = 0;
};

double seconds_between(bench_clock::time_point from, bench_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Runs `work(thread)` on `thread_count` threads that start together; returns the moment they started.
template <typename Work>
bench_clock::time_point run_threads(int thread_count, const Work& work) {
  start_gate gate(thread_count);
  bench_clock::time_point start;
  std::vector<std::jthread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      gate.arrive_and_wait();
      work(t);
    });
  }
  start = gate.open_when_all_ready();
  threads.clear();
  return start;
}

figures run_module(int thread_count, std::int64_t per_thread) {
  std::vector<double> caller_seconds(static_cast<std::size_t>(thread_count));
  const auto start = run_threads(thread_count, [&](int t) {
    const auto begin = bench_clock::now();
    for (std::int64_t i = 0; i < per_thread; ++i) {
      BOOST_LOG(logging::info_logger) << "benchmark line " << i << " from thread " << t;
    }
    caller_seconds[static_cast<std::size_t>(t)] = seconds_between(begin, bench_clock::now());
  });
  logging::log_flush();
  const auto written = bench_clock::now();
  double caller_total = 0;
  for (const double s : caller_seconds) {
    caller_total += s;
  }
  const auto lines = static_cast<double>(per_thread * thread_count);
  return {lines / seconds_between(start, written), caller_total * 1e9 / lines};
}

// One thread's lines as the module writes them, back to back, with where each one ends.
struct formatted_lines {
  std::string bytes;
  std::vector<std::size_t> ends;
};

formatted_lines format_lines(int thread, std::int64_t count) {
  formatted_lines lines;
  std::string line;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string message = "benchmark line " + std::to_string(i) + " from thread " + std::to_string(thread);
    line.clear();
    logging::detail::append_log_line(line, 2, message, std::chrono::system_clock::now());
    lines.bytes += line;
    lines.bytes += '\n';
    lines.ends.push_back(lines.bytes.size());
  }
  return lines;
}

figures run_anchor(std::ofstream& out, const std::vector<formatted_lines>& lines) {
  std::mutex file_mutex;
  const auto start = run_threads(static_cast<int>(lines.size()), [&](int t) {
    const formatted_lines& own = lines[static_cast<std::size_t>(t)];
    std::size_t begin = 0;
    for (const std::size_t end : own.ends) {
      std::lock_guard lock(file_mutex);
      out.write(own.bytes.data() + begin, static_cast<std::streamsize>(end - begin));
      out.flush();
      begin = end;
    }
  });
  const auto written = bench_clock::now();
  std::size_t count = 0;
  for (const auto& own : lines) {
    count += own.ends.size();
  }
  return {static_cast<double>(count) / seconds_between(start, written), 0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

struct column {
  std::vector<double> values;
  [[nodiscard]] std::string text(const char* format) const {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, format, median(values), *low, *high);
    return buffer;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::int64_t chunk_lines = 20'000;
  long chunks = 21;
  if (argc > 1) {
    chunk_lines = std::strtoll(argv[1], nullptr, 10);
    if (chunk_lines < 4 || chunk_lines > 10'000'000) {
      std::cerr << "lines_per_chunk must be 4 ... 10000000\n";
      return 2;
    }
  }
  if (argc > 2) {
    chunks = std::strtol(argv[2], nullptr, 10);
    if (chunks < 1 || chunks > 10000) {
      std::cerr << "chunks must be 1 ... 10000\n";
      return 2;
    }
  }

  const auto folder = std::filesystem::temp_directory_path() /
                      ("tolvane-logging-bench-" + std::to_string(bench_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  std::printf("%ld chunks of %lld info lines for each; console discarded, files under %s\n", chunks,
              static_cast<long long>(chunk_lines), folder.string().c_str());
  std::printf("each figure the median over the chunks [lowest .. highest chunk]\n");
  std::printf("%-8s %34s %34s %28s %26s\n", "threads", "module lines/s", "anchor lines/s", "module / anchor",
              "caller ns/statement");

  double ratio_medians[2] = {0, 0};
  const int thread_counts[2] = {1, 4};
  for (int which = 0; which < 2; ++which) {
    const int threads = thread_counts[which];
    const std::int64_t per_thread = chunk_lines / threads;
    std::vector<formatted_lines> lines;
    for (int t = 0; t < threads; ++t) {
      lines.push_back(format_lines(t, per_thread));
    }
    std::ofstream anchor_file(folder / ("anchor-" + std::to_string(threads) + ".log"), std::ios::binary);
    discarding_buffer discard;
    std::streambuf* console = std::cout.rdbuf(&discard);
    auto guard =
        logging::init(2, logging::detail::path_to_utf8(folder / ("module-" + std::to_string(threads) + ".log")));

    column module_rate;
    column anchor_rate;
    column ratio;
    column caller;
    for (long chunk = 0; chunk < chunks; ++chunk) {
      // The order turns every chunk, so neither always runs first.
      figures module;
      figures anchor;
      if (chunk % 2 == 0) {
        module = run_module(threads, per_thread);
        anchor = run_anchor(anchor_file, lines);
      } else {
        anchor = run_anchor(anchor_file, lines);
        module = run_module(threads, per_thread);
      }
      module_rate.values.push_back(module.lines_per_second);
      anchor_rate.values.push_back(anchor.lines_per_second);
      ratio.values.push_back(module.lines_per_second / anchor.lines_per_second);
      caller.values.push_back(module.caller_ns_per_line);
    }
    guard.reset();
    std::cout.rdbuf(console);
    ratio_medians[which] = median(ratio.values);
    std::printf("%-8d %34s %34s %28s %26s\n", threads, module_rate.text("%10.0f [%9.0f .. %9.0f]").c_str(),
                anchor_rate.text("%10.0f [%9.0f .. %9.0f]").c_str(), ratio.text("%6.2f [%5.2f .. %5.2f]").c_str(),
                caller.text("%6.0f [%5.0f .. %5.0f]").c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::printf("ratios: one_thread=%.2f four_threads=%.2f\n", ratio_medians[0], ratio_medians[1]);
  return 0;
}
