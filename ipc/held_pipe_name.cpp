/*
 * Serves repeated connections to one pipe name from a single long-lived instance handle. A
 * create_server call for the held name reaches serve(), which creates the instance or renews its
 * access list, then wraps a fresh duplicate in a WinPipe; other names go to the inner factory. One
 * mutex guards the instance and the claim.
 */
#include "ipc/held_pipe_name.h"

#include "ipc/pipe_name.h"
#include "ipc/win_pipe.h"
#include "ipc/win_utils.h"
#include "logging/logging.h"

namespace platf::dxgi {

bool is_name_served_elsewhere(DWORD create_error) {
  return create_error == ERROR_ACCESS_DENIED || create_error == ERROR_PIPE_BUSY;
}

HeldPipeCalls HeldPipeCalls::system(const std::string& pipe_name, std::shared_ptr<NamedPipeFactory> factory) {
  HeldPipeCalls calls;
  // The lambdas share ownership of the factory, which therefore lives as long as they do.
  calls.create_instance = [pipe_name, factory] { return factory->create_server_instance(pipe_name, WRITE_DAC); };
  calls.renew_access = [factory](HANDLE instance) { return factory->renew_access_list(instance); };
  calls.duplicate = [](HANDLE instance) {
    OpenAttempt attempt;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, instance, self, attempt.handle.put(), 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      attempt.error = GetLastError();
    }
    return attempt;
  };
  return calls;
}

HeldPipeName::HeldPipeName(HeldPipeCalls calls) : calls_(std::move(calls)) {}

std::unique_ptr<INamedPipe> HeldPipeName::serve() {
  std::lock_guard lock(mutex_);
  if (!instance_) {
    if (!calls_.create_instance) {
      return nullptr;
    }
    OpenAttempt created = calls_.create_instance();
    if (!created.handle) {
      // Each failed try overwrites the claim: served_elsewhere goes back to unclaimed if a later
      // try fails with another error. instance_ stays empty, so the next call tries again.
      claim_ = is_name_served_elsewhere(created.error) ? PipeNameClaim::served_elsewhere : PipeNameClaim::unclaimed;
      return nullptr;
    }
    instance_ = std::move(created.handle);
    claim_ = PipeNameClaim::held;
  } else if (calls_.renew_access) {
    // A failed renewal does not stop the connection, which is then served under the list already
    // in place.
    if (const DWORD error = calls_.renew_access(instance_.get()); error != 0) {
      BOOST_LOG(logging::warning_logger) << "The held pipe instance keeps its access list; renewing it failed ("
                                         << error << ")";
    }
  }
  // A failure from here on keeps instance_ and the held claim, so the next call needs only a new
  // duplicate.
  OpenAttempt lease = calls_.duplicate ? calls_.duplicate(instance_.get()) : OpenAttempt{};
  if (!lease.handle) {
    BOOST_LOG(logging::error_logger) << "DuplicateHandle of the held pipe instance failed (" << lease.error << ")";
    return nullptr;
  }
  return std::make_unique<WinPipe>(std::move(lease.handle), true);
}

PipeNameClaim HeldPipeName::claim() const {
  std::lock_guard lock(mutex_);
  return claim_;
}

HeldNamePipeFactory::HeldNamePipeFactory(const std::string& held_name, std::shared_ptr<HeldPipeName> held,
                                         std::unique_ptr<IAsyncPipeFactory> inner)
    : held_name_(with_pipe_prefix(from_utf8(held_name))), held_(std::move(held)), inner_(std::move(inner)) {}

std::unique_ptr<INamedPipe> HeldNamePipeFactory::create_client(const std::string& pipe_name) {
  return inner_ ? inner_->create_client(pipe_name) : nullptr;
}

std::unique_ptr<INamedPipe> HeldNamePipeFactory::create_server(const std::string& pipe_name) {
  if (held_ && with_pipe_prefix(from_utf8(pipe_name)) == held_name_) {
    // A null result is final here: the inner factory is not asked for the held name.
    return held_->serve();
  }
  return inner_ ? inner_->create_server(pipe_name) : nullptr;
}

}  // namespace platf::dxgi
