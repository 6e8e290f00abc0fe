// 64-byte round trips and 1 MiB-frame throughput between two processes, through the pipe stack as
// the display helper uses it (AsyncNamedPipe over FramedPipe over WinPipe, every reply handed from
// the pipe's worker to the waiting thread through the queue lock and wake-up the helper's command
// queue uses; the far end FramedPipe over WinPipe), beside the leanest raw overlapped pipe doing the
// same (one auto-reset event per thread, reused) and a raw pipe that makes an event for every
// operation. All stay connected to their own peers for the whole run and take turns in small
// blocks, so a busy moment of a shared machine falls on all of them alike; each round's stack
// figures are divided by that round's lean figures, and the medians of those ratios are what the
// last line gives. Two breakdown rows (round trips only, in no ratio) take the stack apart: the
// stack sending each next message from its callback, without the hand-off, and the lean raw pipe
// read on a worker thread with the same hand-off.
//   ipc_bench [round_trips] [megabytes] [rounds]     (per contender and round; default 1000 64 7)
// The far end is this program again, started as
//   ipc_bench --peer lean|event|stack-echo|sink <pipe name> <count> <frames per answer>

#include "ipc/async_named_pipe.h"
#include "ipc/framed_pipe.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/pipe_name.h"
#include "ipc/win_utils.h"
#include "win32/owners.h"
#include "win32/queue_wait.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platf::dxgi;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 1 << 20;
constexpr int kWarmUp = 100;
constexpr DWORD kIoTimeoutMs = 10000;

// ---- the raw pipes: overlapped ReadFile/WriteFile on a byte-mode pipe, nothing else ----

// Windows resets an operation's event when the operation starts, so one auto-reset event per thread
// serves every operation of that thread. A null event: the operation makes and closes its own.
win32::UniqueEvent make_event() { return win32::UniqueEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)); }

// The main thread's, for the lean pipe and the connection waits.
HANDLE main_event() {
  static const win32::UniqueEvent event = make_event();
  return event.get();
}

bool raw_io(HANDLE event, HANDLE pipe, bool write, std::uint8_t* data, DWORD size, DWORD& done) {
  win32::UniqueEvent own;
  OVERLAPPED overlapped{};
  if (event == nullptr) {
    own.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    event = own.get();
  }
  overlapped.hEvent = event;
  const BOOL ok =
      write ? WriteFile(pipe, data, size, &done, &overlapped) : ReadFile(pipe, data, size, &done, &overlapped);
  if (ok) {
    return true;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  if (WaitForSingleObject(overlapped.hEvent, kIoTimeoutMs) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != FALSE;
}

bool raw_write_all(HANDLE event, HANDLE pipe, const std::uint8_t* data, std::size_t size) {
  DWORD done = 0;
  return raw_io(event, pipe, true, const_cast<std::uint8_t*>(data), static_cast<DWORD>(size), done) && done == size;
}

bool raw_read_exactly(HANDLE event, HANDLE pipe, std::uint8_t* data, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    DWORD done = 0;
    if (!raw_io(event, pipe, false, data + have, static_cast<DWORD>(size - have), done) || done == 0) {
      return false;
    }
    have += done;
  }
  return true;
}

win32::UniqueHandle raw_server(const std::wstring& name) {
  return win32::UniqueHandle(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr));
}

bool raw_accept(HANDLE pipe) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = main_event();
  if (ConnectNamedPipe(pipe, &overlapped)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    return true;
  }
  if (error != ERROR_IO_PENDING || WaitForSingleObject(overlapped.hEvent, kIoTimeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD unused = 0;
  return GetOverlappedResult(pipe, &overlapped, &unused, FALSE) != FALSE;
}

win32::UniqueHandle raw_client(const std::wstring& name) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    win32::UniqueHandle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_OVERLAPPED, nullptr));
    if (pipe) {
      return pipe;
    }
    Sleep(10);
  }
  return {};
}

// ---- the peer process ----

// Echo: sends back each of `count` messages. Sink: reads `count` frames of 1 MiB, answering each
// `per_ack` of them with one byte, so the measuring side can time blocks of frames.
struct PeerTask {
  bool echo = true;
  long count = 0;
  long per_ack = 1;
};

