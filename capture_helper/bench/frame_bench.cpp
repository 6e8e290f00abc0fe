// The capture helper's own cost per frame, from FrameArrived to the notice sent: pool bookkeeping,
// the frame's texture, the keyed-mutex acquire, the copy and the release on the stand-ins, and the
// 9-byte send over a real pipe to another process. Beside it, in the same run and on the same
// stand-ins: the helper with its notices into memory (its own work alone), the leanest equivalent
// (the same calls written out in a loop, with a raw overlapped write in place of the helper's
// pipe), and each pipe's 9-byte write alone. Time per frame is wall time (Wine offers no per-thread
// cycle count); CPU per frame is the thread's CPU time over all frames of a variant.
//   capture_frame_bench [frames] [rounds]
// The host end of each pipe is this program again, started as
//   capture_frame_bench --peer anonymous|raw <pipe name> <bytes> <bench process id>
// It reads until it has every byte, the bench closes its end, or the bench itself ends: never on a
// time limit of its own, which a loaded machine would overrun.

#include "capture_helper/capture_messages.h"
#include "capture_helper/testing/capture_rig.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "ipc/anonymous_pipe_factory.h"
#include "ipc/testing/child_process.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/win_utils.h"
#include "win32/owners.h"

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace capture_helper;
using namespace capture_helper::testing;
using Microsoft::WRL::ComPtr;
using Clock = std::chrono::steady_clock;

// How often a host end that waits looks whether the bench is still there.
constexpr int kPeerPollMs = 500;
constexpr int kWarmUpFrames = 200;
constexpr INT64 kFrameTicks = 41'667;  // 240 frames a second, in 100 ns ticks

std::wstring raw_pipe_path(const std::string& name) { return L"\\\\.\\pipe\\" + platf::dxgi::from_utf8(name); }

// ---- the host ends ----

// The bench that started this host end; it ends the wait whenever it ends.
class Bench {
 public:
  explicit Bench(DWORD process_id) : _process(OpenProcess(SYNCHRONIZE, FALSE, process_id)) {}
  [[nodiscard]] bool alive() const { return _process && WaitForSingleObject(_process.get(), 0) == WAIT_TIMEOUT; }
  [[nodiscard]] HANDLE handle() const { return _process.get(); }

 private:
  win32::UniqueHandle _process;
};

// 0 once `bytes` have come; 2 when the bench closed its end first, 3 when it ended first.
int run_anonymous_peer(const std::string& name, std::size_t bytes, const Bench& bench) {
  platf::dxgi::AnonymousPipeFactory factory;
  auto server = factory.create_server(name);
  if (!server) {
    return 1;
  }
  while (!server->is_connected()) {
    if (!bench.alive()) {
      return 3;
    }
    server->wait_for_client_connection(kPeerPollMs);
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (std::size_t have = 0; have < bytes;) {
    std::size_t got = 0;
    const auto result = server->receive(buffer, got, kPeerPollMs);
    if (result == platf::dxgi::PipeResult::Timeout) {
      if (!bench.alive()) {
        return 3;
      }
      continue;
    }
    if (result != platf::dxgi::PipeResult::Success) {
      return 2;
    }
    have += got;
  }
  return 0;
}

// Waits for the overlapped operation on `pipe`, or for the bench's end (false).
bool finish(HANDLE pipe, OVERLAPPED& overlapped, DWORD& done, const Bench& bench) {
  const HANDLE waits[] = {overlapped.hEvent, bench.handle()};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &overlapped);
    GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &overlapped, &done, FALSE) != FALSE;
}

