#pragma once

// Makes both ends of the anonymous handshake: clients run their half inside `create_client`,
// servers get an AnonymousServerPipe that runs its half once a client is connected.

#include "ipc/anonymous_server_pipe.h"
#include "ipc/named_pipe.h"
#include "ipc/pipe_clock.h"

#include <functional>
#include <memory>
#include <string>

namespace platf::dxgi {

class AnonymousPipeFactory final : public IAsyncPipeFactory {
 public:
  // Makes a fresh plain factory; each server pipe keeps its own one for its data pipe.
  using PipeFactorySource = std::function<std::unique_ptr<IAsyncPipeFactory>()>;

  // Windows: over NamedPipeFactory, data pipes named by generate_guid.
  AnonymousPipeFactory();
  AnonymousPipeFactory(PipeFactorySource make_pipe_factory, AnonymousServerPipe::GuidSource make_guid,
                       IPipeClock& clock = system_pipe_clock());

  std::unique_ptr<INamedPipe> create_client(const std::string& pipe_name) override;
  std::unique_ptr<INamedPipe> create_server(const std::string& pipe_name) override;

 private:
  PipeFactorySource make_pipe_factory_;
  std::unique_ptr<IAsyncPipeFactory> pipe_factory_;
  AnonymousServerPipe::GuidSource make_guid_;
  IPipeClock& clock_;
};

}  // namespace platf::dxgi
