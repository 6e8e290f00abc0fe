#pragma once

// Message framing over a byte pipe: every send is one frame, every receive delivers one whole
// frame however the bytes were split on the way.

#include "ipc/frame_reader.h"
#include "ipc/named_pipe.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platf::dxgi {

class FramedPipe final: public INamedPipe {
public:
  explicit FramedPipe(std::unique_ptr<INamedPipe> inner);
  ~FramedPipe() override;

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t &bytes_read, int timeout_ms) override;
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t &bytes_read, int timeout_ms) override;
  void wait_for_client_connection(int timeout_ms) override;
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

  static constexpr std::size_t kReadChunk = 65536;

private:
  bool take_frame(std::span<std::uint8_t> buffer, std::size_t &bytes_read, std::uint64_t generation);

  std::unique_ptr<INamedPipe> inner_;
  // Guards the reader: `disconnect` runs on another thread while a receive may be appending.
  std::mutex reader_mutex_;
  FrameReader reader_;
  // Bumped by `disconnect`; bytes that a receive read before it are thrown away after it.
  std::uint64_t generation_ = 0;
  std::vector<std::uint8_t> chunk_;
};

class FramedPipeFactory final: public IAsyncPipeFactory {
public:
  explicit FramedPipeFactory(std::unique_ptr<IAsyncPipeFactory> inner);

  std::unique_ptr<INamedPipe> create_client(const std::string &pipe_name) override;
  std::unique_ptr<INamedPipe> create_server(const std::string &pipe_name) override;

private:
  std::unique_ptr<IAsyncPipeFactory> inner_;
};

}  // namespace platf::dxgi
