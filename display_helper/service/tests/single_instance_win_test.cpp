// The single-instance mutex and the takeover event, through a call table and on real kernel
// objects of names no helper uses.

#include "display_helper/service/single_instance_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "win32/testing/wait_until.h"

namespace display_helper {
namespace {

using namespace std::chrono_literals;

std::wstring unique_name(const wchar_t* what) {
  static std::atomic<int> counter{0};
  return std::wstring(L"Local\\TolvaneSingleInstanceTest-") + what + L"-" + std::to_wstring(GetCurrentProcessId()) +
         L"-" + std::to_wstring(++counter);
}

struct MutexRow {
  std::string name;
  DWORD error;        // GetLastError after CreateMutexW
  bool handle;        // whether CreateMutexW yields a handle
  DWORD wait_result;  // of the claim's wait for ownership
  InstanceCheck expected;
};

class MutexClaim : public ::testing::TestWithParam<MutexRow> {};

TEST_P(MutexClaim, CountsOnlyOwnershipAsThisHelpers) {
  const auto& row = GetParam();
  std::vector<std::wstring> names;
  std::vector<DWORD> waits;
  const CreateMutexCall create = [&](const wchar_t* name) {
    names.emplace_back(name);
    // A real kernel object, so the owner has something to close.
    return MutexAttempt{row.handle ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr, row.error};
  };
  const MutexWaitCall wait = [&](HANDLE, DWORD wait_ms) {
    waits.push_back(wait_ms);
    return row.wait_result;
  };
  SingleInstanceMutex mutex(L"Global\\TolvaneDisplayHelper", create, wait);
  EXPECT_EQ(mutex.claim(), row.expected);
  EXPECT_EQ(names, std::vector<std::wstring>{L"Global\\TolvaneDisplayHelper"});
  // The claim itself never waits: a held mutex is another instance at once.
  EXPECT_EQ(waits, row.handle ? std::vector<DWORD>{0} : std::vector<DWORD>{});
  EXPECT_EQ(mutex.owned(), row.expected == InstanceCheck::Acquired);
  EXPECT_EQ(mutex.failure(), row.handle ? 0 : row.error);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, MutexClaim,
    ::testing::Values(
        MutexRow{"Free", 0, true, WAIT_OBJECT_0, InstanceCheck::Acquired},
        MutexRow{"HeldByAnother", ERROR_ALREADY_EXISTS, true, WAIT_TIMEOUT, InstanceCheck::AnotherInstance},
        // A helper that waits to take over keeps the name alive without holding it.
        MutexRow{"NameAliveButUnheld", ERROR_ALREADY_EXISTS, true, WAIT_OBJECT_0, InstanceCheck::Acquired},
        MutexRow{"HolderWasKilled", ERROR_ALREADY_EXISTS, true, WAIT_ABANDONED, InstanceCheck::Acquired},
        MutexRow{"WaitFails", ERROR_ALREADY_EXISTS, true, WAIT_FAILED, InstanceCheck::AnotherInstance},
        // A mutex that exists but refuses access is a more privileged instance's.
        MutexRow{"RefusedIsAnotherInstance", ERROR_ACCESS_DENIED, false, 0, InstanceCheck::AnotherInstance},
        // Without a mutex nothing keeps a second helper off the displays.
        MutexRow{"NameOfAnotherKindOfObject", ERROR_INVALID_HANDLE, false, 0, InstanceCheck::Failed},
        MutexRow{"AnyOtherFailure", ERROR_NOT_ENOUGH_MEMORY, false, 0, InstanceCheck::Failed}),
    [](const auto& info) { return info.param.name; });

// Another helper's main thread: claims the mutex and holds it until told to let go. Ending
// normally, it destroys its owner and the thread lives on a while, as main does before it
// returns; killed, the thread ends owning the mutex, and Windows abandons it.
class OtherHelper {
 public:
  OtherHelper(const std::wstring& name, bool killed)
      : thread_([this, name, killed] {
          if (killed) {
            const HANDLE raw = CreateMutexW(nullptr, FALSE, name.c_str());
            signal_claimed(WaitForSingleObject(raw, 0) == WAIT_OBJECT_0 ? InstanceCheck::Acquired
                                                                        : InstanceCheck::AnotherInstance);
            wait_until([this] { return go_; });
            // The handle stays open: only the owning thread goes.
            leaked_ = raw;
            return;
          }
          {
            SingleInstanceMutex mutex(name);
            signal_claimed(mutex.claim());
            wait_until([this] { return go_; });
          }
          wait_until([this] { return finish_; });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [this] { return claimed_.has_value(); });
  }
  ~OtherHelper() {
    {
      std::lock_guard lock(mutex_);
      go_ = true;
      finish_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (leaked_ != nullptr) {
      CloseHandle(leaked_);
    }
  }

  [[nodiscard]] std::optional<InstanceCheck> claimed() {
    std::lock_guard lock(mutex_);
    return claimed_;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      go_ = true;
    }
    changed_.notify_all();
  }

