// The far end of the two-process pipe tests.
//   echo <name>                 client that sends back whatever it receives until the pipe breaks
//   serve-late <name> <ms>      sets the started event, creates the server after a pause, greets its
//                               client and waits for it to leave
//   vanish <name> <n> <total>   client that sends n of total pattern bytes and dies without closing

#include "ipc/testing/pipes_test_support.h"
#include "win32/owners.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace platf::dxgi;

int echo(const std::string& name) {
  auto pipe = NamedPipeFactory().create_client(name);
  if (!pipe) {
    return 10;
  }
  std::vector<std::uint8_t> buffer(65536);
  for (int idle = 0; idle < 300;) {
    std::size_t got = 0;
    const PipeResult result = pipe->receive(buffer, got, 100);
    if (result == PipeResult::Timeout) {
      ++idle;
      continue;
    }
    if (result != PipeResult::Success) {
      // A server that disconnects (rather than closes) shows as ERROR_PIPE_NOT_CONNECTED: an Error.
      return result == PipeResult::BrokenPipe || result == PipeResult::Error ? 0 : 11;
    }
    idle = 0;
    if (!pipe->send(std::span(buffer).first(got), 5000)) {
      return 12;
    }
  }
  return 13;
}

int serve_late(const std::string& name, int delay_ms) {
  {
    win32::UniqueHandle started(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, platf::dxgi::testing::peer_started_event_name(name).c_str()));
    if (started) {
      SetEvent(started.get());
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  auto pipe = NamedPipeFactory().create_server(name);
  if (!pipe) {
    return 20;
  }
  pipe->wait_for_client_connection(5000);
  if (!pipe->is_connected()) {
    return 21;
  }
  const std::string_view greeting = "hello from the late server";
  if (!pipe->send(std::span(reinterpret_cast<const std::uint8_t*>(greeting.data()), greeting.size()), 2000)) {
    return 22;
  }
  std::vector<std::uint8_t> buffer(64);
  for (int i = 0; i < 100; ++i) {
    std::size_t got = 0;
    if (pipe->receive(buffer, got, 100) == PipeResult::BrokenPipe) {
      return 0;
    }
  }
  return 23;
}

int vanish(const std::string& name, std::size_t sent, std::size_t total) {
  auto pipe = NamedPipeFactory().create_client(name);
  if (!pipe) {
    return 30;
  }
  const auto bytes = platf::dxgi::testing::pattern_bytes(total, 11);
  if (!pipe->send(std::span(bytes).first(sent), 2000)) {
    return 31;
  }
  // No disconnect, no destructors: the process just goes, as a crashing peer would.
  ExitProcess(7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = argv[2];
  if (mode == "echo") {
    return echo(name);
  }
  if (mode == "serve-late" && argc == 4) {
    return serve_late(name, std::atoi(argv[3]));
  }
  if (mode == "vanish" && argc == 5) {
    return vanish(name, std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  }
  return 2;
}
