// The far end of the two-process messaging tests.
//   handshake-echo <name>   handshake client that echoes every frame until the pipe ends;
//                           exit code 11 when the handshake fell back to the control pipe
//   legacy-frame <name>     plain client that sends one frame at once, without the handshake
//   vanish <name>           plain client that sends part of a frame and dies without closing

#include "ipc/anonymous_pipe_factory.h"
#include "ipc/frame_reader.h"
#include "ipc/framed_pipe.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/prefetched_pipe.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace platf::dxgi;

int handshake_echo(const std::string& name) {
  auto pipe = AnonymousPipeFactory().create_client(name);
  if (!pipe) {
    return 10;
  }
  if (dynamic_cast<PrefetchedPipe*>(pipe.get()) != nullptr) {
    return 11;
  }
  FramedPipe framed(std::move(pipe));
  std::vector<std::uint8_t> buffer(65536);
  for (int idle = 0; idle < 100;) {
    std::size_t got = 0;
    const PipeResult result = framed.receive(buffer, got, 100);
    if (result == PipeResult::Timeout) {
      ++idle;
      continue;
    }
    if (result != PipeResult::Success) {
      return 0;
    }
    idle = 0;
    if (!framed.send(std::span(buffer).first(got), 5000)) {
      return 12;
    }
  }
  return 13;
}

int legacy_frame(const std::string& name) {
  auto pipe = NamedPipeFactory().create_client(name);
  if (!pipe) {
    return 20;
  }
  FramedPipe framed(std::move(pipe));
  const std::string_view hello = "legacy hello";
  if (!framed.send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()), 5000)) {
    return 21;
  }
  // Stay until the server lets go, so the frame is read from a live pipe.
  std::vector<std::uint8_t> buffer(256);
  for (int i = 0; i < 100; ++i) {
    std::size_t got = 0;
    const PipeResult result = framed.receive(buffer, got, 100);
    if (result != PipeResult::Success && result != PipeResult::Timeout) {
      break;
    }
  }
  return 0;
}

int vanish(const std::string& name) {
  auto pipe = NamedPipeFactory().create_client(name);
  if (!pipe) {
    return 30;
  }
  const std::string_view text = "never complete";
  const auto frame = encode_frame(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!pipe->send(std::span(frame).first(7), 5000)) {
    return 31;
  }
  Sleep(100);
  // No destructor runs: the system closes the handle as the process goes.
  TerminateProcess(GetCurrentProcess(), 0);
  return 32;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    return 2;
  }
  const std::string mode = argv[1];
  const std::string name = argv[2];
  if (mode == "handshake-echo") {
    return handshake_echo(name);
  }
  if (mode == "legacy-frame") {
    return legacy_frame(name);
  }
  if (mode == "vanish") {
    return vanish(name);
  }
  return 3;
}
