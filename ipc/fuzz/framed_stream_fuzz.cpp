// A framed byte stream from a hostile or broken peer, cut into arbitrary reads over the scripted
// pipe on its simulated clock, received through FramedPipe: straight, behind the server half of
// the anonymous handshake, or behind the client half.
//
// Input: byte 0 picks the road (0 plain, 1 server whose data pipe is taken, 2 server whose data
// pipe cannot be made, 3 client), byte 1 the receive buffer (bit 7 set: 65536 bytes, else 1 to
// 128 times 4); then steps of one op byte: op % 4 == 0 a read that times out, 1 switches the
// steps to the data pipe, 2 breaks the pipe being scripted, 3 a read of the next length byte's
// count of bytes that takes (op / 4) x 20 ms.
//
// Property: the frames delivered are exactly those of a plain decoder of the framing rules
// over the bytes of the pipe that carried them, the whole stream when the handshake fell back:
// a fallback loses nothing. Only a server that took the acknowledgement and then could not make
// its data pipe gives up that first byte, and only an end that reached its data pipe leaves the
// control pipe's bytes behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ipc/anonymous_server_pipe.h"
#include "ipc/client_handshake.h"
#include "ipc/frame_reader.h"
#include "ipc/framed_pipe.h"
#include "ipc/testing/fake_pipe_clock.h"
#include "ipc/testing/scripted_pipe.h"
#include "logging/testing/dropping_log_sink.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using platf::dxgi::PipeResult;
using platf::dxgi::testing::FakePipeClock;
using platf::dxgi::testing::ScriptedPipe;
using platf::dxgi::testing::ScriptedPipeLog;

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// The framing rules on a whole stream: a zero length is an empty frame of four bytes, another
// invalid length costs one byte, a frame larger than the buffer is skipped whole, and an
// unfinished frame at the end is never delivered.
std::vector<Bytes> reference_frames(const Bytes& stream, std::size_t capacity) {
  std::vector<Bytes> frames;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const std::uint32_t length = platf::dxgi::read_le32({stream.data() + at, 4});
    if (length == 0) {
      at += 4;
    } else if (!platf::dxgi::is_valid_frame_length(length)) {
      at += 1;
    } else if (length > capacity) {
      if (stream.size() - at < 4 + std::size_t{length}) {
        break;
      }
      at += 4 + std::size_t{length};
    } else if (stream.size() - at < 4 + std::size_t{length}) {
      break;
    } else {
      frames.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
      at += 4 + length;
    }
  }
  return frames;
}

// One pipe's script and the bytes it will have delivered once it is read to its end.
struct Side {
  std::unique_ptr<ScriptedPipe> pipe;
  std::shared_ptr<ScriptedPipeLog> log = std::make_shared<ScriptedPipeLog>();
  Bytes bytes;
  bool broken = false;
  int timeouts = 0;
};

// Hands out the scripted data pipe once, or nothing.
class DataPipeFactory final : public platf::dxgi::IAsyncPipeFactory {
 public:
  explicit DataPipeFactory(std::unique_ptr<ScriptedPipe> data) : data_(std::move(data)) {}
  std::unique_ptr<platf::dxgi::INamedPipe> create_client(const std::string&) override { return take(); }
  std::unique_ptr<platf::dxgi::INamedPipe> create_server(const std::string&) override { return take(); }
  const platf::dxgi::INamedPipe* handed_out = nullptr;

 private:
  std::unique_ptr<platf::dxgi::INamedPipe> take() {
    if (!data_) {
      return nullptr;
    }
    handed_out = data_.get();
    return std::move(data_);
  }
  std::unique_ptr<ScriptedPipe> data_;
};

