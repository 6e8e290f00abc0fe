/*
 * Runs the whole helper start-up and main loop inside a GoogleTest process, with fakes for the
 * system calls, the clock, the pipes and the capture side. Each test scripts the fakes first, then
 * calls run(), and afterwards compares the exit code, the log lines, the recorded backend calls
 * and the bytes the host read. The fixture plays the host through two hooks: the clock's sleep
 * hook delivers the configuration, and the backend's pump hook ends the main loop. Both hooks
 * execute inside run(), so they must be set before it is called. Time is simulated, which lets the
 * five-second timeouts be checked against exact bounds.
 */
#include "capture_helper/helper_run.h"

#include "capture_helper/capture_messages.h"
#include "capture_helper/hresult_error.h"
#include "capture_helper/testing/fake_helper_clock.h"
#include "capture_helper/testing/fake_system_calls.h"
#include "capture_helper/testing/test_support.h"
#include "ipc/testing/in_memory_pipe.h"
#include "ipc/testing/pipes_test_log.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace capture_helper {
namespace {

using platf::dxgi::INamedPipe;
using platf::dxgi::PipeResult;
using platf::dxgi::testing::InMemoryPipeFactory;
using platf::dxgi::testing::LogCapture;
using testing::FakeHelperClock;
using testing::FakeSystemCalls;
using namespace std::chrono_literals;

// The capture side with scripted results and a record of the calls.
class FakeBackend final : public CaptureBackend {
 public:
  bool device = true;
  bool winrt_device = true;
  std::deque<bool> select_results;  // empty: true
  std::deque<bool> info_results;    // empty: true
  std::deque<bool> item_results;    // empty: true
  CaptureSize size{1920, 1080};
  bool size_throws = false;
  // An empty optional stands for a texture that could not be shared; the value itself is only
  // passed through into the message for the host.
  std::optional<std::uint64_t> handle = 0x1A4;
  bool frame_pool = true;
  bool frame_pool_throws = false;
  bool session = true;
  // Runs at every pump; may set quit, or end the capture by itself.
  std::function<void(bool& quit)> on_pump;
  // What poll_capture_end reports. A pump hook can set it in the middle of a run, or
  // end_after_polls can switch it to capture_failed.
  CaptureEnd ended = CaptureEnd::none;
  int polls = 0;
  // The capture ends by itself at this poll; 0: never.
  int end_after_polls = 0;

  // Calls in the order they arrive, some with their arguments appended after colons, so that one
  // vector comparison checks both order and values. Polls, pumps, the size query and releases are
  // left out, because their number depends on how long the loop runs or they have checks of their
  // own.
  std::vector<std::string> calls;
  std::uint32_t texture_format = 0;
  std::uint32_t manager_format = 0;
  // Not owned. release() reads through it, so the pipe object must still exist when the capture
  // side is released.
  INamedPipe* manager_pipe = nullptr;
  int releases = 0;
  // Whether the pipe the capture manager writes to was still open when the capture side went.
  std::optional<bool> manager_pipe_open_at_release;

