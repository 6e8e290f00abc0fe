// 64-byte round trips and 1 MiB-frame throughput between two processes, through AsyncNamedPipe
// over FramedPipe over WinPipe, beside a raw overlapped pipe doing the same in the same run.
//   ipc_bench [round_trips] [megabytes] [rounds]
// The far end is this program again, started as
//   ipc_bench --peer raw-echo|raw-sink|framed-echo|framed-sink <pipe name> <count>

#include "ipc/async_named_pipe.h"
#include "ipc/framed_pipe.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/pipe_name.h"
#include "ipc/win_utils.h"
#include "win32/owners.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace platf::dxgi;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmall = 64;
constexpr std::size_t kLarge = 1 << 20;
constexpr int kWarmUp = 100;
constexpr DWORD kIoTimeoutMs = 10000;

// ---- the raw pipe: overlapped ReadFile/WriteFile on a byte-mode pipe, nothing else ----

bool raw_io(HANDLE pipe, bool write, std::uint8_t* data, DWORD size, DWORD& done) {
  win32::UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  const BOOL ok =
      write ? WriteFile(pipe, data, size, &done, &overlapped) : ReadFile(pipe, data, size, &done, &overlapped);
  if (ok) {
    return true;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    return false;
  }
  if (WaitForSingleObject(event.get(), kIoTimeoutMs) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != FALSE;
}

bool raw_write_all(HANDLE pipe, const std::uint8_t* data, std::size_t size) {
  DWORD done = 0;
  return raw_io(pipe, true, const_cast<std::uint8_t*>(data), static_cast<DWORD>(size), done) && done == size;
}

bool raw_read_exactly(HANDLE pipe, std::uint8_t* data, std::size_t size) {
  std::size_t have = 0;
  while (have < size) {
    DWORD done = 0;
    if (!raw_io(pipe, false, data + have, static_cast<DWORD>(size - have), done) || done == 0) {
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
  win32::UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  if (ConnectNamedPipe(pipe, &overlapped)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    return true;
  }
  if (error != ERROR_IO_PENDING || WaitForSingleObject(event.get(), kIoTimeoutMs) != WAIT_OBJECT_0) {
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

int raw_peer(bool echo, const std::wstring& name, long count) {
  auto pipe = raw_client(name);
  if (!pipe) {
    return 10;
  }
  std::vector<std::uint8_t> buffer(echo ? kSmall : kLarge);
  for (long i = 0; i < count; ++i) {
    if (!raw_read_exactly(pipe.get(), buffer.data(), buffer.size())) {
      return 11;
    }
    if (echo && !raw_write_all(pipe.get(), buffer.data(), buffer.size())) {
      return 12;
    }
  }
  const std::uint8_t done = 1;
  if (!echo && !raw_write_all(pipe.get(), &done, 1)) {
    return 13;
  }
  // Wait for the parent to close, so the last bytes are read before the pipe goes.
  raw_read_exactly(pipe.get(), buffer.data(), 1);
  return 0;
}

int framed_peer(bool echo, const std::string& name, long count) {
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

struct Figures {
  double median_us = 0;
  double mean_us = 0;
  double mib_per_s = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool measure_raw(long round_trips, long megabytes, Figures& figures) {
  std::vector<double> samples;
  {
    const std::string name = "tolvane_bench_raw_" + generate_guid();
    auto pipe = raw_server(with_pipe_prefix(from_utf8(name)));
    auto peer = start_peer("raw-echo", name, round_trips + kWarmUp);
    if (!pipe || !peer || !raw_accept(pipe.get())) {
      return false;
    }
    std::vector<std::uint8_t> message(kSmall, 0x5A);
    for (long i = 0; i < round_trips + kWarmUp; ++i) {
      const auto start = Clock::now();
      if (!raw_write_all(pipe.get(), message.data(), message.size()) ||
          !raw_read_exactly(pipe.get(), message.data(), message.size())) {
        return false;
      }
      if (i >= kWarmUp) {
        samples.push_back(micros(Clock::now() - start));
      }
    }
    pipe.reset();
    if (!peer_succeeded(peer)) {
      return false;
    }
  }
  figures.median_us = median(samples);
  figures.mean_us = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());

  const std::string name = "tolvane_bench_raw_" + generate_guid();
  auto pipe = raw_server(with_pipe_prefix(from_utf8(name)));
  auto peer = start_peer("raw-sink", name, megabytes);
  if (!pipe || !peer || !raw_accept(pipe.get())) {
    return false;
  }
  std::vector<std::uint8_t> block(kLarge, 0xA5);
  const auto start = Clock::now();
  for (long i = 0; i < megabytes; ++i) {
    if (!raw_write_all(pipe.get(), block.data(), block.size())) {
      return false;
    }
  }
  std::uint8_t done = 0;
  if (!raw_read_exactly(pipe.get(), &done, 1)) {
    return false;
  }
  figures.mib_per_s = static_cast<double>(megabytes) / std::chrono::duration<double>(Clock::now() - start).count();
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

std::unique_ptr<AsyncNamedPipe> framed_server(const std::string& name, Replies& replies) {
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

bool measure_framed(long round_trips, long megabytes, Figures& figures) {
  std::vector<double> samples;
  {
    const std::string name = "tolvane_bench_framed_" + generate_guid();
    Replies replies;
    auto pipe = framed_server(name, replies);
    auto peer = start_peer("framed-echo", name, round_trips + kWarmUp);
    if (!pipe || !peer || !wait_connected(*pipe)) {
      return false;
    }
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
    if (!peer_succeeded(peer)) {
      return false;
    }
  }
  figures.median_us = median(samples);
  figures.mean_us = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());

  const std::string name = "tolvane_bench_framed_" + generate_guid();
  Replies replies;
  auto pipe = framed_server(name, replies);
  auto peer = start_peer("framed-sink", name, megabytes);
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
  figures.mib_per_s = static_cast<double>(megabytes) / std::chrono::duration<double>(Clock::now() - start).count();
  pipe->stop();
  return peer_succeeded(peer);
}

long positive_arg(const char* text, long fallback) {
  const long value = text ? std::strtol(text, nullptr, 10) : 0;
  return value > 0 && value <= 1000000 ? value : fallback;
}

struct Series {
  std::vector<double> median_us;
  std::vector<double> mean_us;
  std::vector<double> mib_per_s;

  void add(const Figures& figures) {
    median_us.push_back(figures.median_us);
    mean_us.push_back(figures.mean_us);
    mib_per_s.push_back(figures.mib_per_s);
  }
  [[nodiscard]] Figures typical() const { return {median(median_us), median(mean_us), median(mib_per_s)}; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--peer") {
    // The peer's last read ends with the parent's disconnect, which the pipe reports as an error.
    boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 5);
    const std::string mode = argv[2];
    const std::string name = argv[3];
    const long count = positive_arg(argv[4], 1);
    if (mode == "raw-echo" || mode == "raw-sink") {
      return raw_peer(mode == "raw-echo", with_pipe_prefix(from_utf8(name)), count);
    }
    if (mode == "framed-echo" || mode == "framed-sink") {
      return framed_peer(mode == "framed-echo", name, count);
    }
    return 2;
  }
  // Only warnings and worse: the pipes' debug lines would swamp the figures.
  boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 3);

  const long round_trips = positive_arg(argc > 1 ? argv[1] : nullptr, 1000);
  const long megabytes = positive_arg(argc > 2 ? argv[2] : nullptr, 128);
  const long rounds = positive_arg(argc > 3 ? argv[3] : nullptr, 5);
  // Raw and framed runs alternate, so a busy moment of the machine hits both alike.
  Series raw;
  Series framed;
  for (long round = 0; round < rounds; ++round) {
    Figures figures;
    if (!measure_raw(round_trips, megabytes, figures)) {
      std::fprintf(stderr, "raw pipe run failed\n");
      return 1;
    }
    raw.add(figures);
    if (!measure_framed(round_trips, megabytes, figures)) {
      std::fprintf(stderr, "framed pipe run failed\n");
      return 1;
    }
    framed.add(figures);
  }
  const Figures r = raw.typical();
  const Figures f = framed.typical();
  std::printf(
      "%ld rounds of %ld round trips of %zu bytes and %ld frames of 1 MiB, two processes; medians over rounds\n",
      rounds, round_trips, kSmall, megabytes);
  std::printf("%-34s %12s %12s %12s\n", "", "median us", "mean us", "MiB/s");
  std::printf("%-34s %12.1f %12.1f %12.1f\n", "raw overlapped pipe", r.median_us, r.mean_us, r.mib_per_s);
  std::printf("%-34s %12.1f %12.1f %12.1f\n", "AsyncNamedPipe/FramedPipe/WinPipe", f.median_us, f.mean_us, f.mib_per_s);
  std::printf("%-34s %12.2f %12.2f %12.2f\n", "ratio stack / raw", f.median_us / r.median_us, f.mean_us / r.mean_us,
              f.mib_per_s / r.mib_per_s);
  return 0;
}
