// Throughput of the logging module against a plain buffered file write of the same lines.
//
//   logging_bench [total_lines]     (default 1,000,000)
//
// The console stream is pointed at a discarding buffer during the runs, so the figures are those of
// the module and the session log file, not of the terminal.

#include "logging/log_line.h"
#include "logging/logging.h"
#include "logging/module_state.h"

#include <boost/format.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <latch>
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

struct figures {
  double lines_per_second = 0;
  double caller_ns_per_line = 0;
};

double seconds_between(bench_clock::time_point from, bench_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

figures run_module(const std::filesystem::path& folder, int thread_count, std::int64_t total_lines) {
  auto guard = logging::init(2, logging::detail::path_to_utf8(folder / "bench.log"));
  const std::int64_t per_thread = total_lines / thread_count;
  std::vector<double> caller_seconds(static_cast<std::size_t>(thread_count));
  std::latch ready(thread_count + 1);

  bench_clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        ready.arrive_and_wait();
        const auto begin = bench_clock::now();
        for (std::int64_t i = 0; i < per_thread; ++i) {
          BOOST_LOG(logging::info_logger) << "benchmark line " << i << " from thread " << t;
        }
        caller_seconds[static_cast<std::size_t>(t)] = seconds_between(begin, bench_clock::now());
      });
    }
    start = bench_clock::now();
    ready.arrive_and_wait();
  }
  logging::log_flush();
  const auto written = bench_clock::now();
  guard.reset();

  double caller_total = 0;
  for (const double s : caller_seconds) {
    caller_total += s;
  }
  const auto lines = static_cast<double>(per_thread * thread_count);
  return {lines / seconds_between(start, written), caller_total * 1e9 / lines};
}

// The same lines, formatted the same way, written by one thread through the file stream's own buffer.
figures run_plain(const std::filesystem::path& folder, int thread_count, std::int64_t total_lines) {
  const std::int64_t per_thread = total_lines / thread_count;
  std::ofstream out(folder / "plain.log", std::ios::binary | std::ios::trunc);
  std::ostringstream line;
  const auto start = bench_clock::now();
  for (int t = 0; t < thread_count; ++t) {
    for (std::int64_t i = 0; i < per_thread; ++i) {
      line.str(std::string());
      std::ostringstream message;
      message << "benchmark line " << i << " from thread " << t;
      logging::detail::write_log_line(line, 2, message.str(), std::chrono::system_clock::now());
      line << '\n';
      const std::string text = line.str();
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }
  out.flush();
  const auto written = bench_clock::now();
  const auto lines = static_cast<double>(per_thread * thread_count);
  const double seconds = seconds_between(start, written);
  return {lines / seconds, seconds * 1e9 / lines};
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t total_lines = 1'000'000;
  if (argc > 1) {
    total_lines = std::strtoll(argv[1], nullptr, 10);
    if (total_lines < 4 || total_lines > 100'000'000) {
      std::cerr << "total_lines must be 4 ... 100000000\n";
      return 2;
    }
  }

  const auto folder = std::filesystem::temp_directory_path() /
                      ("tolvane-logging-bench-" + std::to_string(bench_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);

  std::cout << boost::format("%d info lines per run; console discarded, session log in %s\n") % total_lines %
                   folder.string();
  std::cout << boost::format("%-8s %8s %16s %18s %18s %8s\n") % "threads" % "" % "lines/s" % "caller ns/line" %
                   "plain lines/s" % "ratio";
  for (const int threads : {1, 4}) {
    discarding_buffer discard;
    std::streambuf* console = std::cout.rdbuf(&discard);
    const figures module = run_module(folder, threads, total_lines);
    std::cout.rdbuf(console);
    const figures plain = run_plain(folder, threads, total_lines);
    std::cout << boost::format("%-8d %8s %16.0f %18.1f %18.0f %8.2f\n") % threads % "" % module.lines_per_second %
                     module.caller_ns_per_line % plain.lines_per_second %
                     (module.lines_per_second / plain.lines_per_second);
  }

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