  bool create_device(const AdapterLuid& adapter) override {
    calls.push_back("create_device:" + std::to_string(adapter.high_part) + ":" + std::to_string(adapter.low_part));
    return device;
  }
  bool create_winrt_device() override {
    calls.emplace_back("create_winrt_device");
    return winrt_device;
  }
  bool select_monitor(const ConfigData&) override {
    calls.emplace_back("select_monitor");
    return next(select_results);
  }
  bool query_monitor_info() override {
    calls.emplace_back("query_monitor_info");
    return next(info_results);
  }
  bool create_capture_item() override {
    calls.emplace_back("create_capture_item");
    return next(item_results);
  }
  CaptureSize capture_item_size() override {
    if (size_throws) {
      // The cast is needed because the code, written as an unsigned literal, lies above the
      // largest std::int32_t. The exception carries the code and the text that the expected log
      // line then shows after the name of the failed step.
      throw HresultError(static_cast<std::int32_t>(0x80004005u), "GraphicsCaptureItem::Size failed");
    }
    return size;
  }
  std::optional<std::uint64_t> create_shared_texture(CaptureSize, std::uint32_t pixel_format) override {
    calls.emplace_back("create_shared_texture");
    texture_format = pixel_format;
    return handle;
  }
  void make_capture_manager(std::uint32_t pixel_format, CaptureSize, INamedPipe& frame_queue_pipe) override {
    calls.emplace_back("make_capture_manager");
    manager_format = pixel_format;
    manager_pipe = &frame_queue_pipe;
  }
  bool create_frame_pool(std::uint32_t buffers) override {
    calls.push_back("create_frame_pool:" + std::to_string(buffers));
    if (frame_pool_throws) {
      throw HresultError(static_cast<std::int32_t>(0x887A0005u), "CreateFreeThreaded failed");
    }
    return frame_pool;
  }
  bool create_capture_session() override {
    calls.emplace_back("create_capture_session");
    return session;
  }
  bool setup_desktop_switch_hook() override {
    calls.emplace_back("setup_desktop_switch_hook");
    // Reports failure on every run, while the full-run test still expects start_capture to follow:
    // a missing hook must not stop the capture.
    return false;
  }
  void start_capture() override { calls.emplace_back("start_capture"); }
  CaptureEnd poll_capture_end() override {
    // The counter is raised before the comparison, so the first poll is number 1 and an
    // end_after_polls of 0 is never matched. Once set, the end stays set for later polls.
    if (++polls == end_after_polls) {
      ended = CaptureEnd::capture_failed;
    }
    return ended;
  }
  bool pump_pending_messages(bool& quit) override {
    // The hook is optional; without one a pump leaves quit as it came in, and the loop needs some
    // other reason to end.
    if (on_pump) {
      on_pump(quit);
    }
    return !quit;
  }
  void release() override {
    ++releases;
    // A run that fails before make_capture_manager leaves the pointer null. The optional then
    // stays empty, which differs from both true and false, so a test expecting true also proves
    // that a manager was made.
    if (manager_pipe != nullptr) {
      manager_pipe_open_at_release = manager_pipe->is_connected();
    }
  }

 private:
  // Takes one scripted answer per call and falls back to success when the script is used up. With
  // {false, false, true} the first three calls get those answers and the fourth gets true, so a
  // test only scripts the calls up to the last one it cares about.
  static bool next(std::deque<bool>& results) {
    if (results.empty()) {
      return true;
    }
    const bool result = results.front();
    results.pop_front();
    return result;
  }
};

// A pipe whose connection state the test can hide for a while.
class HideablePipe final : public INamedPipe {
 public:
  HideablePipe(std::unique_ptr<INamedPipe> inner, std::shared_ptr<std::atomic<bool>> hidden)
      : _inner(std::move(inner)), _hidden(std::move(hidden)) {}
  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override { return _inner->send(bytes, timeout_ms); }
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return _inner->receive(buffer, read, timeout_ms);
  }
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& read, int timeout_ms) override {
    return _inner->receive_latest(buffer, read, timeout_ms);
  }
  void wait_for_client_connection(int timeout_ms) override { _inner->wait_for_client_connection(timeout_ms); }
  void disconnect() override { _inner->disconnect(); }
  // Only the reported state is masked. Sending and receiving still reach the inner pipe, so hiding
  // does not break the link or lose bytes.
  [[nodiscard]] bool is_connected() const override { return !_hidden->load() && _inner->is_connected(); }

 private:
  std::unique_ptr<INamedPipe> _inner;
  std::shared_ptr<std::atomic<bool>> _hidden;
};

