// 64-byte round trips and 1 MiB-frame throughput between two processes, through the pipe stack
// (AsyncNamedPipe over FramedPipe over WinPipe, the far end FramedPipe over WinPipe), beside the
// leanest raw overlapped pipe doing the same (one auto-reset event per thread, reused) and a raw
// pipe that makes an event for every operation. Rounds alternate the three in one run, so a busy
// moment of a shared machine hits all of them alike; each round's stack figures are divided by
// that round's lean figures, and the medians of those ratios are what the last line gives.
//   ipc_bench [round_trips] [megabytes] [rounds]
// The far end is this program again, started as
//   ipc_bench --peer lean-echo|lean-sink|event-echo|event-sink|stack-echo|stack-sink <pipe name> <count>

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
// serves every operation of that thread.
HANDLE lean_event() {
  thread_local win32::UniqueEvent event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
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

int raw_peer(Events events, bool echo, const std::wstring& name, long count) {
  auto pipe = raw_client(name);
  if (!pipe) {
    return 10;
  }
  std::vector<std::uint8_t> buffer(echo ? kSmall : kLarge);
  for (long i = 0; i < count; ++i) {
    if (!raw_read_exactly(events, pipe.get(), buffer.data(), buffer.size())) {
      return 11;
    }
    if (echo && !raw_write_all(events, pipe.get(), buffer.data(), buffer.size())) {
      return 12;
    }
  }
  const std::uint8_t done = 1;
  if (!echo && !raw_write_all(events, pipe.get(), &done, 1)) {
    return 13;
  }
  // Wait for the parent to close, so the last bytes are read before the pipe goes.
  raw_read_exactly(events, pipe.get(), buffer.data(), 1);
  return 0;
}

int stack_peer(bool echo, const std::string& name, long count) {
  auto inner = NamedPipeFactory().create_client(name);
  if (!inner) {
    return 20;
  }
  FramedPipe pipe(std::move(inner));
  std::vector<std::uint8_t> buffer(2 * kLarge);
  for (long i = 0; i < count; ++i) {
    std::size_t got = 0;
    if (pipe.receive(buffer, got, static_cast<int>(kIoTimeoutMs)) != PipeResult::Success) {
      return 21;
    }
    if (echo && !pipe.send(std::span(buffer).first(got), static_cast<int>(kIoTimeoutMs))) {
      return 22;
    }
  }
  const std::uint8_t done = 1;
  if (!echo && !pipe.send(std::span(&done, 1), static_cast<int>(kIoTimeoutMs))) {
    return 23;
  }
  std::size_t got = 0;
  pipe.receive(buffer, got, static_cast<int>(kIoTimeoutMs));
  return 0;
}

// ---- the measuring side ----

win32::UniqueHandle start_peer(const std::string& mode, const std::string& name, long count) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" --peer " + from_utf8(mode) + L" " + from_utf8(name) + L" " +
                         std::to_wstring(count);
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
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One round of one contender: the median round trip and the throughput.
struct Figures {
  double round_trip_us = 0;
  double mib_per_s = 0;
};

std::string fresh_name(const char* kind) { return std::string("tolvane_bench_") + kind + "_" + generate_guid(); }

bool raw_round_trips(Events events, long round_trips, double& median_us) {
  const std::string name = fresh_name("raw");
  auto pipe = raw_server(with_pipe_prefix(from_utf8(name)));
  auto peer = start_peer(events == Events::Lean ? "lean-echo" : "event-echo", name, round_trips + kWarmUp);
  if (!pipe || !peer || !raw_accept(pipe.get())) {
    return false;
  }
  std::vector<double> samples;
  std::vector<std::uint8_t> message(kSmall, 0x5A);
  for (long i = 0; i < round_trips + kWarmUp; ++i) {
    const auto start = Clock::now();
    if (!raw_write_all(events, pipe.get(), message.data(), message.size()) ||
        !raw_read_exactly(events, pipe.get(), message.data(), message.size())) {
      return false;
    }
    if (i >= kWarmUp) {
      samples.push_back(micros(Clock::now() - start));
    }
  }
  pipe.reset();
  median_us = median(samples);
  return peer_succeeded(peer);
}

bool raw_throughput(Events events, long megabytes, double& mib_per_s) {
  const std::string name = fresh_name("raw");
  auto pipe = raw_server(with_pipe_prefix(from_utf8(name)));
  auto peer = start_peer(events == Events::Lean ? "lean-sink" : "event-sink", name, megabytes);
  if (!pipe || !peer || !raw_accept(pipe.get())) {
    return false;
  }
  std::vector<std::uint8_t> block(kLarge, 0xA5);
  const auto start = Clock::now();
  for (long i = 0; i < megabytes; ++i) {
    if (!raw_write_all(events, pipe.get(), block.data(), block.size())) {
      return false;
    }
  }
  std::uint8_t done = 0;
  if (!raw_read_exactly(events, pipe.get(), &done, 1)) {
    return false;
  }
  mib_per_s = static_cast<double>(megabytes) / seconds(Clock::now() - start);
  pipe.reset();
  return peer_succeeded(peer);
}

// Replies from the peer, as the async pipe's worker hands them over.
class Replies {
 public:
  AsyncNamedPipe::MessageCallback on_message() {
    return [this](std::span<const std::uint8_t>) {
      std::lock_guard lock(mutex_);
      ++count_;
      arrived_.notify_one();
    };
  }
  bool wait_for(long count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::milliseconds(kIoTimeoutMs), [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  long count_ = 0;
};

std::unique_ptr<AsyncNamedPipe> stack_server(const std::string& name, Replies& replies) {
  auto inner = NamedPipeFactory().create_server(name);
  if (!inner) {
    return nullptr;
  }
  auto pipe = std::make_unique<AsyncNamedPipe>(std::make_unique<FramedPipe>(std::move(inner)));
  pipe->start(replies.on_message(), nullptr, nullptr);
  return pipe;
}

bool wait_connected(const AsyncNamedPipe& pipe) {
  for (int i = 0; i < 1000 && !pipe.is_connected(); ++i) {
    Sleep(5);
  }
  return pipe.is_connected();
}

bool stack_round_trips(long round_trips, double& median_us) {
  const std::string name = fresh_name("stack");
  Replies replies;
  auto pipe = stack_server(name, replies);
  auto peer = start_peer("stack-echo", name, round_trips + kWarmUp);
  if (!pipe || !peer || !wait_connected(*pipe)) {
    return false;
  }
  std::vector<double> samples;
  const std::vector<std::uint8_t> message(kSmall, 0x5A);
  for (long i = 0; i < round_trips + kWarmUp; ++i) {
    const auto start = Clock::now();
    pipe->send(message);
    if (!replies.wait_for(i + 1)) {
      return false;
    }
    if (i >= kWarmUp) {
      samples.push_back(micros(Clock::now() - start));
    }
  }
  pipe->stop();
  median_us = median(samples);
  return peer_succeeded(peer);
}

bool stack_throughput(long megabytes, double& mib_per_s) {
  const std::string name = fresh_name("stack");
  Replies replies;
  auto pipe = stack_server(name, replies);
  auto peer = start_peer("stack-sink", name, megabytes);
  if (!pipe || !peer || !wait_connected(*pipe)) {
    return false;
  }
  const std::vector<std::uint8_t> block(kLarge, 0xA5);
  const auto start = Clock::now();
  for (long i = 0; i < megabytes; ++i) {
    pipe->send(block);
  }
  if (!replies.wait_for(1)) {
    return false;
  }
  mib_per_s = static_cast<double>(megabytes) / seconds(Clock::now() - start);
  pipe->stop();
  return peer_succeeded(peer);
}

enum Contender { kLean, kPerOperation, kStack, kContenders };
constexpr std::array<const char*, kContenders> kNames = {
    "raw pipe, one event per thread", "raw pipe, event per operation", "AsyncNamedPipe/FramedPipe/WinPipe"};

bool measure(Contender who, long round_trips, long megabytes, Figures& figures) {
  switch (who) {
    case kLean:
      return raw_round_trips(Events::Lean, round_trips, figures.round_trip_us) &&
             raw_throughput(Events::Lean, megabytes, figures.mib_per_s);
    case kPerOperation:
      return raw_round_trips(Events::PerOperation, round_trips, figures.round_trip_us) &&
             raw_throughput(Events::PerOperation, megabytes, figures.mib_per_s);
    default:
      return stack_round_trips(round_trips, figures.round_trip_us) && stack_throughput(megabytes, figures.mib_per_s);
  }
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--peer") {
    // The peer's last read ends with the parent's disconnect, which the pipe reports as an error.
    boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 5);
    const std::string mode = argv[2];
    const std::string name = argv[3];
    const long count = positive_arg(argv[4], 1);
    const std::wstring full_name = with_pipe_prefix(from_utf8(name));
    if (mode == "lean-echo" || mode == "lean-sink") {
      return raw_peer(Events::Lean, mode == "lean-echo", full_name, count);
    }
    if (mode == "event-echo" || mode == "event-sink") {
      return raw_peer(Events::PerOperation, mode == "event-echo", full_name, count);
    }
    if (mode == "stack-echo" || mode == "stack-sink") {
      return stack_peer(mode == "stack-echo", name, count);
    }
    return 2;
  }
  // Only warnings and worse: the pipes' debug lines would swamp the figures.
  boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 3);

  const long round_trips = positive_arg(argc > 1 ? argv[1] : nullptr, 1000);
  const long megabytes = positive_arg(argc > 2 ? argv[2] : nullptr, 128);
  const long rounds = positive_arg(argc > 3 ? argv[3] : nullptr, 7);

  std::array<std::vector<double>, kContenders> round_trip_us;
  std::array<std::vector<double>, kContenders> mib_per_s;
  std::vector<double> round_trip_ratio;
  std::vector<double> throughput_ratio;
  for (long round = 0; round < rounds; ++round) {
    std::array<Figures, kContenders> figures;
    // The order turns every round, so none of them always runs first or last.
    for (int k = 0; k < kContenders; ++k) {
      const auto who = static_cast<Contender>((k + round) % kContenders);
      if (!measure(who, round_trips, megabytes, figures[who])) {
        std::fprintf(stderr, "%s: run failed\n", kNames[who]);
        return 1;
      }
      round_trip_us[who].push_back(figures[who].round_trip_us);
      mib_per_s[who].push_back(figures[who].mib_per_s);
    }
    round_trip_ratio.push_back(figures[kStack].round_trip_us / figures[kLean].round_trip_us);
    throughput_ratio.push_back(figures[kStack].mib_per_s / figures[kLean].mib_per_s);
  }

  std::printf("%ld rounds of %ld round trips of %zu bytes and %ld frames of 1 MiB, two processes;\n", rounds,
              round_trips, kSmall, megabytes);
  std::printf("each figure the median over the rounds [lowest .. highest round]\n");
  std::printf("%-36s %28s %30s\n", "", "round trip, median us", "1 MiB frames, MiB/s");
  for (int who = 0; who < kContenders; ++who) {
    const Spread trip = spread_of(round_trip_us[who]);
    const Spread rate = spread_of(mib_per_s[who]);
    std::printf("%-36s %9.1f [%7.1f .. %7.1f] %9.1f [%7.1f .. %7.1f]\n", kNames[who], trip.median, trip.low, trip.high,
                rate.median, rate.low, rate.high);
  }
  const Spread trip = spread_of(round_trip_ratio);
  const Spread rate = spread_of(throughput_ratio);
  std::printf("%-36s %9.2f [%7.2f .. %7.2f] %9.2f [%7.2f .. %7.2f]\n", "stack / one event per thread, per round",
              trip.median, trip.low, trip.high, rate.median, rate.low, rate.high);
  std::printf("ratios: round_trip=%.2f throughput=%.2f\n", trip.median, rate.median);
  return 0;
}
