#pragma once

// The one server instance of a pipe name that a program keeps for as long as it runs. Windows
// gives a name to whoever creates an instance of it once the last one is closed, and the name's
// clients then reach that process; so the instance is made once, as the first of its name, and
// closed only when its owner goes. Each connection is served on a duplicate handle of it: closing
// the duplicate disconnects the client and leaves the instance, and a client that opens the name
// before the next connection wait meets ERROR_PIPE_BUSY, never another server. Before each wait
// the instance gets the access list a new instance would get then, as it did when every wait had
// an instance of its own: under LocalSystem the user admitted is whoever is at the console now.

#include "ipc/client_pipe_open.h"
#include "ipc/named_pipe.h"
#include "ipc/named_pipe_factory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platf::dxgi {

enum class PipeNameClaim : std::uint8_t {
  unclaimed,         // no instance yet: none tried, or the last try failed for a passing reason
  held,              // the instance is ours until the owner goes
  served_elsewhere,  // another process has an instance of the name
};

// Whether a first-instance creation failed because the name is taken: Windows answers
// ERROR_ACCESS_DENIED when an instance of it exists (FILE_FLAG_FIRST_PIPE_INSTANCE), and
// ERROR_PIPE_BUSY when the existing pipe takes no further instance (Wine, which ignores the flag,
// answers this).
[[nodiscard]] bool is_name_served_elsewhere(DWORD create_error);

// The platform calls of the held name, so that a test sees what is created and duplicated.
struct HeldPipeCalls {
  // The first instance of the name, with its access list.
  std::function<OpenAttempt()> create_instance;
  // A second handle to the same instance.
  std::function<OpenAttempt(HANDLE instance)> duplicate;
  // Gives the instance the access list of now; the Windows error, 0 on success.
  std::function<DWORD(HANDLE instance)> renew_access;

  // The factory's server instance of `pipe_name` (with WRITE_DAC, for the renewal) and its access
  // list, and DuplicateHandle.
  static HeldPipeCalls system(const std::string& pipe_name,
                              std::shared_ptr<NamedPipeFactory> factory = std::make_shared<NamedPipeFactory>());
};

class HeldPipeName {
 public:
  explicit HeldPipeName(HeldPipeCalls calls);
  HeldPipeName(const HeldPipeName&) = delete;
  HeldPipeName& operator=(const HeldPipeName&) = delete;

  // An unconnected server pipe on the held instance, which is made on the first call (and tried
  // again on a later one after a failure); none while the instance cannot be had. One pipe at a
  // time: the next is asked for once the last one has gone.
  std::unique_ptr<INamedPipe> serve();

  [[nodiscard]] PipeNameClaim claim() const;

 private:
  mutable std::mutex mutex_;
  HeldPipeCalls calls_;
  win32::UniqueHandle instance_;
  PipeNameClaim claim_ = PipeNameClaim::unclaimed;
};

// Serves one name from a HeldPipeName and makes every other pipe (the data pipes of the anonymous
// handshake) through the inner factory.
class HeldNamePipeFactory final : public IAsyncPipeFactory {
 public:
  HeldNamePipeFactory(const std::string& held_name, std::shared_ptr<HeldPipeName> held,
                      std::unique_ptr<IAsyncPipeFactory> inner);

  std::unique_ptr<INamedPipe> create_client(const std::string& pipe_name) override;
  std::unique_ptr<INamedPipe> create_server(const std::string& pipe_name) override;

 private:
  std::wstring held_name_;
  std::shared_ptr<HeldPipeName> held_;
  std::unique_ptr<IAsyncPipeFactory> inner_;
};

}  // namespace platf::dxgi