// Wraps just the client ends, which the helper opens; server ends come back unwrapped, so the host
// side keeps seeing the true connection state. All wrapped pipes share one flag, which lets a test
// flip it in the middle of a run for pipes that are already open.
class HideableFactory final : public platf::dxgi::IAsyncPipeFactory {
 public:
  explicit HideableFactory(InMemoryPipeFactory inner) : _inner(std::move(inner)) {}
  std::unique_ptr<INamedPipe> create_client(const std::string& name) override {
    auto pipe = _inner.create_client(name);
    // A null client is passed on as null instead of being wrapped, so that the helper sees a
    // failed open as such.
    return pipe ? std::make_unique<HideablePipe>(std::move(pipe), hidden) : nullptr;
  }
  std::unique_ptr<INamedPipe> create_server(const std::string& name) override { return _inner.create_server(name); }

  std::shared_ptr<std::atomic<bool>> hidden = std::make_shared<std::atomic<bool>>(false);

 private:
  InMemoryPipeFactory _inner;
};

// The host: serves both pipes, writes the configuration at the helper's first configuration wait.
class capture_helper_run : public ::testing::Test {
 protected:
  capture_helper_run() {
    // Both servers exist before run() is called, because the helper opens its clients by these
    // names. Tests of a failed open take a name out of the registry again.
    _host_communication = _registry_factory.create_server("comm");
    _host_frames = _registry_factory.create_server("frames");
    _clock.on_sleep = [this] { on_sleep(); };
  }

  // The first argument is the program path, as in argv, and the pipe names follow it. The default
  // names match the servers made in the constructor.
  int run(std::vector<std::string> args = {"C:\\helper\\tolvane_wgc_helper.exe", "comm", "frames"}) {
    return run_capture_helper(args, _services);
  }

  // The host writes the configuration at the first pause and waits until the helper's pipe worker
  // has taken it in; every pause costs `_poll_cost` of steady time besides its own length.
  void on_sleep() {
    if (_send_config && !_config_sent && _host_communication->is_connected()) {
      // Set before the send so that later pauses do not deliver the configuration a second time.
      // The connection check above holds the send back until the helper has opened its end.
      _config_sent = true;
      _host_communication->send(_config, 1000);
      // This waits for another thread. Without it the simulated clock could run through the whole
      // five seconds before the pipe worker had handed the message over, and the run would time
      // out by chance.
      win32::testing::wait_until([this] { return _intake.received(); });
    }
    _clock.advance(_poll_cost);
    // Simulated pauses pass quickly in real time, so the pipe worker threads are given a chance to
    // run.
    std::this_thread::yield();
  }

