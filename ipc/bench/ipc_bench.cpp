// 64-byte round trips and 1 MiB-frame throughput between two processes, through the pipe stack
// (AsyncNamedPipe over FramedPipe over WinPipe, the far end FramedPipe over WinPipe), beside the
// leanest raw overlapped pipe doing the same (one auto-reset event per thread, reused) and a raw
// pipe that makes an event for every operation. All three stay connected to their own peers for
// the whole run and take turns in small blocks, so a busy moment of a shared machine falls on all
// of them alike; each round's stack figures are divided by that round's lean figures, and the
// medians of those ratios are what the last line gives.
//   ipc_bench [round_trips] [megabytes] [rounds]     (per contender and round; default 1000 64 7)
// The far end is this program again, started as
//   ipc_bench --peer lean|event|stack-echo|sink <pipe name> <count> <frames per answer>

#include "ipc/async_named_pipe.h"
#include "ipc/framed_pipe.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/pipe_name.h"
#include "ipc/win_utils.h"
#include "win32/owners.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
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
// serves every operation of that thread. Only the main thread of each process does raw I/O.
HANDLE lean_event() {
  static const win32::UniqueEvent event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return event.get();
}

enum class Events { Lean, PerOperation };

bool raw_io(Events events, HANDLE pipe, bool write, std::uint8_t* data, DWORD size, DWORD& done) {
  win32::UniqueEvent own;
  OVERLAPPED overlapped{};
  if (events == Events::Lean) {
    overlapped.hEvent = lean_event();
  } else {
    own.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped.hEvent = own.get();
  }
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

bool raw_write_all(Events events, HANDLE pipe, const std::uint8_t* data, std::size_t size) {
  DWORD done = 0;
  return raw_io(events, pipe, true, const_cast<std::uint8_t*>(data), static_cast<DWORD>(size), done) && done == size;
}

bool raw_read_exactly(Events events, HANDLE pipe, std::uint8_t* data, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    DWORD done = 0;
    if (!raw_io(events, pipe, false, data + have, static_cast<DWORD>(size - have), done) || done == 0) {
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
  overlapped.hEvent = lean_event();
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

int raw_peer(Events events, const PeerTask& task, const std::wstring& name) {
  auto pipe = raw_client(name);
  if (!pipe) {
    return 10;
  }
  std::vector<std::uint8_t> buffer(task.echo ? kSmall : kLarge);
  const std::uint8_t ack = 1;
  for (long i = 0; i < task.count; ++i) {
    if (!raw_read_exactly(events, pipe.get(), buffer.data(), buffer.size())) {
      return 11;
    }
    if (task.echo && !raw_write_all(events, pipe.get(), buffer.data(), buffer.size())) {
      return 12;
    }
    if (!task.echo && (i + 1) % task.per_ack == 0 && !raw_write_all(events, pipe.get(), &ack, 1)) {
      return 13;
    }
  }
  // Wait for the parent to close, so the last bytes are read before the pipe goes.
  raw_read_exactly(events, pipe.get(), buffer.data(), 1);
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

// The stack runs twice: its callbacks come on the pipe's worker thread, and the thread waiting for
// a reply is woken either by a Win32 condition variable (which stays in user space, on Wine too) or
// by std::condition_variable (which mingw's thread library builds on kernel semaphores).
enum Contender { kLean, kPerOperation, kStack, kStackStd, kContenders };
constexpr std::array<const char*, kContenders> kNames = {
    "raw pipe, one event per thread", "raw pipe, event per operation", "stack, Win32 condition variable",
    "stack, std::condition_variable"};
constexpr std::array<const char*, kContenders> kPeerModes = {"lean", "event", "stack", "stack"};

bool is_stack(Contender who) { return who == kStack || who == kStackStd; }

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

// Replies from the peer, as the async pipe's worker hands them over.
class Replies {
 public:
  virtual ~Replies() = default;
  virtual AsyncNamedPipe::MessageCallback on_message() = 0;
  virtual bool wait_for(long count) = 0;
};

class Win32Replies final : public Replies {
 public:
  AsyncNamedPipe::MessageCallback on_message() override {
    return [this](std::span<const std::uint8_t>) {
      AcquireSRWLockExclusive(&lock_);
      ++count_;
      ReleaseSRWLockExclusive(&lock_);
      WakeConditionVariable(&arrived_);
    };
  }
  bool wait_for(long count) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    AcquireSRWLockExclusive(&lock_);
    while (count_ < count && Clock::now() < deadline) {
      SleepConditionVariableSRW(&arrived_, &lock_, kIoTimeoutMs, 0);
    }
    const bool arrived = count_ >= count;
    ReleaseSRWLockExclusive(&lock_);
    return arrived;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  CONDITION_VARIABLE arrived_ = CONDITION_VARIABLE_INIT;
  long count_ = 0;
};

class StdReplies final : public Replies {
 public:
  AsyncNamedPipe::MessageCallback on_message() override {
    return [this](std::span<const std::uint8_t>) {
      std::lock_guard lock(mutex_);
      ++count_;
      arrived_.notify_one();
    };
  }
  bool wait_for(long count) override {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(kIoTimeoutMs), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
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
      if (who_ == kStack) {
        replies_ = std::make_unique<Win32Replies>();
      } else {
        replies_ = std::make_unique<StdReplies>();
      }
      stack_ = std::make_unique<AsyncNamedPipe>(std::make_unique<FramedPipe>(std::move(inner)));
      stack_->start(replies_->on_message(), nullptr, nullptr);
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
  }

  [[nodiscard]] bool ready() const { return ready_; }

  bool round_trip(std::vector<std::uint8_t>& message) {
    if (is_stack(who_)) {
      stack_->send(message);
      return replies_->wait_for(++expected_);
    }
    return raw_write_all(events(), raw_.get(), message.data(), message.size()) &&
           raw_read_exactly(events(), raw_.get(), message.data(), message.size());
  }

  // `count` frames, then the peer's one-byte answer that it has read them all.
  bool send_frames(const std::vector<std::uint8_t>& block, long count) {
    if (is_stack(who_)) {
      for (long i = 0; i < count; ++i) {
        stack_->send(block);
      }
      return replies_->wait_for(++expected_);
    }
    for (long i = 0; i < count; ++i) {
      if (!raw_write_all(events(), raw_.get(), block.data(), block.size())) {
        return false;
      }
    }
    std::uint8_t ack = 0;
    return raw_read_exactly(events(), raw_.get(), &ack, 1);
  }

  bool finish() {
    if (stack_) {
      stack_->stop();
    }
    raw_.reset();
    return peer_succeeded(peer_);
  }

 private:
  [[nodiscard]] Events events() const { return who_ == kLean ? Events::Lean : Events::PerOperation; }

  Contender who_;
  bool ready_ = false;
  win32::UniqueHandle raw_;
  std::unique_ptr<Replies> replies_;
  std::unique_ptr<AsyncNamedPipe> stack_;
  long expected_ = 0;
  win32::UniqueHandle peer_;
};

// The contenders take turns in blocks, in an order that turns every block, so that a busy moment of
// the machine falls on all of them alike.
template <typename Block>
bool take_turns(std::array<std::unique_ptr<Link>, kContenders>& links, long blocks, const Block& block) {
  for (long b = 0; b < blocks; ++b) {
    for (int k = 0; k < kContenders; ++k) {
      const auto who = static_cast<Contender>((k + b) % kContenders);
      if (!block(who, *links[who])) {
        std::fprintf(stderr, "%s: run failed\n", kNames[who]);
        return false;
      }
    }
  }
  return true;
}

bool open_links(std::array<std::unique_ptr<Link>, kContenders>& links, const PeerTask& task) {
  for (int who = 0; who < kContenders; ++who) {
    links[who] = std::make_unique<Link>(static_cast<Contender>(who), task);
    if (!links[who]->ready()) {
      std::fprintf(stderr, "%s: no connection\n", kNames[who]);
      return false;
    }
  }
  return true;
}

bool close_links(std::array<std::unique_ptr<Link>, kContenders>& links) {
  bool ok = true;
  for (auto& link : links) {
    ok = link->finish() && ok;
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
      return raw_peer(Events::Lean, task, full_name);
    }
    if (mode.starts_with("event-")) {
      return raw_peer(Events::PerOperation, task, full_name);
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

  std::array<std::vector<double>, kContenders> round_trip_us;
  std::array<std::vector<double>, kContenders> mib_per_s;
  std::vector<double> round_trip_ratio;
  std::vector<double> throughput_ratio;

  std::array<std::unique_ptr<Link>, kContenders> links;
  if (!open_links(links, {true, kWarmUp + rounds * round_trips, 1})) {
    return 1;
  }
  std::vector<std::uint8_t> message(kSmall, 0x5A);
  for (int i = 0; i < kWarmUp; ++i) {
    for (auto& link : links) {
      if (!link->round_trip(message)) {
        return 1;
      }
    }
  }
  for (long round = 0; round < rounds; ++round) {
    std::array<std::vector<double>, kContenders> samples;
    const bool ok = take_turns(links, round_trips / kRoundTripBlock, [&](Contender who, Link& link) {
      for (long i = 0; i < kRoundTripBlock; ++i) {
        const auto start = Clock::now();
        if (!link.round_trip(message)) {
          return false;
        }
        samples[who].push_back(micros(Clock::now() - start));
      }
      return true;
    });
    if (!ok) {
      return 1;
    }
    for (int who = 0; who < kContenders; ++who) {
      round_trip_us[who].push_back(median(samples[who]));
    }
    round_trip_ratio.push_back(round_trip_us[kStack].back() / round_trip_us[kLean].back());
  }
  if (!close_links(links)) {
    std::fprintf(stderr, "an echo peer failed\n");
    return 1;
  }

  if (!open_links(links, {false, rounds * megabytes, kFrameBlock})) {
    return 1;
  }
  const std::vector<std::uint8_t> block(kLarge, 0xA5);
  for (long round = 0; round < rounds; ++round) {
    std::array<double, kContenders> busy_us{};
    const bool ok = take_turns(links, megabytes / kFrameBlock, [&](Contender who, Link& link) {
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
    for (int who = 0; who < kContenders; ++who) {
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
  for (int who = 0; who < kContenders; ++who) {
    const Spread trip = spread_of(round_trip_us[who]);
    const Spread rate = spread_of(mib_per_s[who]);
    std::printf("%-40s %9.1f [%7.1f .. %7.1f] %9.1f [%7.1f .. %7.1f]\n", kNames[who], trip.median, trip.low, trip.high,
                rate.median, rate.low, rate.high);
  }
  const Spread trip = spread_of(round_trip_ratio);
  const Spread rate = spread_of(throughput_ratio);
  std::printf("%-40s %9.2f [%7.2f .. %7.2f] %9.2f [%7.2f .. %7.2f]\n", "stack (Win32) / one event per thread",
              trip.median, trip.low, trip.high, rate.median, rate.low, rate.high);
  std::printf("ratios: round_trip=%.2f throughput=%.2f\n", trip.median, rate.median);
  return 0;
}
