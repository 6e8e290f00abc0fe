// Throughput of the logging module against the leanest equivalent: the same line bytes, already
// formatted, written by the same number of threads to one buffered file stream that is flushed
// after every line (as the module's sink flushes after every record). Rounds alternate the two in
// one run; each round's module figure is divided by that round's anchor figure, and the medians
// of those ratios are what the last line gives.
//
//   logging_bench [lines_per_run] [rounds]     (default 400,000 lines, 5 rounds)
//
// The console stream is pointed at a discarding buffer during the module's runs, so the figures
// are those of the module and its session log file, not of the terminal.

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
#include <sstream>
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

figures run_module(const std::filesystem::path& folder, int thread_count, std::int64_t per_thread) {
  discarding_buffer discard;
  std::streambuf* console = std::cout.rdbuf(&discard);
  auto guard = logging::init(2, logging::detail::path_to_utf8(folder / "bench.log"));
  std::vector<double> caller_seconds(static_cast<std::size_t>(thread_count));
  start_gate gate(thread_count);
  bench_clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        gate.arrive_and_wait();
        const auto begin = bench_clock::now();
        for (std::int64_t i = 0; i < per_thread; ++i) {
          BOOST_LOG(logging::info_logger) << "benchmark line " << i << " from thread " << t;
        }
        caller_seconds[static_cast<std::size_t>(t)] = seconds_between(begin, bench_clock::now());
      });
    }
    start = gate.open_when_all_ready();
  }
  logging::log_flush();
  const auto written = bench_clock::now();
  guard.reset();
  std::cout.rdbuf(console);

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
  std::ostringstream line;
  for (std::int64_t i = 0; i < count; ++i) {
    line.str(std::string());
    std::ostringstream message;
    message << "benchmark line " << i << " from thread " << thread;
    logging::detail::write_log_line(line, 2, message.str(), std::chrono::system_clock::now());
    line << '\n';
    lines.bytes += line.str();
    lines.ends.push_back(lines.bytes.size());
  }
  return lines;
}

figures run_anchor(const std::filesystem::path& folder, const std::vector<formatted_lines>& lines) {
  std::ofstream out(folder / "anchor.log", std::ios::binary | std::ios::trunc);
  std::mutex file_mutex;
  const int thread_count = static_cast<int>(lines.size());
  start_gate gate(thread_count);
  bench_clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (const formatted_lines& own : lines) {
      threads.emplace_back([&] {
        gate.arrive_and_wait();
        std::size_t begin = 0;
        for (const std::size_t end : own.ends) {
          std::lock_guard lock(file_mutex);
          out.write(own.bytes.data() + begin, static_cast<std::streamsize>(end - begin));
          out.flush();
          begin = end;
        }
      });
    }
    start = gate.open_when_all_ready();
  }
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
  std::int64_t total_lines = 400'000;
  long rounds = 5;
  if (argc > 1) {
    total_lines = std::strtoll(argv[1], nullptr, 10);
    if (total_lines < 4 || total_lines > 100'000'000) {
      std::cerr << "lines_per_run must be 4 ... 100000000\n";
      return 2;
    }
  }
  if (argc > 2) {
    rounds = std::strtol(argv[2], nullptr, 10);
    if (rounds < 1 || rounds > 1000) {
      std::cerr << "rounds must be 1 ... 1000\n";
      return 2;
    }
  }

  const auto base = std::filesystem::temp_directory_path() /
                    ("tolvane-logging-bench-" + std::to_string(bench_clock::now().time_since_epoch().count()));
  std::printf("%lld info lines per run, %ld rounds; console discarded, files under %s\n",
              static_cast<long long>(total_lines), rounds, base.string().c_str());
  std::printf("each figure the median over the rounds [lowest .. highest round]\n");
  std::printf("%-8s %34s %34s %28s %26s\n", "threads", "module lines/s", "anchor lines/s", "module / anchor",
              "caller ns/statement");

  double ratio_medians[2] = {0, 0};
  const int thread_counts[2] = {1, 4};
  for (int which = 0; which < 2; ++which) {
    const int threads = thread_counts[which];
    const std::int64_t per_thread = total_lines / threads;
    std::vector<formatted_lines> lines;
    for (int t = 0; t < threads; ++t) {
      lines.push_back(format_lines(t, per_thread));
    }
    column module_rate;
    column anchor_rate;
    column ratio;
    column caller;
    for (long round = 0; round < rounds; ++round) {
      const auto folder = base / (std::to_string(threads) + "-" + std::to_string(round));
      std::filesystem::create_directories(folder);
      // The order turns every round, so neither always runs first.
      figures module;
      figures anchor;
      if (round % 2 == 0) {
        module = run_module(folder, threads, per_thread);
        anchor = run_anchor(folder, lines);
      } else {
        anchor = run_anchor(folder, lines);
        module = run_module(folder, threads, per_thread);
      }
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      module_rate.values.push_back(module.lines_per_second);
      anchor_rate.values.push_back(anchor.lines_per_second);
      ratio.values.push_back(module.lines_per_second / anchor.lines_per_second);
      caller.values.push_back(module.caller_ns_per_line);
    }
    ratio_medians[which] = median(ratio.values);
    std::printf("%-8d %34s %34s %28s %26s\n", threads, module_rate.text("%10.0f [%9.0f .. %9.0f]").c_str(),
                anchor_rate.text("%10.0f [%9.0f .. %9.0f]").c_str(), ratio.text("%6.2f [%5.2f .. %5.2f]").c_str(),
                caller.text("%6.0f [%5.0f .. %5.0f]").c_str());
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  std::printf("ratios: one_thread=%.2f four_threads=%.2f\n", ratio_medians[0], ratio_medians[1]);
  return 0;
}