  // Collects everything waiting for the host without blocking: the zero timeout ends the loop as
  // soon as a receive brings nothing. The result is empty if the helper sent nothing, and bytes
  // already read are not returned again.
  std::vector<std::uint8_t> host_received() {
    std::vector<std::uint8_t> all;
    std::array<std::uint8_t, 256> buffer{};
    std::size_t read = 0;
    while (_host_communication->receive(buffer, read, 0) == PipeResult::Success && read > 0) {
      all.insert(all.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
    return all;
  }

  // Ends the main loop the way a host does: by closing its end, after reading what it was sent.
  void host_disconnects_at_first_pump() {
    _backend.on_pump = [this](bool&) {
      // The hook may run again before the helper notices the disconnect. Without this check the
      // second run would replace the stored bytes with an empty read.
      if (_host_communication->is_connected()) {
        _received_by_host = host_received();
        _host_communication->disconnect();
      }
    };
  }
  void quit_at_first_pump() {
    _backend.on_pump = [this](bool& quit) {
      _received_by_host = host_received();
      quit = true;
    };
  }
  // Filled from inside the pump hooks, so it stays empty if the run ends before the main loop.
  std::vector<std::uint8_t> _received_by_host;

  // Position of the first line equal to the text, or the number of lines if there is none. A
  // missing second line would therefore still pass an "earlier than" check, which is why the order
  // tests also require its index to be below the line count.
  std::size_t index_of(const std::string& line) {
    const auto lines = _log.lines();
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  InMemoryPipeFactory _registry_factory;
  // Built from a copy of the factory above. Tests inspect and edit the registry through the
  // original, so both have to work on the same one for the helper's clients to meet the host's
  // servers.
  HideableFactory _pipe_factory{_registry_factory};
  std::unique_ptr<INamedPipe> _host_communication;
  std::unique_ptr<INamedPipe> _host_frames;
  std::vector<std::uint8_t> _config = testing::config_bytes(0, 2, u"", 0x1A2B, 0);
  bool _send_config = true;
  bool _config_sent = false;
  std::chrono::milliseconds _poll_cost{0};

  FakeHelperClock _clock;
  FakeSystemCalls _system_calls;
  SystemSetup _system_setup{_system_calls};
  ConfigIntake _intake{[](int) {}};
  std::weak_ptr<platf::dxgi::AsyncNamedPipe> _weak_pipe;
  FakeBackend _backend;
  // Built from the members above, so it has to stay declared after them; members are constructed
  // in declaration order.
  HelperServices _services{_pipe_factory, _system_setup, _intake, _weak_pipe, _backend, _clock};
  LogCapture _log;
};

// The program path counts as an argument, so these two entries hold only one pipe name. The empty
// records show that the check comes before any system call or pipe is tried.
TEST_F(capture_helper_run, fewer_than_two_pipe_names_is_a_usage_error) {
  EXPECT_EQ(run({"C:\\helper\\tolvane_wgc_helper.exe", "comm"}), 1);
  EXPECT_EQ(_log.count("4|Usage: C:\\helper\\tolvane_wgc_helper.exe <pipe_name_guid> <frame_queue_pipe_name_guid>"),
            1u);
  EXPECT_TRUE(_system_calls.calls.empty());
  EXPECT_TRUE(_registry_factory.registry()->clients_requested.empty());
}

// One row per way the process set-up can fail. The name becomes part of the test name, so it must
// be unique and use only letters, digits and underscores.
struct SystemSetUpFailure {
  const char* name;
  std::function<void(FakeSystemCalls&)> arrange;
  std::string line;
};

class capture_helper_run_system_set_up : public capture_helper_run,
                                         public ::testing::WithParamInterface<SystemSetUpFailure> {};

// The line names what failed, so the log alone tells which privilege or service the machine lacks.
TEST_P(capture_helper_run_system_set_up, failure_names_its_steps_and_ends_before_the_pipes) {
  GetParam().arrange(_system_calls);
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  EXPECT_TRUE(_registry_factory.registry()->clients_requested.empty());
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_run_system_set_up,
    ::testing::Values(SystemSetUpFailure{"dpi_awareness",
                                         [](auto& c) {
                                           c.dpi_context = {SystemCalls::Lookup::function_missing, false};
                                           c.process_dpi = false;
                                         },
                                         "4|System initialization failed (DPI awareness), exiting..."},
                      SystemSetUpFailure{"thread_priority",
                                         [](auto& c) {
                                           c.thread_priority = {false, 5};
                                         },
                                         "4|System initialization failed (thread priority), exiting..."},
                      SystemSetUpFailure{"thread_priority_and_mmcss",
                                         [](auto& c) {
                                           c.thread_priority = {false, 5};
                                           // Two steps fail in this row and the expected line
                                           // names both, so the set-up must carry on after the
                                           // first failure and report them together.
                                           c.tasks.clear();
                                         },
                                         "4|System initialization failed (thread priority, MMCSS task), exiting..."},
                      SystemSetUpFailure{
                          "com_apartment", [](auto& c) { c.co_initialize = static_cast<std::int32_t>(0x80010106u); },
                          "4|Set-up failed (process set-up): 0x80010106 - CoInitializeEx(COINIT_MULTITHREADED) "
                          "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_run, a_gpu_priority_class_that_needs_an_administrator_only_warns) {
  _system_calls.gpu = {SystemCalls::Lookup::found, -1073741790};  // STATUS_PRIVILEGE_NOT_HELD
  host_disconnects_at_first_pump();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(_log.count("3|Failed to set GPU scheduling priority to REALTIME: -1073741790"), 1u);
  EXPECT_EQ(_log.count("2|GPU scheduling priority set: NO"), 1u);
  // Proof that the run went past the warning: the capture was really started, once.
  EXPECT_EQ(std::count(_backend.calls.begin(), _backend.calls.end(), "start_capture"), 1);
}

struct FormatCase {
  const char* name;
  std::int32_t hdr;
  std::uint32_t format;
};

class capture_helper_run_format : public capture_helper_run, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(capture_helper_run_format, full_run_hands_over_the_texture_and_ends_when_the_host_leaves) {
  // The last two numbers return in the first recorded call: 0x1A2B is 6699 in decimal, the low
  // part of the adapter, and 3 is the high part, giving "create_device:3:6699".
  _config = testing::config_bytes(GetParam().hdr, 2, u"\\\\.\\DISPLAY1", 0x1A2B, 3);
  _backend.size = {2560, 1440};
  _backend.handle = 0xABC0;
  host_disconnects_at_first_pump();

  // An argument after the two pipe names must be accepted and have no effect.
  EXPECT_EQ(run({"helper.exe", "comm", "frames", "ignored-extra"}), 0);

  // The shared texture and the capture manager are given the format separately, so both are
  // checked against the row.
  EXPECT_EQ(_backend.texture_format, GetParam().format);
  EXPECT_EQ(_backend.manager_format, GetParam().format);
  EXPECT_NE(_backend.manager_pipe, nullptr);
  // Compares the complete sequence, so an extra, missing or reordered step fails. The shared
  // texture must come before the manager, and start_capture must be last, when everything it feeds
  // is in place.
  EXPECT_EQ(_backend.calls,
            (std::vector<std::string>{"create_device:3:6699", "create_winrt_device", "select_monitor",
                                      "query_monitor_info", "create_capture_item", "create_shared_texture",
                                      "make_capture_manager", "create_frame_pool:1", "create_capture_session",
                                      "setup_desktop_switch_hook", "start_capture"}));
  const auto expected = encode_shared_handle_message(0xABC0, 2560, 1440);
  EXPECT_EQ(_received_by_host, std::vector<std::uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(_backend.releases, 1);
  EXPECT_EQ(_backend.manager_pipe_open_at_release, true) << "the capture side goes before the pipe it writes to";
  EXPECT_EQ(_log.count("2|Prepared shared handle message - Size: 16 bytes, Handle: 0xabc0"), 1u);
  EXPECT_EQ(_log.count("2|MMCSS characteristics set: YES"), 1u);
  EXPECT_LT(index_of("2|Main process disconnected, shutting down..."), index_of("2|WGC Helper process terminated"));
  EXPECT_LT(index_of("2|WGC Helper process terminated"), _log.lines().size());
}

INSTANTIATE_TEST_SUITE_P(rows, capture_helper_run_format,
                         ::testing::Values(FormatCase{"sdr", 0, 87}, FormatCase{"hdr", 1, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ties each cause to its exit code. The codes differ from one another, from 0 for a normal end and
// from 1 for a failed start, so the host can tell the cases apart.
struct CaptureEndCase {
  const char* name;
  CaptureEnd end;
  int exit_code;
};

class capture_helper_run_capture_end : public capture_helper_run,
                                       public ::testing::WithParamInterface<CaptureEndCase> {};

// The host still connected: the capture itself can no longer serve it, and the host learns why
// from the exit code and starts capture again.
TEST_P(capture_helper_run_capture_end, shuts_down_in_the_normal_order_with_the_cause_s_own_exit_code) {
  int pumps = 0;
  _backend.on_pump = [&](bool& quit) {
    // The end comes at the second pump, so the loop has first made one full pass with a working
    // capture.
    if (++pumps == 2) {
      _backend.ended = GetParam().end;
    }
    // A loop that never looks at the capture ends here, and the test fails instead of hanging.
    quit = pumps == 100;
  };

  EXPECT_EQ(run(), GetParam().exit_code);

  EXPECT_EQ(pumps, 2) << "the loop ends at the pass that finds the capture ended";
  EXPECT_EQ(_backend.releases, 1);
  EXPECT_EQ(_backend.manager_pipe_open_at_release, true);
  const std::string ended =
      "2|Capture ended, shutting down with exit code " + std::to_string(GetParam().exit_code) + "...";
  EXPECT_EQ(_log.count(ended), 1u) << _log.text();
  EXPECT_EQ(_log.count("2|Main process disconnected"), 0u);
  EXPECT_LT(index_of(ended), index_of("2|WGC Helper process terminated"));
  EXPECT_LT(index_of("2|WGC Helper process terminated"), _log.lines().size());
  // The host's end finds the pipe gone once it has read what it was sent.
  EXPECT_EQ(host_received().size(), kSharedHandleMessageSize);
  EXPECT_FALSE(_host_communication->is_connected());
}

INSTANTIATE_TEST_SUITE_P(rows, capture_helper_run_capture_end,
                         ::testing::Values(CaptureEndCase{"device_lost", CaptureEnd::device_lost, 2},
                                           CaptureEndCase{"capture_item_closed", CaptureEnd::capture_item_closed, 4},
                                           CaptureEndCase{"content_size_changed", CaptureEnd::content_size_changed, 5},
                                           CaptureEndCase{"keyed_mutex_abandoned", CaptureEnd::keyed_mutex_abandoned,
                                                          6},
                                           CaptureEndCase{"capture_failed", CaptureEnd::capture_failed, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// WM_QUIT, the desktop-switch hook and the capture item's Closed all come through the main
// thread's message pump; a loop that never pumps ends here only by the capture's own end (exit 7).
TEST_F(capture_helper_run, wm_quit_ends_the_loop_like_a_disconnect) {
  int pumps = 0;
  _backend.on_pump = [&](bool& quit) { quit = ++pumps == 3; };
  _backend.end_after_polls = 100;
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(pumps, 3);
  EXPECT_EQ(_backend.polls, 3) << "every pass asks whether the capture ended";
  EXPECT_EQ(_log.count("2|Main process disconnected, shutting down..."), 1u);
}

// The intake is filled before the run and the host's own send is switched off, so a single pause
// would show that the helper waits without looking first.
TEST_F(capture_helper_run, configuration_already_received_ends_the_wait_at_once) {
  _intake.on_config_message(_config);
  _send_config = false;
  quit_at_first_pump();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(_clock.sleeps(), 0);
}

// A failed selection at retry 1 skips the item attempt, so it uses up no item result. The answers
// then fall as follows: false to the first try, false to retry 2 and true to retry 3, which is the
// number the log must show.
TEST_F(capture_helper_run, capture_item_made_at_the_third_retry) {
  _backend.item_results = {false, false, true};  // first try, retry 2, retry 3
  _backend.select_results = {true, false};       // the first select is step 8's, the second retry 1's
  host_disconnects_at_first_pump();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(_log.count("3|GraphicsCaptureItem retry 1/8: monitor selection failed"), 1u);
  EXPECT_EQ(_log.count("3|GraphicsCaptureItem retry 2/8"), 0u);
  EXPECT_EQ(_log.count("2|GraphicsCaptureItem created after retry 3/8"), 1u);
}

TEST_F(capture_helper_run, capture_item_never_made_after_eight_retries) {
  _backend.item_results = std::deque<bool>(9, false);
  _backend.info_results = {true, true, false};  // step 8, retry 1, retry 2
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(_log.count("3|GraphicsCaptureItem retry 2/8: failed to query monitor info"), 1u);
  EXPECT_EQ(_log.count("4|Failed to create GraphicsCaptureItem after retries"), 1u);
  // The first try and eight retries make nine rounds, but retry 2 stops at the monitor query and
  // never asks for an item, which leaves eight calls.
  EXPECT_EQ(std::count(_backend.calls.begin(), _backend.calls.end(), "create_capture_item"), 8);
  EXPECT_EQ(_backend.releases, 1);
}

struct SetUpFailure {
  const char* name;
  std::function<void(FakeBackend&)> arrange;
  std::string line;
};

class capture_helper_run_failure : public capture_helper_run, public ::testing::WithParamInterface<SetUpFailure> {};

// Covers failures at each stage from the device to the capture session. release() is expected
// exactly once even when create_device already failed, so the clean-up must not depend on how far
// the start got.
TEST_P(capture_helper_run_failure, ends_with_exit_code_one_and_releases_the_capture_objects) {
  GetParam().arrange(_backend);
  EXPECT_EQ(run(), 1);
  // A row without a line is judged by its exit code, the release and the absence of start_capture.
  if (!GetParam().line.empty()) {
    EXPECT_EQ(_log.count(GetParam().line), 1u) << _log.text();
  }
  EXPECT_EQ(_backend.releases, 1);
  EXPECT_EQ(std::count(_backend.calls.begin(), _backend.calls.end(), "start_capture"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_run_failure,
    ::testing::Values(
        SetUpFailure{"device", [](auto& b) { b.device = false; },
                     "4|D3D11 device initialization failed (Direct3D 11 device), exiting..."},
        SetUpFailure{"winrt_device", [](auto& b) { b.winrt_device = false; },
                     "4|D3D11 device initialization failed (Windows Runtime device), exiting..."},
        SetUpFailure{"monitor", [](auto& b) { b.select_results = {false}; }, "4|Monitor selection failed, exiting..."},
        SetUpFailure{"monitor_info", [](auto& b) { b.info_results = {false}; },
                     "4|Failed to get monitor info, exiting..."},
        SetUpFailure{"item_size_raised", [](auto& b) { b.size_throws = true; },
                     "4|Set-up failed (capture item size): 0x80004005 - GraphicsCaptureItem::Size failed"},
        SetUpFailure{"shared_texture", [](auto& b) { b.handle.reset(); }, ""},
        SetUpFailure{"frame_pool", [](auto& b) { b.frame_pool = false; }, "4|Failed to create frame pool"},
        SetUpFailure{"frame_pool_raised", [](auto& b) { b.frame_pool_throws = true; },
                     "4|Set-up failed (frame pool): 0x887A0005 - CreateFreeThreaded failed"},
        SetUpFailure{"capture_session", [](auto& b) { b.session = false; }, "4|Failed to create capture session"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(capture_helper_run, communication_pipe_that_cannot_be_opened_ends_the_start) {
  _host_communication.reset();
  // Takes the name out of the servers waiting for a client, so the helper's attempt to open it
  // finds nobody.
  _registry_factory.registry()->waiting.erase("comm");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(_log.count("4|Failed to start communication pipe"), 1u);
}

TEST_F(capture_helper_run, frame_queue_pipe_that_cannot_be_opened_ends_the_start) {
  _registry_factory.registry()->waiting.erase("frames");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(_log.count("4|Failed to open frame queue pipe"), 1u);
  // The frame queue pipe is opened before the first capture object is made, so its failure leaves
  // the backend untouched.
  EXPECT_TRUE(_backend.calls.empty());
}

// Each row picks one of the two waits and one way for time to pass unevenly: a coarse timer that
// stretches sleeps, or passes that cost time of their own.
struct WaitCase {
  const char* name;
  bool for_host;  // else the wait for the configuration
  std::chrono::nanoseconds timer_tick;
  // Steady time each pass costs besides its pause: a loaded machine, where the last pause must be
  // cut to what is left of the wait.
  std::chrono::milliseconds poll_cost;
};

class capture_helper_run_wait : public capture_helper_run, public ::testing::WithParamInterface<WaitCase> {};

// A sleep lasts at least one timer tick (15.6 ms by default on Windows): the waits end on a
// steady-clock deadline, not after a count of sleeps.
TEST_P(capture_helper_run_wait, ends_after_five_seconds_of_steady_time_however_long_a_sleep_lasts) {
  _clock.timer_tick = GetParam().timer_tick;
  _poll_cost = GetParam().poll_cost;
  // Right for the configuration wait, which is measured from the start of the run. The rows for
  // the host move it to the moment that wait can begin.
  std::int64_t wait_began = _clock.steady_now_ns();
  if (GetParam().for_host) {
    // If the helper missed the timeout and reached the main loop, this ends it at once with exit
    // code 0, and the test fails instead of hanging.
    _backend.on_pump = [](bool& quit) { quit = true; };
    // Hidden once the configuration is in, so only the wait for the host sees it.
    auto hidden = _pipe_factory.hidden;
    // Assigning a new hook replaces the fixture's, so a copy is kept and called first; otherwise
    // the configuration would never be sent.
    const auto original = _clock.on_sleep;
    _clock.on_sleep = [&, original, hidden] {
      original();
      // exchange returns the previous value, so only the first pause after the send hides the pipe
      // and takes the start time. Later pauses leave both alone.
      if (_config_sent && !hidden->exchange(true)) {
        wait_began = _clock.steady_now_ns();
      }
    };
  } else {
    _send_config = false;
  }

  EXPECT_EQ(run(), 1);

  const std::int64_t waited_ms = (_clock.steady_now_ns() - wait_began) / 1'000'000;
  // Rounded up to whole milliseconds: 15.625 ms becomes 16, so the limit below is not too tight by
  // a fraction.
  const std::int64_t tick_ms = std::chrono::ceil<std::chrono::milliseconds>(GetParam().timer_tick).count();
  EXPECT_GE(waited_ms, 5000);
  // The wait may overshoot by at most one tick and one pass. On the 15.625 ms timer that allows
  // 5000 to 5016 ms, and with passes of 7 ms it allows 5000 to 5007 ms.
  EXPECT_LE(waited_ms, 5000 + tick_ms + GetParam().poll_cost.count());
  if (GetParam().for_host) {
    EXPECT_EQ(_log.count("4|Timed out waiting for main process to connect (5000ms)"), 1u);
    // Neither the handle message nor the capture manager may come before the host is seen as
    // connected.
    EXPECT_TRUE(host_received().empty());
    EXPECT_EQ(std::count(_backend.calls.begin(), _backend.calls.end(), "make_capture_manager"), 0);
  } else {
    EXPECT_EQ(_log.count("4|Timed out waiting for config data from main process (5000ms)"), 1u);
    // The configuration is awaited before any capture object is made, so a timeout leaves no
    // backend call behind.
    EXPECT_TRUE(_backend.calls.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    rows, capture_helper_run_wait,
    ::testing::Values(WaitCase{"configuration", false, std::chrono::nanoseconds(0), 0ms},
                      WaitCase{"configuration_on_a_15_6_ms_timer", false, std::chrono::nanoseconds(15'625'000), 0ms},
                      WaitCase{"configuration_with_passes_that_cost_time", false, std::chrono::nanoseconds(0), 3ms},
                      WaitCase{"host", true, std::chrono::nanoseconds(0), 0ms},
                      WaitCase{"host_on_a_15_6_ms_timer", true, std::chrono::nanoseconds(15'625'000), 0ms},
                      WaitCase{"host_with_passes_that_cost_time", true, std::chrono::nanoseconds(0), 7ms}),
    [](const auto& info) { return std::string(info.param.name); });

// With the configuration already in and the host connected, neither wait has a reason to pause.
// The total slept time must be zero, and the complete handle message must have reached the host by
// the first pump.
TEST_F(capture_helper_run, host_already_connected_gets_the_handle_without_a_pause) {
  _intake.on_config_message(_config);
  _send_config = false;
  quit_at_first_pump();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(_clock.slept_ms(), 0);
  EXPECT_EQ(_received_by_host.size(), kSharedHandleMessageSize);
}

}  // namespace
}  // namespace capture_helper