int raw_peer(HANDLE event, const PeerTask& task, const std::wstring& name) {
  auto pipe = raw_client(name);
  if (!pipe) {
    return 10;
  }
  std::vector<std::uint8_t> buffer(task.echo ? kSmall : kLarge);
  const std::uint8_t ack = 1;
  for (long i = 0; i < task.count; ++i) {
    if (!raw_read_exactly(event, pipe.get(), buffer.data(), buffer.size())) {
      return 11;
    }
    if (task.echo && !raw_write_all(event, pipe.get(), buffer.data(), buffer.size())) {
      return 12;
    }
    if (!task.echo && (i + 1) % task.per_ack == 0 && !raw_write_all(event, pipe.get(), &ack, 1)) {
      return 13;
    }
  }
  // Wait for the parent to close, so the last bytes are read before the pipe goes.
  raw_read_exactly(event, pipe.get(), buffer.data(), 1);
  return 0;
}

int stack_peer(const PeerTask& task, const std::string& name) {
  auto inner = NamedPipeFactory().create_client(name);
  if (!inner) {
    return 20;
  }
  FramedPipe pipe(std::move(inner));
  std::vector<std::uint8_t> buffer(2 * kLarge);
  const std::uint8_t ack = 1;
  for (long i = 0; i < task.count; ++i) {
    std::size_t got = 0;
    if (pipe.receive(buffer, got, static_cast<int>(kIoTimeoutMs)) != PipeResult::Success) {
      return 21;
    }
    if (task.echo && !pipe.send(std::span(buffer).first(got), static_cast<int>(kIoTimeoutMs))) {
      return 22;
    }
    if (!task.echo && (i + 1) % task.per_ack == 0 && !pipe.send(std::span(&ack, 1), static_cast<int>(kIoTimeoutMs))) {
      return 23;
    }
  }
  std::size_t got = 0;
  pipe.receive(buffer, got, static_cast<int>(kIoTimeoutMs));
  return 0;
}

// ---- the measuring side ----

// The contenders, then the breakdown rows, which time round trips only and enter no ratio.
enum Contender { kLean, kPerOperation, kStack, kStackNoHandOff, kLeanHandOff, kRows };
constexpr std::array<const char*, kRows> kNames = {"raw pipe, one event per thread", "raw pipe, event per operation",
                                                   "stack", "breakdown: stack, reply from callback",
                                                   "breakdown: raw pipe + hand-off"};
constexpr std::array<const char*, kRows> kPeerModes = {"lean", "event", "stack", "stack", "lean"};
constexpr std::array<Contender, 5> kRoundTripRows = {kLean, kPerOperation, kStack, kStackNoHandOff, kLeanHandOff};
constexpr std::array<Contender, 3> kThroughputRows = {kLean, kPerOperation, kStack};

bool is_stack(Contender who) { return who == kStack || who == kStackNoHandOff; }

win32::UniqueHandle start_peer(Contender who, const std::string& name, const PeerTask& task) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::string mode = std::string(kPeerModes[who]) + (task.echo ? "-echo" : "-sink");
  std::wstring command = L"\"" + std::wstring(path) + L"\" --peer " + from_utf8(mode) + L" " + from_utf8(name) + L" " +
                         std::to_wstring(task.count) + L" " + std::to_wstring(task.per_ack);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    std::fprintf(stderr, "CreateProcessW failed (%lu)\n", GetLastError());
    return {};
  }
  CloseHandle(info.hThread);
  return win32::UniqueHandle(info.hProcess);
}

bool peer_succeeded(const win32::UniqueHandle& process) {
  if (WaitForSingleObject(process.get(), kIoTimeoutMs) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  return code == 0;
}

double median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Replies from the peer, handed from the thread that received them to the one waiting, as the
// display helper's command queue takes every message from the pipe's worker: under the queue lock,
// with the queue wake-up, the waiting side in slices of 200 ms.
class Replies {
 public:
  void arrived() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    arrived_.notify_one();
  }
  bool wait_for(long count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    std::unique_lock lock(mutex_);
    while (count_ < count && Clock::now() < deadline) {
      arrived_.wait_for(lock, std::chrono::milliseconds(200), [&] { return count_ >= count; });
    }
    return count_ >= count;
  }

 private:
  win32::QueueMutex mutex_;
  win32::QueueCondition arrived_;
  long count_ = 0;
};

