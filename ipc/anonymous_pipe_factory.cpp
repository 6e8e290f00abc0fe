/*
 * Wraps a plain pipe factory so that the pipes it hands out take part in a handshake. Both ends
 * start from a control pipe made by one kept plain factory, and either call returns null when that
 * factory or the control pipe is lacking.
 */
#include "ipc/anonymous_pipe_factory.h"

#include "ipc/client_handshake.h"

namespace platf::dxgi {

// `pipe_factory_` is made by calling the member declared just before it, so that declaration order
// must stay.
AnonymousPipeFactory::AnonymousPipeFactory(PipeFactorySource make_pipe_factory,
                                           AnonymousServerPipe::GuidSource make_guid, IPipeClock& clock)
    : make_pipe_factory_(std::move(make_pipe_factory)),
      pipe_factory_(make_pipe_factory_ ? make_pipe_factory_() : nullptr),
      make_guid_(std::move(make_guid)),
      clock_(clock) {}

std::unique_ptr<INamedPipe> AnonymousPipeFactory::create_client(const std::string& pipe_name) {
  if (!pipe_factory_) {
    return nullptr;
  }
  auto control = pipe_factory_->create_client(pipe_name);
  if (!control) {
    return nullptr;
  }
  return perform_client_handshake(std::move(control), *pipe_factory_, clock_);
}

std::unique_ptr<INamedPipe> AnonymousPipeFactory::create_server(const std::string& pipe_name) {
  if (!pipe_factory_) {
    return nullptr;
  }
  auto control = pipe_factory_->create_server(pipe_name);
  if (!control) {
    return nullptr;
  }
  // The source is called again because the server pipe owns its factory.
  return std::make_unique<AnonymousServerPipe>(std::move(control), make_pipe_factory_(), make_guid_, clock_);
}

}  // namespace platf::dxgi