 private:
  void signal_claimed(InstanceCheck check) {
    {
      std::lock_guard lock(mutex_);
      claimed_ = check;
    }
    changed_.notify_all();
  }
  void wait_until(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, condition);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<InstanceCheck> claimed_;
  bool go_{false};
  bool finish_{false};
  HANDLE leaked_{nullptr};
  std::thread thread_;
};

struct HolderRow {
  const char* name;
  bool killed;
};

class MutexHolder : public ::testing::TestWithParam<HolderRow> {};

TEST_P(MutexHolder, IsAnotherInstanceUntilItGoesThenTheWaiterHasIt) {
  const auto name = unique_name(L"mutex");
  OtherHelper other(name, GetParam().killed);
  ASSERT_EQ(other.claimed(), InstanceCheck::Acquired);

  SingleInstanceMutex mutex(name);
  EXPECT_EQ(mutex.claim(), InstanceCheck::AnotherInstance);
  EXPECT_FALSE(mutex.wait_for_release(50ms));
  other.let_go();
  EXPECT_TRUE(mutex.wait_for_release(10s));
  EXPECT_TRUE(mutex.owned());
}

INSTANTIATE_TEST_SUITE_P(Holders, MutexHolder,
                         ::testing::Values(HolderRow{"EndingNormally", false}, HolderRow{"Killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a helper running as LocalSystem leaves a user's helper: a mutex of that name whose access
// list lets the user open nothing. The real call answers access denied, and no helper runs beside it.
TEST(MutexRefusingAccess, IsAnotherInstance) {
  const auto name = unique_name(L"refusing");
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1, &raw, nullptr));
  const win32::UniqueLocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), raw, FALSE};
  const win32::UniqueHandle privileged(CreateMutexW(&attributes, FALSE, name.c_str()));
  ASSERT_TRUE(privileged.valid());