// One contender's connection to its peer, kept for the whole phase so that the contenders can take
// turns in small blocks.
class Link {
 public:
  Link(Contender who, const PeerTask& task) : who_(who) {
    const std::string name = std::string("tolvane_bench_") + kPeerModes[who] + "_" + generate_guid();
    if (is_stack(who_)) {
      auto inner = NamedPipeFactory().create_server(name);
      if (!inner) {
        return;
      }
      stack_ = std::make_unique<AsyncNamedPipe>(std::make_unique<FramedPipe>(std::move(inner)));
      if (who_ == kStackNoHandOff) {
        stack_->start([this](std::span<const std::uint8_t>) { next_from_callback(); }, nullptr, nullptr);
      } else {
        stack_->start([this](std::span<const std::uint8_t>) { replies_.arrived(); }, nullptr, nullptr);
      }
      peer_ = start_peer(who_, name, task);
      for (int i = 0; i < 1000 && !stack_->is_connected(); ++i) {
        Sleep(5);
      }
      ready_ = peer_ && stack_->is_connected();
      return;
    }
    raw_ = raw_server(with_pipe_prefix(from_utf8(name)));
    peer_ = start_peer(who_, name, task);
    ready_ = raw_ && peer_ && raw_accept(raw_.get());
    if (ready_ && who_ == kLeanHandOff) {
      reader_ = std::thread([this] { read_on_worker(); });
    }
  }
  ~Link() { finish(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  [[nodiscard]] bool ready() const { return ready_; }

  // `count` round trips of `message`, each one's time in microseconds appended to `samples`.
  bool round_trips(const std::vector<std::uint8_t>& message, long count, std::vector<double>& samples) {
    if (who_ == kStackNoHandOff) {
      chain_message_ = message;
      chain_samples_.clear();
      chain_left_ = count;
      chain_start_ = Clock::now();
      stack_->send(chain_message_);
      if (!replies_.wait_for(++expected_)) {
        return false;
      }
      samples.insert(samples.end(), chain_samples_.begin(), chain_samples_.end());
      return true;
    }
    for (long i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!round_trip(message)) {
        return false;
      }
      samples.push_back(micros(Clock::now() - start));
    }
    return true;
  }

  // `count` frames, then the peer's one-byte answer that it has read them all.
  bool send_frames(const std::vector<std::uint8_t>& block, long count) {
    if (is_stack(who_)) {
      for (long i = 0; i < count; ++i) {
        stack_->send(block);
      }
      return replies_.wait_for(++expected_);
    }
    for (long i = 0; i < count; ++i) {
      if (!raw_write_all(event(), raw_.get(), block.data(), block.size())) {
        return false;
      }
    }
    std::uint8_t ack = 0;
    return raw_read_exactly(event(), raw_.get(), &ack, 1);
  }

  bool finish() {
    if (finished_) {
      return true;
    }
    finished_ = true;
    if (stack_) {
      stack_->stop();
    }
    stop_reading_ = true;
    if (reader_.joinable()) {
      // Wakes the worker's read, also one it issued just before it saw the flag; the handle is
      // closed once the worker has returned.
      for (int i = 0; i < 1000 && !reader_done_; ++i) {
        CancelIoEx(raw_.get(), nullptr);
        Sleep(5);
      }
      reader_.join();
    }
    raw_.reset();
    return peer_succeeded(peer_);
  }

 private:
  [[nodiscard]] HANDLE event() const { return who_ == kPerOperation ? nullptr : main_event(); }

  bool round_trip(const std::vector<std::uint8_t>& message) {
    if (who_ == kStack) {
      stack_->send(message);
      return replies_.wait_for(++expected_);
    }
    if (who_ == kLeanHandOff) {
      return raw_write_all(event(), raw_.get(), message.data(), message.size()) && replies_.wait_for(++expected_);
    }
    reply_.resize(message.size());
    return raw_write_all(event(), raw_.get(), message.data(), message.size()) &&
           raw_read_exactly(event(), raw_.get(), reply_.data(), reply_.size());
  }

  // On the pipe's worker: each reply is timed there and the next message sent from there.
  void next_from_callback() {
    chain_samples_.push_back(micros(Clock::now() - chain_start_));
    if (--chain_left_ > 0) {
      chain_start_ = Clock::now();
      stack_->send(chain_message_);
      return;
    }
    replies_.arrived();
  }

  void read_on_worker() {
    const win32::UniqueEvent event = make_event();
    std::vector<std::uint8_t> reply(kSmall);
    while (!stop_reading_ && raw_read_exactly(event.get(), raw_.get(), reply.data(), reply.size())) {
      replies_.arrived();
    }
    reader_done_ = true;
  }

  Contender who_;
  bool ready_ = false;
  bool finished_ = false;
  win32::UniqueHandle raw_;
  std::vector<std::uint8_t> reply_;
  Replies replies_;
  std::unique_ptr<AsyncNamedPipe> stack_;
  long expected_ = 0;
  std::vector<std::uint8_t> chain_message_;
  std::vector<double> chain_samples_;
  long chain_left_ = 0;
  Clock::time_point chain_start_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> reader_done_{false};
  win32::UniqueHandle peer_;
};

using Links = std::array<std::unique_ptr<Link>, kRows>;

// The rows of a phase take turns in blocks, in an order that turns every block, so that a busy
// moment of the machine falls on all of them alike.
template <std::size_t N, typename Block>
bool take_turns(const std::array<Contender, N>& rows, Links& links, long blocks, const Block& block) {
  for (long b = 0; b < blocks; ++b) {
    for (std::size_t k = 0; k < N; ++k) {
      const Contender who = rows[(k + static_cast<std::size_t>(b)) % N];
      if (!block(who, *links[who])) {
        std::fprintf(stderr, "%s: run failed\n", kNames[who]);
        return false;
      }
    }
  }
  return true;
}

template <std::size_t N>
bool open_links(const std::array<Contender, N>& rows, Links& links, const PeerTask& task) {
  for (const Contender who : rows) {
    links[who] = std::make_unique<Link>(who, task);
    if (!links[who]->ready()) {
      std::fprintf(stderr, "%s: no connection\n", kNames[who]);
      return false;
    }
  }
  return true;
}

bool close_links(Links& links) {
  bool ok = true;
  for (auto& link : links) {
    if (link) {
      ok = link->finish() && ok;
      link.reset();
    }
  }
  return ok;
}

long positive_arg(const char* text, long fallback) {
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 && value <= 1000000 ? value : fallback;
}

// Median and range of one column over the rounds.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spread_of(const std::vector<double>& values) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  return {median(values), *low, *high};
}

