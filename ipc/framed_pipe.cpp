#include "ipc/framed_pipe.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platf::dxgi {

namespace {
// Large enough for every reply and notice the helpers send; more goes to the heap.
constexpr std::size_t kSmallFrameLength = 512;
}  // namespace

FramedPipe::FramedPipe(std::unique_ptr<INamedPipe> inner) : inner_(std::move(inner)) {}

FramedPipe::~FramedPipe() {
  reader_.clear();
  inner_.reset();
}

bool FramedPipe::send(std::span<const std::uint8_t> bytes, int timeout_ms) {
  if (!inner_) {
    return false;
  }
  // A frame leaves in one write. The small messages both programs send all the time (replies,
  // frame notices) are put together on the stack; a larger one gets a buffer of its own. No
  // per-thread buffer: the static mingw runtime can crash destroying a thread_local at thread
  // exit, and frame callbacks run on the capture system's pool threads.
  if (bytes.size() <= kSmallFrameLength) {
    std::array<std::uint8_t, kFrameHeaderSize + kSmallFrameLength> frame;
    write_frame_header(static_cast<std::uint32_t>(bytes.size()),
                       std::span<std::uint8_t, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
    std::copy(bytes.begin(), bytes.end(), frame.begin() + kFrameHeaderSize);
    return inner_->send(std::span<const std::uint8_t>(frame.data(), kFrameHeaderSize + bytes.size()), timeout_ms);
  }
  std::vector<std::uint8_t> frame;
  encode_frame_into(frame, bytes);
  return inner_->send(frame, timeout_ms);
}

bool FramedPipe::drop_if_disconnected() {
  const std::uint64_t current = generation_.load();
  if (current == reader_generation_) {
    return false;
  }
  reader_.clear();
  reader_generation_ = current;
  return true;
}

bool FramedPipe::take_frame(std::span<std::uint8_t> buffer, std::size_t& bytes_read) {
  std::uint64_t length = 0;
  const bool found = reader_.extract(buffer, length);
  bytes_read = static_cast<std::size_t>(length);
  return found;
}

PipeResult FramedPipe::receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  const PipeResult result = receive_frame(buffer, bytes_read, timeout_ms);
  if (result == PipeResult::Success) {
    next_read_size_ = kFrameHeaderSize + bytes_read;
  }
  return result;
}

PipeResult FramedPipe::receive_frame(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  bytes_read = 0;
  if (!inner_) {
    return PipeResult::Disconnected;
  }
  drop_if_disconnected();
  if (take_frame(buffer, bytes_read)) {
    return PipeResult::Success;
  }

  int wait_ms = timeout_ms;
  if (reader_.holds_nothing() && buffer.size() >= FrameReader::kMinRead) {
    if (const auto done = receive_straight(buffer, bytes_read, wait_ms)) {
      return *done;
    }
    wait_ms = 0;
  }
  for (;;) {
    FrameReader::PartialFrame partial;
    if (reader_.large_partial_frame(buffer.size(), partial)) {
      return receive_rest_directly(partial, buffer, bytes_read, wait_ms);
    }
    const std::span<std::uint8_t> room = reader_.prepare();
    std::size_t got = 0;
    const PipeResult result = inner_->receive(room, got, wait_ms);
    wait_ms = 0;
    if (result == PipeResult::Success && got > 0) {
      reader_.commit(got);
    }
    if (drop_if_disconnected()) {
      return PipeResult::Disconnected;
    }
    if (result == PipeResult::Timeout) {
      return take_frame(buffer, bytes_read) ? PipeResult::Success : PipeResult::Timeout;
    }
    if (result != PipeResult::Success) {
      return result;
    }
    if (got == 0) {
      return PipeResult::Disconnected;
    }
    if (take_frame(buffer, bytes_read)) {
      return PipeResult::Success;
    }
  }
}

// With nothing held, the read goes straight into the caller's buffer, sized for a frame like the
// last one: a read waiting for exactly the frame lets the sender's write complete into it at once,
// where a smaller one leaves that write pending until a second read takes the rest (and under Wine
// a larger one costs as much). No value: the bytes went to the reader without a whole frame, and
// the call goes on as usual.
std::optional<PipeResult> FramedPipe::receive_straight(std::span<std::uint8_t> buffer, std::size_t& bytes_read,
                                                       int wait_ms) {
  std::size_t got = 0;
  const PipeResult result = inner_->receive(buffer.first(std::min(next_read_size_, buffer.size())), got, wait_ms);
  if (drop_if_disconnected()) {
    return PipeResult::Disconnected;
  }
  if (result != PipeResult::Success) {
    return result;
  }
  if (got == 0) {
    return PipeResult::Disconnected;
  }
  if (const auto done = frame_from_front(buffer, got, bytes_read, 0)) {
    return done;
  }
  if (take_frame(buffer, bytes_read)) {
    return PipeResult::Success;
  }
  return std::nullopt;
}