// Receives until every scripted step is used and nothing more can come, draining what is
// buffered after a break.
std::vector<Bytes> receive_all(platf::dxgi::INamedPipe& pipe, std::size_t capacity, int timeout_steps) {
  std::vector<Bytes> frames;
  Bytes buffer(capacity);
  int quiet = 0;
  for (int calls = 0; calls < 100000; ++calls) {
    std::size_t read = 0;
    const auto result = pipe.receive(buffer, read, 1000);
    if (result == PipeResult::Success) {
      check(read > 0 && read <= capacity);
      frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
      quiet = 0;
    } else if (result == PipeResult::Timeout) {
      if (++quiet > timeout_steps + 2) {
        break;
      }
    } else if (++quiet > 2) {
      break;
    }
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::testing::drop_every_log_line();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const int road = data[0] % 4;
  const std::size_t capacity = (data[1] & 0x80) ? 65536 : 4 * (std::size_t{data[1]} + 1);

  FakePipeClock clock;
  Side control;
  Side data_side;
  control.pipe = std::make_unique<ScriptedPipe>(clock, control.log);
  // The client opens a data pipe that is connected already; the server waits for its client.
  data_side.pipe = std::make_unique<ScriptedPipe>(clock, data_side.log, road == 3);
  data_side.pipe->connect_on_wait();
  Side* side = &control;
  for (std::size_t at = 2; at < size;) {
    const std::uint8_t op = data[at++];
    if (side->broken) {
      continue;
    }
    switch (op % 4) {
      case 0:
        side->pipe->then(PipeResult::Timeout);
        ++side->timeouts;
        break;
      case 1:
        side = &data_side;
        break;
      case 2:
        side->pipe->then(PipeResult::BrokenPipe);
        side->broken = true;
        break;
      default: {
        const std::size_t wanted = at < size ? data[at++] : 0;
        const std::size_t length = std::min(wanted, size - at);
        Bytes chunk(data + at, data + at + length);
        at += length;
        if (chunk.empty()) {
          break;  // a read of no bytes is the end of a connection, not a piece of the stream
        }
        side->bytes.insert(side->bytes.end(), chunk.begin(), chunk.end());
        side->pipe->then(PipeResult::Success, std::move(chunk), (op / 4) * 20);
        break;
      }
    }
  }
  const int timeout_steps = control.timeouts + data_side.timeouts;

  if (road == 0) {
    platf::dxgi::FramedPipe framed(std::move(control.pipe));
    check(receive_all(framed, capacity, timeout_steps) == reference_frames(control.bytes, capacity));
    return 0;
  }

  if (road == 3) {
    DataPipeFactory factory(std::move(data_side.pipe));
    auto chosen = platf::dxgi::perform_client_handshake(std::move(control.pipe), factory, clock);
    if (!chosen) {
      return 0;  // a pipe error during the handshake: nothing to receive from
    }
    const bool on_data = chosen.get() == factory.handed_out;
    platf::dxgi::FramedPipe framed(std::move(chosen));
    const auto frames = receive_all(framed, capacity, timeout_steps);
    check(frames == reference_frames(on_data ? data_side.bytes : control.bytes, capacity));
    return 0;
  }

  auto factory = std::make_unique<DataPipeFactory>(road == 1 ? std::move(data_side.pipe) : nullptr);
  auto server = std::make_unique<platf::dxgi::AnonymousServerPipe>(
      std::move(control.pipe), std::move(factory), [] { return std::string("{0B1D2C3E-4F50-6172-8394-A5B6C7D8E9F0}"); },
      clock);
  auto* server_pipe = server.get();
  platf::dxgi::FramedPipe framed(std::move(server));
  framed.wait_for_client_connection(0);
  const auto frames = receive_all(framed, capacity, timeout_steps);
  if (server_pipe->on_data_pipe()) {
    check(frames == reference_frames(data_side.bytes, capacity));
  } else if (frames != reference_frames(control.bytes, capacity)) {
    check(road == 2 && !control.bytes.empty() && control.bytes[0] == 0x02);
    check(frames == reference_frames(Bytes(control.bytes.begin() + 1, control.bytes.end()), capacity));
  }
  return 0;
}
