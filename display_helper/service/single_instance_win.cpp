#include "display_helper/service/single_instance_win.h"

#include "win32/token_user.h"

#include <sddl.h>

#include <optional>
#include <utility>

namespace display_helper {
namespace {

// Nothing here logs: the mutex and the event come before logging is up.
std::optional<std::wstring> process_user_sid() {
  win32::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    return std::nullopt;
  }
  return win32::token_user_sid_text(token.get());
}

}  // namespace

MutexAttempt create_named_mutex(const wchar_t* name) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof(attributes);
  attributes.lpSecurityDescriptor = nullptr;
  attributes.bInheritHandle = FALSE;
  MutexAttempt attempt;
  attempt.handle = CreateMutexW(&attributes, FALSE, name);
  attempt.error = GetLastError();
  return attempt;
}

DWORD wait_for_object(HANDLE handle, DWORD wait_ms) { return WaitForSingleObject(handle, wait_ms); }

SingleInstanceMutex::SingleInstanceMutex(std::wstring name, CreateMutexCall create, MutexWaitCall wait)
    : name_(std::move(name)), create_(std::move(create)), wait_(std::move(wait)) {}

SingleInstanceMutex::~SingleInstanceMutex() {
  if (owned_) {
    ReleaseMutex(handle_.get());
  }
}

InstanceCheck SingleInstanceMutex::claim() {
  const auto attempt = create_(name_.c_str());
  if (attempt.handle == nullptr) {
    failure_ = attempt.error;
    // Access denied: the mutex exists but may not be opened, so a more privileged instance
    // (LocalSystem, or another user's) holds it. Any other failure (ERROR_INVALID_HANDLE when an
    // object of another kind squats the name) leaves nothing that keeps two helpers off the same
    // displays: this one does not run without it either.
    return attempt.error == ERROR_ACCESS_DENIED ? InstanceCheck::AnotherInstance : InstanceCheck::Failed;
  }
  handle_.reset(attempt.handle);
  return take(0) ? InstanceCheck::Acquired : InstanceCheck::AnotherInstance;
}

bool SingleInstanceMutex::wait_for_release(std::chrono::milliseconds bound) {
  if (owned_) {
    return true;
  }
  return handle_.valid() && take(static_cast<DWORD>(bound.count()));
}

bool SingleInstanceMutex::take(DWORD wait_ms) {
  const DWORD result = wait_(handle_.get(), wait_ms);
  // Abandoned: the holder ended without releasing it (it was killed). The mutex is granted all
  // the same, and the displays are this helper's to put right.
  owned_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  return owned_;
}

std::wstring takeover_event_sddl(const std::wstring& user_sid) {
  // Protected, so nothing is inherited from the namespace. The restore-mode helper waits on the
  // event (SYNCHRONIZE), and a helper the host starts as the same user sets it
  // (EVENT_MODIFY_STATE); that user could end the process outright anyway. LocalSystem, as which
  // a host may start its helper, gets EVENT_MODIFY_STATE alone: setting is all it does. Nobody
  // else may open it, so another user cannot end this user's restore; and a user's helper cannot
  // end one that runs as LocalSystem, whose own user is then the only one listed.
  return L"D:P(A;;0x00100002;;;" + user_sid + L")(A;;0x00000002;;;SY)";
}

TakeoverRequests::TakeoverRequests(const std::wstring& name) {
  const auto user = process_user_sid();
  if (!user) {
    refusal_ = "the process user could not be read (" + std::to_string(GetLastError()) + ")";
    return;
  }
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(takeover_event_sddl(*user).c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    refusal_ = "its access list could not be built (" + std::to_string(GetLastError()) + ")";
    return;
  }
  const win32::UniqueLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), raw, FALSE};
  // Manual reset: once set it stays set, however late the restore loop looks.
  SetLastError(ERROR_SUCCESS);
  win32::UniqueEvent event(CreateEventExW(&attributes, name.c_str(), CREATE_EVENT_MANUAL_RESET, SYNCHRONIZE));
  const DWORD error = GetLastError();
  if (!event) {
    refusal_ = "the event could not be made (" + std::to_string(error) + ")";
    return;
  }
  if (error == ERROR_ALREADY_EXISTS) {
    refusal_ = "its name was already taken";
    return;
  }
  event_ = std::move(event);
}

bool TakeoverRequests::requested() const {
  return event_.valid() && WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0;
}

bool ask_restore_helper_to_end(const std::wstring& name) {
  const win32::UniqueEvent event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  return event.valid() && SetEvent(event.get()) != FALSE;
}

InstanceCalls windows_instance_calls(SingleInstanceMutex& mutex, const std::wstring& takeover_name) {
  InstanceCalls calls;
  calls.claim = [&mutex] { return mutex.claim(); };
  calls.ask_restore_helper_to_end = [takeover_name] { return ask_restore_helper_to_end(takeover_name); };
  calls.wait_for_mutex = [&mutex](std::chrono::milliseconds bound) { return mutex.wait_for_release(bound); };
  return calls;
}

DisplaysClaim::DisplaysClaim(InstanceNames names, bool restore_mode, std::function<void()> between_steps)
    : names_(std::move(names)),
      restore_mode_(restore_mode),
      between_steps_(std::move(between_steps)),
      mutex_(names_.mutex) {}

InstanceClaim DisplaysClaim::claim() {
  const auto claim = claim_displays(restore_mode_, windows_instance_calls(mutex_, names_.takeover));
  if (between_steps_) {
    between_steps_();
  }
  if (restore_mode_ && claim == InstanceClaim::sole) {
    takeover_.emplace(names_.takeover);
  }
  return claim;
}

std::optional<std::string> DisplaysClaim::takeover_refusal() const {
  if (!takeover_ || takeover_->listening()) {
    return std::nullopt;
  }
  return takeover_->refusal();
}

}  // namespace display_helper