// `got` bytes just read into the front of `buffer`. A frame that starts there and fits the buffer
// is finished in place: its payload moves down over the header and the rest of it is read straight
// behind. Anything else goes to the reader (no value is returned), to be taken as usual.
std::optional<PipeResult> FramedPipe::frame_from_front(std::span<std::uint8_t> buffer, std::size_t got,
                                                       std::size_t& bytes_read, int wait_ms) {
  const std::uint32_t length = got >= kFrameHeaderSize ? read_le32(buffer) : 0;
  if (!is_valid_frame_length(length) || length > buffer.size()) {
    reader_.append(buffer.first(got));
    return std::nullopt;
  }
  const std::size_t whole = kFrameHeaderSize + length;
  if (got >= whole) {
    // The bytes behind the frame were read along with it; they go to the reader first, before
    // the payload's move can overwrite them.
    reader_.append(buffer.subspan(whole, got - whole));
    std::memmove(buffer.data(), buffer.data() + kFrameHeaderSize, length);
    bytes_read = length;
    return PipeResult::Success;
  }
  std::memmove(buffer.data(), buffer.data() + kFrameHeaderSize, got - kFrameHeaderSize);
  return finish_frame(length, got - kFrameHeaderSize, buffer, bytes_read, wait_ms);
}

// The rest of a large frame goes straight into the caller's buffer rather than through the reader,
// which saves copying it a second time.
PipeResult FramedPipe::receive_rest_directly(const FrameReader::PartialFrame& frame, std::span<std::uint8_t> buffer,
                                             std::size_t& bytes_read, int wait_ms) {
  const std::size_t held = frame.payload_so_far.size();
  std::memcpy(buffer.data(), frame.payload_so_far.data(), held);
  reader_.clear();
  return finish_frame(frame.length, held, buffer, bytes_read, wait_ms);
}

// The first `have` bytes of a frame's payload are at the front of `buffer`; reads never go past the
// frame's end, so the bytes that follow stay in the pipe. When the frame cannot be completed now,
// its header and what was read go back into the reader and the call ends as a normal one would.
PipeResult FramedPipe::finish_frame(std::uint32_t length, std::size_t have, std::span<std::uint8_t> buffer,
                                    std::size_t& bytes_read, int wait_ms) {
  PipeResult result = PipeResult::Success;
  while (have < length) {
    std::size_t got = 0;
    result = inner_->receive(buffer.subspan(have, length - have), got, wait_ms);
    wait_ms = 0;
    if (drop_if_disconnected()) {
      return PipeResult::Disconnected;
    }
    if (result != PipeResult::Success || got == 0) {
      break;
    }
    have += got;
  }
  if (have == length) {
    bytes_read = length;
    return PipeResult::Success;
  }
  std::uint8_t header[kFrameHeaderSize];
  write_frame_header(length, header);
  reader_.append(header);
  reader_.append(buffer.first(have));
  return result == PipeResult::Success ? PipeResult::Disconnected : result;
}

PipeResult FramedPipe::receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) {
  PipeResult result = receive(buffer, bytes_read, timeout_ms);
  if (result != PipeResult::Success) {
    bytes_read = 0;
    return result;
  }
  std::size_t latest = bytes_read;
  for (;;) {
    result = receive(buffer, bytes_read, 0);
    if (result != PipeResult::Success) {
      break;
    }
    latest = bytes_read;
  }
  if (result == PipeResult::Timeout) {
    bytes_read = latest;
    return PipeResult::Success;
  }
  return result;
}

void FramedPipe::wait_for_client_connection(int timeout_ms) {
  if (inner_) {
    inner_->wait_for_client_connection(timeout_ms);
  }
}

void FramedPipe::disconnect() {
  // The inner disconnect comes first: it wakes a receive blocked on another thread.
  if (inner_) {
    inner_->disconnect();
  }
  ++generation_;
}

bool FramedPipe::is_connected() const { return inner_ && inner_->is_connected(); }

FramedPipeFactory::FramedPipeFactory(std::unique_ptr<IAsyncPipeFactory> inner) : inner_(std::move(inner)) {}

std::unique_ptr<INamedPipe> FramedPipeFactory::create_client(const std::string& pipe_name) {
  if (!inner_) {
    return nullptr;
  }
  auto pipe = inner_->create_client(pipe_name);
  return pipe ? std::make_unique<FramedPipe>(std::move(pipe)) : nullptr;
}

std::unique_ptr<INamedPipe> FramedPipeFactory::create_server(const std::string& pipe_name) {
  if (!inner_) {
    return nullptr;
  }
  auto pipe = inner_->create_server(pipe_name);
  return pipe ? std::make_unique<FramedPipe>(std::move(pipe)) : nullptr;
}

}  // namespace platf::dxgi
