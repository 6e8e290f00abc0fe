#pragma once

// The byte pipe every pipe of the IPC library implements or wraps, and the factory that makes
// pipes by name. Platform-free, so the decorators above it build and are tested natively too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platf::dxgi {

// The outcome of a receive. The values travel through logs, so they are fixed.
enum class PipeResult : std::int32_t {
  Success = 0,       // the read completed; bytes_read may be 0
  Timeout = 1,       // nothing completed in time; the pending read was cancelled
  Disconnected = 2,  // not connected, no pipe, or the read was cancelled by a disconnect
  BrokenPipe = 3,    // the other end closed the pipe
  Error = 4,         // any other platform failure
};

static_assert(sizeof(std::size_t) == 8, "bytes_read is an unsigned 64-bit count");

// No operation throws; failures come back through the result (and one log line).
class INamedPipe {
 public:
  virtual ~INamedPipe() = default;

  // Sends the whole range within timeout_ms; true only when every byte went out.
  virtual bool send(std::span<const std::uint8_t> bytes, int timeout_ms) = 0;

  // One read of up to buffer.size() bytes.
  virtual PipeResult receive(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) = 0;

  // Waits like receive, then drains what is already waiting and keeps only the newest read.
  virtual PipeResult receive_latest(std::span<std::uint8_t> buffer, std::size_t& bytes_read, int timeout_ms) = 0;

  // Servers only; the outcome is read through is_connected afterwards.
  virtual void wait_for_client_connection(int timeout_ms) = 0;

  // Idempotent; may come from another thread, where it wakes a blocked receive with Disconnected
  // and ends a connection wait.
  virtual void disconnect() = 0;

  [[nodiscard]] virtual bool is_connected() const = 0;

 protected:
  INamedPipe() = default;
  INamedPipe(const INamedPipe&) = default;
  INamedPipe& operator=(const INamedPipe&) = default;
};

// Makes pipes by UTF-8 name, bare or already carrying the "\\.\pipe\" prefix. None on failure.
class IAsyncPipeFactory {
 public:
  virtual ~IAsyncPipeFactory() = default;

  virtual std::unique_ptr<INamedPipe> create_client(const std::string& pipe_name) = 0;
  virtual std::unique_ptr<INamedPipe> create_server(const std::string& pipe_name) = 0;

 protected:
  IAsyncPipeFactory() = default;
  IAsyncPipeFactory(const IAsyncPipeFactory&) = default;
  IAsyncPipeFactory& operator=(const IAsyncPipeFactory&) = default;
};

}  // namespace platf::dxgi