constexpr long kRoundTripBlock = 50;
constexpr long kFrameBlock = 8;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--peer") {
    // The peer's last read ends with the parent's disconnect, which the pipe reports as an error.
    boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 5);
    const std::string mode = argv[2];
    const std::string name = argv[3];
    PeerTask task;
    task.count = positive_arg(argv[4], 1);
    task.per_ack = positive_arg(argv[5], 1);
    task.echo = mode.ends_with("-echo");
    const std::wstring full_name = with_pipe_prefix(from_utf8(name));
    if (mode.starts_with("lean-")) {
      return raw_peer(main_event(), task, full_name);
    }
    if (mode.starts_with("event-")) {
      return raw_peer(nullptr, task, full_name);
    }
    if (mode.starts_with("stack-")) {
      return stack_peer(task, name);
    }
    return 2;
  }
  // Only warnings and worse: the pipes' debug lines would swamp the figures.
  boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 3);

  const long round_trips =
      (positive_arg(argc > 1 ? argv[1] : nullptr, 1000) + kRoundTripBlock - 1) / kRoundTripBlock * kRoundTripBlock;
  const long megabytes = (positive_arg(argc > 2 ? argv[2] : nullptr, 64) + kFrameBlock - 1) / kFrameBlock * kFrameBlock;
  const long rounds = positive_arg(argc > 3 ? argv[3] : nullptr, 7);

  std::array<std::vector<double>, kRows> round_trip_us;
  std::array<std::vector<double>, kRows> mib_per_s;
  std::vector<double> round_trip_ratio;
  std::vector<double> throughput_ratio;

  Links links;
  if (!open_links(kRoundTripRows, links, {true, kWarmUp + rounds * round_trips, 1})) {
    return 1;
  }
  const std::vector<std::uint8_t> message(kSmall, 0x5A);
  for (const Contender who : kRoundTripRows) {
    std::vector<double> ignored;
    if (!links[who]->round_trips(message, kWarmUp, ignored)) {
      std::fprintf(stderr, "%s: warm-up failed\n", kNames[who]);
      return 1;
    }
  }
  for (long round = 0; round < rounds; ++round) {
    std::array<std::vector<double>, kRows> samples;
    const bool ok = take_turns(kRoundTripRows, links, round_trips / kRoundTripBlock, [&](Contender who, Link& link) {
      return link.round_trips(message, kRoundTripBlock, samples[who]);
    });
    if (!ok) {
      return 1;
    }
    for (const Contender who : kRoundTripRows) {
      round_trip_us[who].push_back(median(samples[who]));
    }
    round_trip_ratio.push_back(round_trip_us[kStack].back() / round_trip_us[kLean].back());
  }
  if (!close_links(links)) {
    std::fprintf(stderr, "an echo peer failed\n");
    return 1;
  }

  if (!open_links(kThroughputRows, links, {false, rounds * megabytes, kFrameBlock})) {
    return 1;
  }
  const std::vector<std::uint8_t> block(kLarge, 0xA5);
  for (long round = 0; round < rounds; ++round) {
    std::array<double, kRows> busy_us{};
    const bool ok = take_turns(kThroughputRows, links, megabytes / kFrameBlock, [&](Contender who, Link& link) {
      const auto start = Clock::now();
      if (!link.send_frames(block, kFrameBlock)) {
        return false;
      }
      busy_us[who] += micros(Clock::now() - start);
      return true;
    });
    if (!ok) {
      return 1;
    }
    for (const Contender who : kThroughputRows) {
      mib_per_s[who].push_back(static_cast<double>(megabytes) / (busy_us[who] / 1e6));
    }
    throughput_ratio.push_back(mib_per_s[kStack].back() / mib_per_s[kLean].back());
  }
  if (!close_links(links)) {
    std::fprintf(stderr, "a sink peer failed\n");
    return 1;
  }

  std::printf("%ld rounds, each of %ld round trips of %zu bytes and %ld frames of 1 MiB per contender, two\n", rounds,
              round_trips, kSmall, megabytes);
  std::printf("processes; the contenders take turns in blocks of %ld round trips and %ld frames.\n", kRoundTripBlock,
              kFrameBlock);
  std::printf("Each figure is the median over the rounds [lowest .. highest round].\n");
  std::printf("%-40s %28s %30s\n", "", "round trip, median us", "1 MiB frames, MiB/s");
  for (int who = 0; who < kRows; ++who) {
    const Spread trip = spread_of(round_trip_us[who]);
    std::printf("%-40s %9.1f [%7.1f .. %7.1f]", kNames[who], trip.median, trip.low, trip.high);
    if (mib_per_s[who].empty()) {
      std::printf("\n");
      continue;
    }
    const Spread rate = spread_of(mib_per_s[who]);
    std::printf(" %9.1f [%7.1f .. %7.1f]\n", rate.median, rate.low, rate.high);
  }
  const Spread trip = spread_of(round_trip_ratio);
  const Spread rate = spread_of(throughput_ratio);
  std::printf("%-40s %9.2f [%7.2f .. %7.2f] %9.2f [%7.2f .. %7.2f]\n", "stack / one event per thread", trip.median,
              trip.low, trip.high, rate.median, rate.low, rate.high);
  std::printf("ratios: round_trip=%.2f throughput=%.2f\n", trip.median, rate.median);
  return 0;
}
