#pragma once

// Message framing over a byte pipe: every send is one frame, every receive delivers one whole
// frame however the bytes were split on the way.

#include "ipc/frame_reader.h"
#include "ipc/named_pipe.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace platf::dxgi {

class FramedPipe final : public INamedPipe {
 public:
  explicit FramedPipe(std::unique_ptr<INamedPipe> inner);
  ~FramedPipe() override;

  bool send(std::span<const std::uint8_t> bytes, int timeout_ms) override;
  PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) override;
  void wait_for_client_connection(int timeout_ms) override;
  void disconnect() override;
  [[nodiscard]] bool is_connected() const override;

 private:
  PipeResult receive_frame(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms);
  bool take_frame(std::span<std::uint8_t> buffer, std::size_t& bytes_read);
  std::optional<PipeResult> receive_straight(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int wait_ms);
  std::optional<PipeResult> frame_from_front(std::span<std::uint8_t> buffer, std::size_t got, std::size_t& bytes_read,
                                             int wait_ms);
  PipeResult receive_rest_directly(const FrameReader::PartialFrame& frame, std::span<std::uint8_t> buffer,
                                   std::size_t& bytes_read, int wait_ms);
  PipeResult finish_frame(std::uint32_t length, std::size_t have, std::span<std::uint8_t> buffer,
                          std::size_t& bytes_read, int wait_ms);
  bool drop_if_disconnected();

  std::unique_ptr<INamedPipe> inner_;
  // Touched only by the receiving thread. `disconnect` runs on another thread while a read may
  // be writing into it, so it only bumps `generation_`, and the receiving side empties the reader
  // before it looks at it again.
  FrameReader reader_;
  std::uint64_t reader_generation_ = 0;
  // What a read straight into the caller's buffer asks for: the whole of the last frame delivered.
  std::size_t next_read_size_ = FrameReader::kMinRead;
  std::atomic<std::uint64_t> generation_{0};
};

class FramedPipeFactory final : public IAsyncPipeFactory {
 public:
  explicit FramedPipeFactory(std::unique_ptr<IAsyncPipeFactory> inner);

  std::unique_ptr<INamedPipe> create_client(const std::string& pipe_name) override;
  std::unique_ptr<INamedPipe> create_server(const std::string& pipe_name) override;

 private:
  std::unique_ptr<IAsyncPipeFactory> inner_;
};

}  // namespace platf::dxgi