  const auto refused = create_named_mutex(name.c_str());
  EXPECT_EQ(refused.handle, nullptr);
  EXPECT_EQ(refused.error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SingleInstanceMutex mutex(name);
  EXPECT_EQ(mutex.claim(), InstanceCheck::AnotherInstance);
  EXPECT_FALSE(mutex.wait_for_release(10ms));
}

// Another program's event (any object but a mutex) in the mutex's name: CreateMutexW gives no
// handle, and the helper ends with exit code 3 and a line naming the error instead of running
// beside whatever holds the name.
TEST(MutexNameSquatted, ByAnObjectOfAnotherKindEndsTheHelper) {
  const auto name = unique_name(L"squatted-mutex");
  const win32::UniqueEvent squatter(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
  ASSERT_TRUE(squatter.valid());
  SingleInstanceMutex mutex(name);
  EXPECT_EQ(claim_displays(false, windows_instance_calls(mutex, unique_name(L"takeover"))), InstanceClaim::no_mutex);
  EXPECT_EQ(mutex.failure(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(mutex.owned());
  EXPECT_EQ(no_mutex_line("Global\\TolvaneDisplayHelper", mutex.failure()),
            "The single-instance mutex Global\\TolvaneDisplayHelper could not be made (error 6); this one ends (exit "
            "code 3).");
}

TEST(TakeoverEvent, AHostStartedHelperAsksAndTheRestoreHelperHears) {
  const auto name = unique_name(L"takeover");
  EXPECT_FALSE(ask_restore_helper_to_end(name)) << "nobody listens yet";
  const TakeoverRequests requests(name);
  ASSERT_TRUE(requests.listening()) << requests.refusal();
  EXPECT_FALSE(requests.requested());
  EXPECT_TRUE(ask_restore_helper_to_end(name));
  EXPECT_TRUE(requests.requested());
  EXPECT_TRUE(requests.requested()) << "a request stays until the helper has ended";
}

TEST(TakeoverEvent, ANameAnotherProcessMadeIsNotListenedTo) {
  const auto name = unique_name(L"squatted");
  const win32::UniqueEvent squatter(CreateEventW(nullptr, TRUE, TRUE, name.c_str()));
  ASSERT_TRUE(squatter.valid());
  const TakeoverRequests requests(name);
  EXPECT_FALSE(requests.listening());
  EXPECT_EQ(requests.refusal(), "its name was already taken");
  EXPECT_FALSE(requests.requested());
}

// ---- Two logon helpers started at once ----

// A helper's main thread from its claim on, as main runs it: a restore-mode helper that has the
// displays waits until a helper the host starts asks it to end, then goes; any other ends at once.
class StartingHelper {
 public:
  StartingHelper(const InstanceNames& names, bool restore_mode, std::function<void()> between_steps = {})
      : thread_([this, names, restore_mode, between_steps] {
          DisplaysClaim displays(names, restore_mode, between_steps);
          const auto claim = displays.claim();
          set([&] { claimed_ = claim; });
          if (restore_mode && claim == InstanceClaim::sole) {
            asked_ = win32::testing::wait_until([&] { return displays.takeover_requested() || finishing(); }) &&
                     displays.takeover_requested();
          }
          set([&] { ended_ = true; });
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, win32::testing::kPatientWait, [this] { return claimed_.has_value(); });
  }
  ~StartingHelper() {
    set([&] { finish_ = true; });
    thread_.join();
  }

  [[nodiscard]] std::optional<InstanceClaim> claimed() {
    std::lock_guard lock(mutex_);
    return claimed_;
  }
  [[nodiscard]] bool ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // Read once it has ended: whether it ended because a takeover was asked for.
  [[nodiscard]] bool asked_to_end() const { return asked_; }

 private:
  template <typename Change>
  void set(Change change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }
  bool finishing() {
    std::lock_guard lock(mutex_);
    return finish_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<InstanceClaim> claimed_;
  bool ended_{false};
  bool finish_{false};
  std::atomic<bool> asked_{false};
  std::thread thread_;
};

// Task Scheduler starts two logon helpers at once, and the second one's whole claim falls between
// the two steps of the first's; then the host starts its helper. Whichever logon helper holds the
// displays must be the one that helper can ask to end.
TEST(TwoLogonHelpersAtOnce, TheOneHoldingTheDisplaysAnswersTheTakeover) {
  const InstanceNames names{unique_name(L"logon-mutex"), unique_name(L"logon-takeover")};
  std::unique_ptr<StartingHelper> second;
  StartingHelper first(names, true, [&] { second = std::make_unique<StartingHelper>(names, true); });
  ASSERT_TRUE(first.claimed().has_value());
  ASSERT_TRUE(second && second->claimed().has_value());
  const bool first_holds = first.claimed() == InstanceClaim::sole;
  StartingHelper& holder = first_holds ? first : *second;
  StartingHelper& loser = first_holds ? *second : first;
  ASSERT_EQ(holder.claimed(), InstanceClaim::sole);
  ASSERT_EQ(loser.claimed(), InstanceClaim::another_instance);
  ASSERT_TRUE(win32::testing::wait_until([&] { return loser.ended(); }));

  DisplaysClaim hosts_helper(names, false);
  EXPECT_EQ(hosts_helper.claim(), InstanceClaim::took_over);
  EXPECT_TRUE(win32::testing::wait_until([&] { return holder.ended(); }));
  EXPECT_TRUE(holder.asked_to_end());
  EXPECT_TRUE(hosts_helper.mutex().owned());
}

// The event goes before the mutex: the next restore-mode helper to hold the mutex finds its name
// free and listens.
TEST(DisplaysClaimGoing, LeavesTheEventsNameFreeForTheNextHolder) {
  const InstanceNames names{unique_name(L"next-mutex"), unique_name(L"next-takeover")};
  {
    DisplaysClaim earlier(names, true);
    ASSERT_EQ(earlier.claim(), InstanceClaim::sole);
    ASSERT_FALSE(earlier.takeover_refusal().has_value()) << *earlier.takeover_refusal();
  }
  DisplaysClaim next(names, true);
  ASSERT_EQ(next.claim(), InstanceClaim::sole);
  EXPECT_FALSE(next.takeover_refusal().has_value()) << *next.takeover_refusal();
  EXPECT_TRUE(ask_restore_helper_to_end(names.takeover));
  EXPECT_TRUE(next.takeover_requested());
}

struct Entry {
  std::wstring sid;
  DWORD mask;
  bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  std::string sid;
  for (const wchar_t ch : entry.sid) sid.push_back(static_cast<char>(ch));
  return out << sid << " mask=0x" << std::hex << entry.mask;
}

std::wstring own_user_sid() {
  win32::UniqueHandle token;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  std::vector<std::uint8_t> buffer(256);
  DWORD size = 0;
  EXPECT_TRUE(GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size));
  LPWSTR text = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text));
  const win32::UniqueLocalMemory owner(text);
  return text;
}

// Read back from the event itself: the owner may always read its access list.
TEST(TakeoverEvent, OnlyTheOwnUserAndLocalSystemMayTouchIt) {
  const auto name = unique_name(L"dacl");
  const TakeoverRequests requests(name);
  ASSERT_TRUE(requests.listening()) << requests.refusal();
  const win32::UniqueEvent reader(OpenEventW(READ_CONTROL, FALSE, name.c_str()));
  ASSERT_TRUE(reader.valid()) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_EQ(GetSecurityInfo(reader.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &raw),
            static_cast<DWORD>(ERROR_SUCCESS));
  const win32::UniqueLocalMemory descriptor(raw);
  ASSERT_NE(dacl, nullptr);
  std::vector<Entry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    ASSERT_EQ(static_cast<const ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text));
    entries.push_back({text, allowed->Mask});
    LocalFree(text);
  }
  EXPECT_EQ(entries, (std::vector<Entry>{{own_user_sid(), SYNCHRONIZE | EVENT_MODIFY_STATE},
                                         {L"S-1-5-18", EVENT_MODIFY_STATE}}));
}

}  // namespace
}  // namespace display_helper