// The raw host end reads plainly, one overlapped read at a time: only the writing side is measured.
int run_raw_peer(const std::string& name, std::size_t bytes, const Bench& bench) {
  win32::UniqueHandle pipe(CreateNamedPipeW(raw_pipe_path(name).c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                            nullptr));
  win32::UniqueEvent event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe || !event || !bench.handle()) {
    return 1;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  DWORD done = 0;
  if (!ConnectNamedPipe(pipe.get(), &overlapped)) {
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING && !finish(pipe.get(), overlapped, done, bench)) {
      return bench.alive() ? 1 : 3;
    }
    if (error != ERROR_IO_PENDING && error != ERROR_PIPE_CONNECTED) {
      return 1;
    }
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (std::size_t have = 0; have < bytes;) {
    overlapped = {};
    overlapped.hEvent = event.get();
    done = 0;
    if (!ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &done, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) {
        return 2;
      }
      if (!finish(pipe.get(), overlapped, done, bench)) {
        return bench.alive() ? 2 : 3;
      }
    }
    if (done == 0) {
      return 2;
    }
    have += done;
  }
  return 0;
}

int run_peer(const std::string& kind, const std::string& name, std::size_t bytes, DWORD bench_process_id) {
  const Bench bench(bench_process_id);
  return kind == "anonymous" ? run_anonymous_peer(name, bytes, bench) : run_raw_peer(name, bytes, bench);
}

// ---- measuring ----

struct Samples {
  std::vector<double> us;
  double cpu_us_total = 0;
  std::size_t frames = 0;

  [[nodiscard]] double percentile(double p) const {
    std::vector<double> sorted = us;
    std::sort(sorted.begin(), sorted.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[index];
  }
  [[nodiscard]] double cpu_us_per_frame() const { return cpu_us_total / static_cast<double>(frames); }
};

double thread_cpu_us() {
  FILETIME created{}, exited{}, kernel{}, user{};
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto us = [](const FILETIME& time) {
    return static_cast<double>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10.0;
  };
  return us(kernel) + us(user);
}

struct Variant {
  const char* name;
  std::function<void()> prepare;  // untimed, before each frame
  std::function<bool()> frame;    // timed
  Samples samples = {};
};

bool measure(Samples& samples, int frames, const std::function<void()>& prepare, const std::function<bool()>& frame) {
  const double cpu_before = thread_cpu_us();
  for (int i = 0; i < frames; ++i) {
    prepare();
    const auto start = Clock::now();
    if (!frame()) {
      return false;
    }
    samples.us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  samples.cpu_us_total += thread_cpu_us() - cpu_before;
  samples.frames += static_cast<std::size_t>(frames);
  return true;
}

// The same calls the helper makes for a frame, with nothing around them.
class LeanFrameLoop {
 public:
  LeanFrameLoop(CaptureRig& rig, HANDLE pipe) : _rig(rig), _pipe(pipe) {}

  bool frame(FakeFramePool& pool) {
    ComPtr<wgc::IDirect3D11CaptureFrame> frame;
    if (FAILED(pool.TryGetNextFrame(&frame)) || !frame) {
      return false;
    }
    ComPtr<wgc::IDirect3DSurface> surface;
    wgc::TimeSpan time{};
    ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
    ComPtr<ID3D11Texture2D> texture;
    if (FAILED(frame->get_Surface(&surface)) || FAILED(frame->get_SystemRelativeTime(&time)) ||
        FAILED(surface.As(&access)) ||
        FAILED(access->GetInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.GetAddressOf())))) {
      return false;
    }
    IDXGIKeyedMutex* mutex = _rig.shared_texture.keyed_mutex();
    if (mutex->AcquireSync(0, 200) != S_OK) {
      return false;
    }
    _rig.devices.context()->CopyResource(_rig.shared_texture.texture(), texture.Get());
    mutex->ReleaseSync(0);
    return write(encode_frame_ready_message(time.Duration));
  }

  // One event for every write, and no call after a write that completed at once.
  bool write(std::array<std::uint8_t, kFrameReadyMessageSize> message) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = _event.get();
    DWORD done = 0;
    if (WriteFile(_pipe, message.data(), static_cast<DWORD>(message.size()), &done, &overlapped)) {
      return done == message.size();
    }
    // A host end reads until it has every notice, or it ends and the write fails with it.
    if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(_event.get(), INFINITE) != WAIT_OBJECT_0) {
      return false;
    }
    return GetOverlappedResult(_pipe, &overlapped, &done, FALSE) && done == message.size();
  }

 private:
  CaptureRig& _rig;
  HANDLE _pipe;
  win32::UniqueEvent _event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

