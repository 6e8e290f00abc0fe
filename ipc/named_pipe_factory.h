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
  // the Windows error beside it (logged). `extra_open_mode` as for create_server_pipe.
  OpenAttempt create_server_instance(const std::string& pipe_name, DWORD extra_open_mode = 0);

  // Gives a server instance (opened with WRITE_DAC) the access list a new one would get now: under
  // LocalSystem its user is whoever is at the console now. The Windows error, 0 on success.
  DWORD renew_access_list(HANDLE instance);

  bool create_security_descriptor(SECURITY_DESCRIPTOR& descriptor, PACL* acl) const;

 private:
  // The builder's descriptor, else the default one; the list goes to `acl_owner`. 0, or
  // ERROR_INVALID_SECURITY_DESCR when no descriptor could be built.
  DWORD build_descriptor(SECURITY_DESCRIPTOR& descriptor, win32::UniqueLocalMemory& acl_owner) const;

  SecurityDescriptorBuilder security_descriptor_builder_;
  ClientOpenCalls open_calls_;
  ServerCreateCalls create_calls_;
  PipeAccessIdentity identity_;
};

}  // namespace platf::dxgi
