/*
 * Delegates to the general constructor, so the Windows defaults run on the system clock too.
 */
#include "ipc/anonymous_pipe_factory.h"

#include "ipc/named_pipe_factory.h"
#include "ipc/win_utils.h"

namespace platf::dxgi {

AnonymousPipeFactory::AnonymousPipeFactory()
    : AnonymousPipeFactory([] { return std::make_unique<NamedPipeFactory>(); }, [] { return generate_guid(); }) {}

}  // namespace platf::dxgi
