#pragma once

// The Windows side of one helper at a time: the single-instance mutex, owned by the thread that
// claimed it, and the event through which a helper the host starts asks a restore-mode helper
// that is still waiting to hand the displays over.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "display_helper/service/service_loop_startup.h"
#include "win32/owners.h"

namespace display_helper {

struct InstanceNames {
  std::wstring mutex{L"Global\\TolvaneDisplayHelper"};
  std::wstring takeover{L"Global\\TolvaneDisplayHelperTakeover"};
};

// One CreateMutexW: the handle (may be null) and GetLastError read right after the call.
struct MutexAttempt {
  HANDLE handle{nullptr};
  DWORD error{0};
};
using CreateMutexCall = std::function<MutexAttempt(const wchar_t* name)>;
// WaitForSingleObject.
using MutexWaitCall = std::function<DWORD(HANDLE handle, DWORD wait_ms)>;

MutexAttempt create_named_mutex(const wchar_t* name);
DWORD wait_for_object(HANDLE handle, DWORD wait_ms);

// The single-instance mutex. It counts as this helper's only once this helper owns it, not when
// the name merely exists: a helper waiting to take over, or one ending with exit code 3, keeps the
// name alive without holding it. Ownership belongs to the claiming thread, so the object lives
// and goes on that thread (main's); going, it releases the mutex for whoever waits.
class SingleInstanceMutex {
 public:
  explicit SingleInstanceMutex(std::wstring name, CreateMutexCall create = create_named_mutex,
                               MutexWaitCall wait = wait_for_object);
  ~SingleInstanceMutex();
  SingleInstanceMutex(const SingleInstanceMutex&) = delete;
  SingleInstanceMutex& operator=(const SingleInstanceMutex&) = delete;

  InstanceCheck claim();
  // After a claim that found another instance: waits at most `bound` for it to let go.
  bool wait_for_release(std::chrono::milliseconds bound);
  [[nodiscard]] bool owned() const { return owned_; }
  // GetLastError of a CreateMutexW that gave no handle; 0 otherwise.
  [[nodiscard]] DWORD failure() const { return failure_; }

 private:
  bool take(DWORD wait_ms);

  std::wstring name_;
  CreateMutexCall create_;
  MutexWaitCall wait_;
  win32::UniqueHandle handle_;
  bool owned_{false};
  DWORD failure_{0};
};

// The access list of the takeover event, in SDDL: the restore-mode helper's own user may wait on
// it and set it, LocalSystem may only set it.
std::wstring takeover_event_sddl(const std::wstring& user_sid);

// The restore-mode side: the event a helper the host starts sets to ask this one to end. Made only
// by the helper that holds the mutex (DisplaysClaim), so whoever answers a takeover is whoever
// holds the displays.
class TakeoverRequests {
 public:
  explicit TakeoverRequests(const std::wstring& name);

  // False when no event could be made, or the name was already taken: an event that another
  // process made is not listened to, since whoever made it could set it at will.
  [[nodiscard]] bool listening() const { return event_.valid(); }
  // Why not listening, for the log once it is up.
  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  [[nodiscard]] bool requested() const;

 private:
  win32::UniqueEvent event_;
  std::string refusal_;
};

// The service-mode side: true when a restore-mode helper was asked to end. False when there is
// none, or when its event refuses this helper (a user's helper may not end a LocalSystem one).
bool ask_restore_helper_to_end(const std::wstring& name);

InstanceCalls windows_instance_calls(SingleInstanceMutex& mutex, const std::wstring& takeover_name);

// How a starting helper claims the displays (claim_displays over the mutex) and, in restore mode,
// listens for a takeover. The event is made only once the mutex is this helper's: of two logon
// helpers started at once, the one that loses the mutex makes none, so it cannot hold the name
// while the winner, which holds the displays, has no event a host's helper could set. Going, the
// event is closed before the mutex is released, so the next holder finds its name free. Lives and
// goes on the thread that claims, as the mutex must.
class DisplaysClaim {
 public:
  // `between_steps` runs after the mutex is claimed and before the event is made (tests
  // interleave two helpers there).
  DisplaysClaim(InstanceNames names, bool restore_mode, std::function<void()> between_steps = {});

  InstanceClaim claim();
  [[nodiscard]] const SingleInstanceMutex& mutex() const { return mutex_; }
  // Restore mode, after a sole claim: true once a helper the host starts asked this one to end.
  [[nodiscard]] bool takeover_requested() const { return takeover_ && takeover_->requested(); }
  // Restore mode, after a sole claim: why no helper the host starts can take over, for the log;
  // none when one can.
  [[nodiscard]] std::optional<std::string> takeover_refusal() const;

 private:
  InstanceNames names_;
  bool restore_mode_;
  std::function<void()> between_steps_;
  SingleInstanceMutex mutex_;
  // After mutex_, so it is closed first.
  std::optional<TakeoverRequests> takeover_;
};

}  // namespace display_helper