win32::UniqueHandle open_raw_client(const std::string& name) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    HANDLE pipe = CreateFileW(raw_pipe_path(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) {
      return win32::UniqueHandle(pipe);
    }
    Sleep(25);
  }
  return {};
}

int run(int frames, int rounds) {
  const int per_round = frames / rounds;
  const std::size_t frames_sent = static_cast<std::size_t>(kWarmUpFrames + per_round * rounds);
  const std::size_t bytes = frames_sent * kFrameReadyMessageSize;
  const std::string helper_pipe = "tolvane_frame_bench_" + platf::dxgi::generate_guid();
  const std::string lean_pipe = "tolvane_frame_bench_raw_" + platf::dxgi::generate_guid();
  const std::wstring self = platf::dxgi::testing::sibling_program(L"capture_frame_bench.exe");
  // Each host end takes two variants' notices, and waits for as long as this program runs.
  const std::string tail = " " + std::to_string(bytes * 2) + " " + std::to_string(GetCurrentProcessId());
  platf::dxgi::testing::ChildProcess helper_host(self, "--peer anonymous " + helper_pipe + tail);
  platf::dxgi::testing::ChildProcess lean_host(self, "--peer raw " + lean_pipe + tail);

  platf::dxgi::AnonymousPipeFactory factory;
  std::unique_ptr<platf::dxgi::INamedPipe> frame_queue_pipe;
  for (int attempt = 0; attempt < 40 && !frame_queue_pipe; ++attempt) {
    frame_queue_pipe = factory.create_client(helper_pipe);
  }
  auto raw_pipe = open_raw_client(lean_pipe);
  if (!frame_queue_pipe || !raw_pipe) {
    std::fprintf(stderr, "could not connect to the host ends\n");
    return 1;
  }

  // The helper's capture side over the stand-ins, once with its notices on the real pipe and once
  // with them into memory, which leaves the helper's own work alone.
  auto [memory_host, memory_pipe] = platf::dxgi::testing::InMemoryPipe::make_pair();
  CaptureRig rig;
  CaptureRig memory_rig;
  CaptureRig lean_rig;
  FakeHelperClock clock;
  auto manager = rig.make_manager(*frame_queue_pipe, clock);
  auto memory_manager = memory_rig.make_manager(*memory_pipe, clock);
  if (!rig.ready() || !memory_rig.ready() || !lean_rig.ready()) {
    std::fprintf(stderr, "could not set up the capture stand-ins\n");
    return 1;
  }
  for (auto* capturing : {manager.get(), memory_manager.get()}) {
    if (!capturing->create_or_recreate_frame_pool(1) || !capturing->create_capture_session()) {
      std::fprintf(stderr, "could not set up the capture stand-ins\n");
      return 1;
    }
    capturing->start_capture();
  }

  // The lean loop makes its pool and session itself, as a hand-written capture would.
  ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> statics;
  ComPtr<wgc::IDirect3D11CaptureFramePool> lean_pool_abi;
  ComPtr<wgc::IGraphicsCaptureSession> lean_session;
  lean_rig.platform.activation_factory(wgc::kFramePoolClass, statics);
  statics->CreateFreeThreaded(lean_rig.devices.winrt_device(), 87, 1, {1920, 1080}, &lean_pool_abi);
  const auto lean_pool = lean_rig.pool();
  lean_pool->CreateCaptureSession(make_fake<FakeCaptureItem>(wgc::SizeInt32{1920, 1080}).Get(), &lean_session);
  lean_session->StartCapture();
  LeanFrameLoop lean(lean_rig, raw_pipe.get());

  INT64 time = 0;
  // The capture system's part, untimed: a new frame in the pool.
  auto next_frame = [&time](FakeFramePool& into) {
    return std::function<void()>([&time, pool = &into] { pool->queue_frame(time += kFrameTicks); });
  };
  // What it then does, timed: invoke the handler the helper subscribed.
  auto invoke = [](const ComPtr<FakeFramePool>& pool) {
    return std::function<bool()>([pool, handler = pool->handlers().at(0)] {
      return SUCCEEDED(handler->Invoke(static_cast<wgc::IDirect3D11CaptureFramePool*>(pool.Get()), nullptr));
    });
  };
  auto notice = [&time] { return encode_frame_ready_message(time += kFrameTicks); };
  std::vector<Variant> variants = {
      {"helper: FrameArrived to notice sent", next_frame(*rig.pool().Get()), invoke(rig.pool())},
      {"helper, notice into memory: its own work", next_frame(*memory_rig.pool().Get()), invoke(memory_rig.pool())},
      {"leanest equivalent: same calls, raw overlapped write", next_frame(*lean_pool.Get()),
       [&] { return lean.frame(*lean_pool.Get()); }},
      {"the helper's pipe: 9-byte send alone", [] {}, [&] { return frame_queue_pipe->send(notice(), 250); }},
      {"raw 9-byte overlapped write alone", [] {}, [&] { return lean.write(notice()); }},
  };
  bool ok = true;
  for (auto& variant : variants) {
    Samples warm_up;
    ok = ok && measure(warm_up, kWarmUpFrames, variant.prepare, variant.frame);
  }
  // Alternating rounds, so a change in the machine's load falls on every variant alike.
  for (int round = 0; ok && round < rounds; ++round) {
    for (auto& variant : variants) {
      ok = ok && measure(variant.samples, per_round, variant.prepare, variant.frame);
    }
  }
  manager.reset();
  memory_manager.reset();
  // The host ends have every notice by now, or learn from the closed ends that no more come.
  frame_queue_pipe.reset();
  raw_pipe.reset();
  if (!ok || rig.device().context().copy_count() != frames_sent) {
    std::fprintf(stderr, "a frame was not copied or not sent\n");
    return 1;
  }
  if (helper_host.exit_code(INFINITE) != 0 || lean_host.exit_code(INFINITE) != 0) {
    std::fprintf(stderr, "a host end did not receive every notice\n");
    return 1;
  }

  std::printf("frames per variant: %zu (%d alternating rounds, after %d warm-up frames)\n", variants[0].samples.frames,
              rounds, kWarmUpFrames);
  std::printf("%-54s %10s %10s %14s\n", "variant", "median us", "p99 us", "CPU us/frame");
  for (const auto& variant : variants) {
    std::printf("%-54s %10.1f %10.1f %14.1f\n", variant.name, variant.samples.percentile(0.5),
                variant.samples.percentile(0.99), variant.samples.cpu_us_per_frame());
  }
  const Samples& helper = variants[0].samples;
  std::printf("helper over leanest equivalent (median): %+.1f us\n",
              helper.percentile(0.5) - variants[2].samples.percentile(0.5));
  std::printf("budget at 240 frames/s: 4167 us; helper median %.2f%% of it, p99 %.2f%%\n",
              100.0 * helper.percentile(0.5) / 4166.7, 100.0 * helper.percentile(0.99) / 4166.7);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the benchmark's own lines: the pipe's and the helper's info lines stay out.
  boost::log::core::get()->set_filter(boost::log::expressions::attr<int>("Severity") >= 3);
  if (argc >= 6 && std::string(argv[1]) == "--peer") {
    return run_peer(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                    static_cast<DWORD>(std::strtoul(argv[5], nullptr, 10)));
  }
  const int frames = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (frames <= 0 || rounds <= 0 || frames % rounds != 0) {
    std::fprintf(stderr, "usage: capture_frame_bench [frames] [rounds], frames a multiple of rounds\n");
    return 2;
  }
  return run(frames, rounds);
}
