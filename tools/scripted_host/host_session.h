#pragma once

// Runs a script of steps against the display helper as the streaming host would: the helper
// processes and the control pipe come through HostPlatform, so the runner itself is
// platform-free and its rules are tested natively against in-memory pipes.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/named_pipe.h"
#include "tools/scripted_host/host_script.h"

namespace scripted_host {

struct SessionLog {
  std::string name;  // the file name of its first part
  std::string text;  // every part, in order
};

// A helper program the session started. Destroying it ends the program when it still runs.
class HelperProcess {
 public:
  virtual ~HelperProcess() = default;
  // The exit code once the program has ended within wait_ms; none while it still runs.
  virtual std::optional<std::int64_t> wait_for_exit(std::int64_t wait_ms) = 0;
  // The display helper's session logs that appeared since this program was started.
  virtual std::vector<SessionLog> session_logs() = 0;
  // What this program wrote to its console so far.
  virtual std::string console_text() = 0;
  virtual void terminate() = 0;
  [[nodiscard]] virtual std::string description() const = 0;
};

class HostPlatform {
 public:
  virtual ~HostPlatform() = default;
  // None when the program could not be started; `error` then says why.
  virtual std::unique_ptr<HelperProcess> start_helper(const std::string& arguments, std::string& error) = 0;
  // One attempt to connect to the control pipe as the host does; none while nobody serves it.
  virtual std::unique_ptr<platf::dxgi::INamedPipe> connect_control_pipe() = 0;
  // A file of the folder where a helper running as this user keeps its snapshots and state
  // (`name` is a plain file name): written whole, or removed (a missing file is no error). False
  // with `error` saying why.
  virtual bool write_state_file(const std::string& name, const Bytes& content, std::string& error) = 0;
  virtual bool remove_state_file(const std::string& name, std::string& error) = 0;
  // A file in place of that folder (blocked), or the folder back as it was. False with `error`
  // saying why.
  virtual bool block_state_folder(bool blocked, std::string& error) = 0;
  virtual void sleep_ms(std::int64_t ms) = 0;
  virtual std::int64_t now_ms() = 0;
};

// Runs the steps in order, one printed line each, and stops at the first that fails. Then ends
// every helper still running and prints the session log of each helper that `start` started.
// True when every step passed.
bool run_session(const std::vector<Step>& steps, HostPlatform& platform, std::ostream& out);

}  // namespace scripted_host
