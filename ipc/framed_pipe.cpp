#include "ipc/framed_pipe.h"

namespace platf::dxgi {

FramedPipe::FramedPipe(std::unique_ptr<INamedPipe> inner): inner_(std::move(inner)), chunk_(kReadChunk) {}

FramedPipe::~FramedPipe() {
  reader_.clear();
  inner_.reset();
}

bool FramedPipe::send(std::span<const std::uint8_t> bytes, int timeout_ms) {
  if (!inner_) {
    return false;
  }
  const auto frame = encode_frame(bytes);
  return inner_->send(frame, timeout_ms);
}

bool FramedPipe::take_frame(std::span<std::uint8_t> buffer, std::size_t &bytes_read, std::uint64_t generation) {
  std::lock_guard lock(reader_mutex_);
  if (generation != generation_) {
    return false;
  }
  std::uint64_t length = 0;
  const bool found = reader_.extract(buffer, length);
  bytes_read = static_cast<std::size_t>(length);
  return found;
}

PipeResult FramedPipe::receive(std::span<std::uint8_t> buffer, std::size_t &bytes_read, int timeout_ms) {
  bytes_read = 0;
  if (!inner_) {
    return PipeResult::Disconnected;
  }
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(reader_mutex_);
    generation = generation_;
  }
  if (take_frame(buffer, bytes_read, generation)) {
    return PipeResult::Success;
  }

  int wait_ms = timeout_ms;
  for (;;) {
    std::size_t got = 0;
    const PipeResult result = inner_->receive(chunk_, got, wait_ms);
    wait_ms = 0;
    if (result == PipeResult::Timeout) {
      return take_frame(buffer, bytes_read, generation) ? PipeResult::Success : PipeResult::Timeout;
    }
    if (result != PipeResult::Success) {
      return result;
    }
    if (got == 0) {
      return PipeResult::Disconnected;
    }
    {
      std::lock_guard lock(reader_mutex_);
      if (generation != generation_) {
        return PipeResult::Disconnected;
      }
      reader_.append({chunk_.data(), got});
    }
    if (take_frame(buffer, bytes_read, generation)) {
      return PipeResult::Success;
    }
  }
}

PipeResult FramedPipe::receive_latest(std::span<std::uint8_t> buffer, std::size_t &bytes_read, int timeout_ms) {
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
  std::lock_guard lock(reader_mutex_);
  ++generation_;
  reader_.clear();
}

bool FramedPipe::is_connected() const {
  return inner_ && inner_->is_connected();
}

FramedPipeFactory::FramedPipeFactory(std::unique_ptr<IAsyncPipeFactory> inner): inner_(std::move(inner)) {}

std::unique_ptr<INamedPipe> FramedPipeFactory::create_client(const std::string &pipe_name) {
  if (!inner_) {
    return nullptr;
  }
  auto pipe = inner_->create_client(pipe_name);
  return pipe ? std::make_unique<FramedPipe>(std::move(pipe)) : nullptr;
}

std::unique_ptr<INamedPipe> FramedPipeFactory::create_server(const std::string &pipe_name) {
  if (!inner_) {
    return nullptr;
  }
  auto pipe = inner_->create_server(pipe_name);
  return pipe ? std::make_unique<FramedPipe>(std::move(pipe)) : nullptr;
}

}  // namespace platf::dxgi
