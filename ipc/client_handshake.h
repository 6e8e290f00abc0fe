#pragma once

// Client end of the anonymous handshake, run on a freshly opened control pipe.

#include "ipc/named_pipe.h"
#include "ipc/pipe_clock.h"

#include <memory>

namespace platf::dxgi {

// Returns the private data pipe when the server names one and it can be opened; otherwise the
// control pipe, with any bytes already read from it delivered first; none on a pipe error.
// `pipe_factory` opens the data pipe.
[[nodiscard]] std::unique_ptr<INamedPipe> perform_client_handshake(std::unique_ptr<INamedPipe> control,
                                                                   IAsyncPipeFactory& pipe_factory,
                                                                   IPipeClock& clock = system_pipe_clock());

}  // namespace platf::dxgi
