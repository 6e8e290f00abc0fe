#pragma once

// Makes client and server ends of named pipes. Servers are single-instance, local-only and admit
// only LocalSystem and one user.

#include "ipc/client_pipe_open.h"
#include "ipc/named_pipe.h"
#include "ipc/pipe_security.h"
#include "ipc/server_pipe_create.h"

#include <functional>
#include <memory>
#include <string>

namespace platf::dxgi {

class NamedPipeFactory : public IAsyncPipeFactory {
 public:
  // Fills the descriptor and hands out an access list for create_server to LocalFree.
  using SecurityDescriptorBuilder = std::function<bool(SECURITY_DESCRIPTOR& descriptor, PACL* acl)>;

  NamedPipeFactory();
  // The builder is tried before the default access list.
  explicit NamedPipeFactory(SecurityDescriptorBuilder builder);
  // For tests: the client open's and the server creation's platform calls, and the identity behind
  // the access list.
  NamedPipeFactory(SecurityDescriptorBuilder builder, ClientOpenCalls open_calls, ServerCreateCalls create_calls,
                   PipeAccessIdentity identity);

  std::unique_ptr<INamedPipe> create_client(const std::string& pipe_name) override;
  std::unique_ptr<INamedPipe> create_server(const std::string& pipe_name) override;

  // The handle of one new server instance with the pipe access list, unconnected; invalid with
  // the Windows error beside it (logged).
  OpenAttempt create_server_instance(const std::string& pipe_name);

  bool create_security_descriptor(SECURITY_DESCRIPTOR& descriptor, PACL* acl) const;

 private:
  SecurityDescriptorBuilder security_descriptor_builder_;
  ClientOpenCalls open_calls_;
  ServerCreateCalls create_calls_;
  PipeAccessIdentity identity_;
};

}  // namespace platf::dxgi
