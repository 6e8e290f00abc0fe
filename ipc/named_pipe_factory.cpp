#include "ipc/named_pipe_factory.h"

#include "ipc/pipe_name.h"
#include "ipc/win_pipe.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"

namespace platf::dxgi {

// An empty builder tests false in create_server, which then goes straight to the default access
// list.
NamedPipeFactory::NamedPipeFactory() : NamedPipeFactory(SecurityDescriptorBuilder{}) {}

NamedPipeFactory::NamedPipeFactory(SecurityDescriptorBuilder builder)
    : NamedPipeFactory(std::move(builder), ClientOpenCalls::system(), ServerCreateCalls::system(),
                       PipeAccessIdentity::current_process()) {}

NamedPipeFactory::NamedPipeFactory(SecurityDescriptorBuilder builder, ClientOpenCalls open_calls,
                                   ServerCreateCalls create_calls, PipeAccessIdentity identity)
    : security_descriptor_builder_(std::move(builder)),
      open_calls_(std::move(open_calls)),
      create_calls_(std::move(create_calls)),
      identity_(std::move(identity)) {}

std::unique_ptr<INamedPipe> NamedPipeFactory::create_client(const std::string& pipe_name) {
  const std::wstring full_name = with_pipe_prefix(from_utf8(pipe_name));
  OpenAttempt attempt = open_client_pipe_with_retries(full_name, open_calls_);
  if (!attempt.handle) {
    BOOST_LOG(logging::error_logger) << "CreateFileW failed (" << attempt.error << ")";
    return nullptr;
  }
  return std::make_unique<WinPipe>(std::move(attempt.handle), false);
}

bool NamedPipeFactory::create_security_descriptor(SECURITY_DESCRIPTOR& descriptor, PACL* acl) const {
  return create_pipe_security_descriptor(descriptor, acl, identity_);
}

std::unique_ptr<INamedPipe> NamedPipeFactory::create_server(const std::string& pipe_name) {
  OpenAttempt created = create_server_instance(pipe_name);
  if (!created.handle) {
    return nullptr;
  }
  return std::make_unique<WinPipe>(std::move(created.handle), true);
}

DWORD NamedPipeFactory::build_descriptor(SECURITY_DESCRIPTOR& descriptor, win32::UniqueLocalMemory& acl_owner) const {
  bool built = false;
  if (security_descriptor_builder_) {
    PACL acl = nullptr;
    built = security_descriptor_builder_(descriptor, &acl);
    if (!built) {
      const DWORD error = GetLastError();
      BOOST_LOG(logging::warning_logger) << "Custom security descriptor builder failed (error=" << error
                                         << "); falling back to default pipe ACL";
      if (acl != nullptr) {
        LocalFree(acl);
      }
    } else {
      acl_owner.reset(acl);
    }
  }
  if (!built) {
    descriptor = SECURITY_DESCRIPTOR{};
    PACL acl = nullptr;
    if (!create_security_descriptor(descriptor, &acl)) {
      BOOST_LOG(logging::error_logger) << "Failed to init security descriptor (error=" << GetLastError() << ")";
      // One code of its own: the cause (a token query denied, say) must not read as an answer
      // about the pipe's name.
      return ERROR_INVALID_SECURITY_DESCR;
    }
    acl_owner.reset(acl);
  }
  return 0;
}

OpenAttempt NamedPipeFactory::create_server_instance(const std::string& pipe_name, DWORD extra_open_mode) {
  const std::wstring full_name = with_pipe_prefix(from_utf8(pipe_name));

  SECURITY_DESCRIPTOR descriptor{};
  win32::UniqueLocalMemory acl_owner;
  if (const DWORD error = build_descriptor(descriptor, acl_owner); error != 0) {
    return OpenAttempt{{}, error};
  }

  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = FALSE;

  OpenAttempt created = create_server_pipe(full_name, attributes, create_calls_, extra_open_mode);
  if (!created.handle) {
    BOOST_LOG(logging::error_logger) << "CreateNamedPipeW failed (" << created.error << ")";
  }
  return created;
}

DWORD NamedPipeFactory::renew_access_list(HANDLE instance) {
  SECURITY_DESCRIPTOR descriptor{};
  win32::UniqueLocalMemory acl_owner;
  if (const DWORD error = build_descriptor(descriptor, acl_owner); error != 0) {
    return error;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted)) {
    return GetLastError();
  }
  return SetSecurityInfo(instance, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
}

}  // namespace platf::dxgi
