// GoogleMock first: a Windows header defines a name its log functions use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/testing/pipes_test_support.h"
#include "ipc/win_utils.h"

#include <cwctype>
#include <set>

namespace platf::dxgi {
namespace {

using ::testing::Return;

// A text whose two forms must convert into each other exactly, with nothing lost.
struct Utf8Case {
  const char* label;
  std::wstring wide;
  std::string utf8;
};

class Utf8RoundTrip : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8RoundTrip, ConvertsBothWays) {
  EXPECT_EQ(to_utf8(GetParam().wide), GetParam().utf8);
  EXPECT_EQ(from_utf8(GetParam().utf8), GetParam().wide);
}

// The surrogate pair is two UTF-16 units, D83D and DE00, that must become the four bytes F0 9F 98
// 80 instead of two separate sequences. The embedded-nul row passes a length of 3, because
// building the string from the pointer alone would stop at the nul and test just "a".
INSTANTIATE_TEST_SUITE_P(Texts, Utf8RoundTrip,
                         ::testing::Values(Utf8Case{"empty", L"", ""},
                                           Utf8Case{"ascii", L"tolvane_display_helper", "tolvane_display_helper"},
                                           Utf8Case{"two_byte", L"caf\u00e9", "caf\xc3\xa9"},
                                           Utf8Case{"three_byte", L"\u65e5\u672c", "\xe6\x97\xa5\xe6\x9c\xac"},
                                           Utf8Case{"surrogate_pair", L"a\xd83d\xde00z", "a\xf0\x9f\x98\x80z"},
                                           Utf8Case{"embedded_nul", std::wstring(L"a\0b", 3), std::string("a\0b", 3)}),
                         [](const auto& info) { return std::string(info.param.label); });

// A text that cannot survive the round trip, so the expected result of converting back is kept
// apart from the input.
struct LossyCase {
  const char* label;
  // Empty means that the row tests only the direction from UTF-8.
  std::wstring wide;
  std::string utf8;
  std::wstring back;
};

class Utf8Replacement : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Replacement, ReplacesWhatCannotBeConverted) {
  if (!GetParam().wide.empty()) {
    EXPECT_EQ(to_utf8(GetParam().wide), GetParam().utf8);
  }
  EXPECT_EQ(from_utf8(GetParam().utf8), GetParam().back);
}

// The lone surrogate turns into U+FFFD, whose UTF-8 form is EF BF BD, and reads back as U+FFFD.
// The literals are split before "b" because b is a hex digit and would otherwise be taken into the
// escape in front of it.
INSTANTIATE_TEST_SUITE_P(Texts, Utf8Replacement,
                         ::testing::Values(LossyCase{"unpaired_high_surrogate",
                                                     L"a\xd83d"
                                                     L"b",
                                                     "a\xef\xbf\xbd"
                                                     "b",
                                                     L"a\xfffd"
                                                     L"b"},
                                           LossyCase{"invalid_byte", L"",
                                                     "a\xff"
                                                     "b",
                                                     L"a\xfffd"
                                                     L"b"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(GenerateGuid, IsBracedUpperCaseAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string guid = generate_guid();
    // 32 hex digits, 4 hyphens and 2 braces make 38. The assertion is fatal because the indexing
    // below relies on that length.
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    // With the brace at index 0 and digit groups of 8, 4, 4, 4 and 12, the hyphens fall at 9, 14,
    // 19 and 24.
    for (std::size_t at : {9u, 14u, 19u, 24u}) {
      EXPECT_EQ(guid[at], '-') << guid;
    }
    for (std::size_t at = 1; at < 37; ++at) {
      if (guid[at] != '-') {
        // isxdigit accepts both cases, so lower case is ruled out separately. The cast keeps a
        // negative char out of isxdigit, where it would be undefined, and islower is reached only
        // for characters that passed.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(guid[at])) && !std::islower(guid[at])) << guid;
      }
    }
    seen.insert(guid);
  }
  // A set drops duplicates, so 20 entries mean that no GUID repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Identity, RunningAsSystemMatchesTheProcessUser) {
  // S-1-5-18 is the LocalSystem account. Comparing the two answers lets the test hold under
  // whichever account runs it.
  EXPECT_EQ(is_running_as_system(), testing::process_user_sid() == L"S-1-5-18");
}

// Membership read independently: an enabled, non-deny-only BUILTIN\Administrators group.
bool token_lists_enabled_administrators(HANDLE token) {
  DWORD size = 0;
  // Called without a buffer, this fails by design and only reports the size needed.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) {
    return false;
  }
  // The SID pointers in this structure point into buffer, which must stay alive through the loop.
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const DWORD attributes = groups->Groups[i].Attributes;
    // Being listed is not enough: UAC's filtered token of an administrator still carries the
    // group, but marked for deny only, and that grants nothing.
    if (testing::sid_text(groups->Groups[i].Sid) == L"S-1-5-32-544" && (attributes & SE_GROUP_ENABLED) &&
        !(attributes & SE_GROUP_USE_FOR_DENY_ONLY)) {
      return true;
    }
  }
  return false;
}

TEST(Identity, AdminTestOfAPrimaryTokenMatchesItsGroups) {
  win32::UniqueHandle token;
  // Reading the groups needs TOKEN_QUERY; TOKEN_DUPLICATE also permits making a copy of the token.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, token.put()));
  EXPECT_EQ(is_token_admin(token.get()), token_lists_enabled_administrators(token.get()));
}

TEST(Identity, AdminTestOfSomethingElseIsFalse) {
  // A valid handle of the wrong kind, so the check has to fail inside the token calls and come
  // back as false.
  win32::UniqueHandle not_a_token(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_FALSE(is_token_admin(not_a_token.get()));
}

// Replaces the real input desktop, so that each test sets what opening it and reading its name and
// owner yield.
class MockDesktop : public InputDesktopProbe {
 public:
  MOCK_METHOD(InputDesktopProbe::Open, open, (), (override));
  MOCK_METHOD(std::optional<std::wstring>, name, (), (override));
  MOCK_METHOD(std::optional<std::wstring>, user_sid, (), (override));
};

// An empty optional stands for a property that could not be read.
struct DesktopCase {
  const char* label;
  std::optional<std::wstring> name;
  std::optional<std::wstring> sid;
  bool secure;
};

class SecureDesktop : public ::testing::TestWithParam<DesktopCase> {};

TEST_P(SecureDesktop, JudgesByNameOrOwner) {
  MockDesktop desktop;
  EXPECT_CALL(desktop, open()).WillOnce(Return(InputDesktopProbe::Open::opened));
  // The desktop must be opened exactly once, but name and owner may be read in either order,
  // repeatedly or not at all, so a verdict reached from one alone also passes.
  EXPECT_CALL(desktop, name()).WillRepeatedly(Return(GetParam().name));
  EXPECT_CALL(desktop, user_sid()).WillRepeatedly(Return(GetParam().sid));
  EXPECT_EQ(is_secure_desktop_active(desktop), GetParam().secure);
}

// An ordinary account's SID, so in rows using it the owner does not make the desktop secure.
const std::wstring kUser = L"S-1-5-21-1-2-3-1000";

// Names match whole and without regard to case: "wInLoGoN" is secure, "Winlogon2" is not. The
// system account as owner is enough by itself, even with the name unreadable or the SID in lower
// case. With neither readable the answer is false.
INSTANTIATE_TEST_SUITE_P(Desktops, SecureDesktop,
                         ::testing::Values(DesktopCase{"default_user", L"Default", kUser, false},
                                           DesktopCase{"winlogon", L"Winlogon", kUser, true},
                                           DesktopCase{"winlogon_other_case", L"wInLoGoN", kUser, true},
                                           DesktopCase{"sad", L"sad", std::nullopt, true},
                                           DesktopCase{"owned_by_system", L"Default", L"S-1-5-18", true},
                                           DesktopCase{"name_unreadable_system", std::nullopt, L"s-1-5-18", true},
                                           DesktopCase{"nothing_readable", std::nullopt, std::nullopt, false},
                                           DesktopCase{"similar_name", L"Winlogon2", kUser, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(SecureDesktopClosed, UnopenableDesktopIsJudgedByWhyWithoutQueryingIt) {
  // A user token is refused the input desktop while the secure desktop owns input.
  for (const auto& [open, secure] :
       {std::pair{InputDesktopProbe::Open::access_denied, true}, std::pair{InputDesktopProbe::Open::failed, false}}) {
    // A new mock for each pass, since its expectations are verified when it is destroyed at the
    // end of the loop body.
    MockDesktop desktop;
    EXPECT_CALL(desktop, open()).WillOnce(Return(open));
    // After a failed open there is no desktop to ask, so a query here fails the test.
    EXPECT_CALL(desktop, name()).Times(0);
    EXPECT_CALL(desktop, user_sid()).Times(0);
    EXPECT_EQ(is_secure_desktop_active(desktop), secure);
  }
}

// Console token: tokens are stood in for by events, so the test can tell which one came back.
struct ConsoleCase {
  const char* label;
  // 0xFFFFFFFF is what Windows returns when no session is attached to the console.
  DWORD session;
  bool query_succeeds;
  // Empty when the token's elevation type could not be read.
  std::optional<TOKEN_ELEVATION_TYPE> elevation;
  bool linked_succeeds;
  // What the caller asks for, passed as the function's first argument.
  bool elevated;
  enum { None, Session, Linked } expected;
};

class ConsoleToken : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleToken, PicksTheRightToken) {
  const ConsoleCase& row = GetParam();
  // Plain copies of the handle values for comparison; ownership moves out with the UniqueHandle
  // that each callback returns.
  HANDLE session_token = nullptr;
  HANDLE linked_token = nullptr;
  // The callbacks capture locals by reference, so calls must not be used beyond this test body.
  ConsoleTokenCalls calls;
  calls.active_session_id = [&] { return row.session; };
  calls.query_user_token = [&](DWORD session) {
    EXPECT_EQ(session, row.session);
    win32::UniqueHandle token;
    if (row.query_succeeds) {
      token.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      session_token = token.get();
    }
    // Still empty when the row makes the query fail, which is how failure is reported to the
    // function under test.
    return token;
  };
  calls.elevation_type = [&](HANDLE token) {
    EXPECT_EQ(token, session_token);
    return row.elevation;
  };
  calls.linked_token = [&](HANDLE token) {
    // The linked token must be looked up from the session's token, not from another handle.
    EXPECT_EQ(token, session_token);
    win32::UniqueHandle linked;
    if (row.linked_succeeds) {
      linked.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      linked_token = linked.get();
    }
    return linked;
  };
  const win32::UniqueHandle token = get_active_console_user_token(row.elevated, calls);
  switch (row.expected) {
    case ConsoleCase::None:
      EXPECT_FALSE(token);
      break;
    case ConsoleCase::Session:
      EXPECT_EQ(token.get(), session_token);
      break;
    case ConsoleCase::Linked:
      EXPECT_EQ(token.get(), linked_token);
      break;
  }
}

// Only a limited token with elevation requested yields the linked one. If that is missing the
// result is empty, with no fallback to the limited token. A full token is already elevated and is
// returned itself, although a linked one is on offer. In the first row the query would succeed, so
// the empty result must come from the session id.
INSTANTIATE_TEST_SUITE_P(
    Sessions, ConsoleToken,
    ::testing::Values(
        ConsoleCase{"no_console_session", 0xFFFFFFFF, true, TokenElevationTypeDefault, true, false, ConsoleCase::None},
        ConsoleCase{"nobody_logged_on", 1, false, TokenElevationTypeDefault, true, false, ConsoleCase::None},
        ConsoleCase{"elevation_unreadable", 1, true, std::nullopt, true, false, ConsoleCase::None},
        ConsoleCase{"plain_user", 1, true, TokenElevationTypeDefault, true, false, ConsoleCase::Session},
        ConsoleCase{"limited_not_asked_to_elevate", 1, true, TokenElevationTypeLimited, true, false,
                    ConsoleCase::Session},
        ConsoleCase{"limited_elevated", 1, true, TokenElevationTypeLimited, true, true, ConsoleCase::Linked},
        ConsoleCase{"limited_no_linked_token", 1, true, TokenElevationTypeLimited, false, true, ConsoleCase::None},
        ConsoleCase{"full_elevated", 1, true, TokenElevationTypeFull, true, true, ConsoleCase::Session}),
    [](const auto& info) { return std::string(info.param.label); });

std::wstring own_exe_name() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring full(path, length);
  // Keeps what follows the last separator. Without one, find_last_of returns npos, and adding 1
  // wraps to 0, which keeps the whole string.
  return full.substr(full.find_last_of(L"\\/") + 1);
}

TEST(ProcessLookup, FindsThisProcessWhateverTheLetterCase) {
  std::wstring shouted = own_exe_name();
  for (auto& c : shouted) {
    c = static_cast<wchar_t>(std::towupper(c));
  }
  EXPECT_TRUE(is_process_running(shouted));
  const auto ids = find_process_ids(shouted);
  // Other processes may run from an executable of the same name, so our id is searched for among
  // the results instead of being expected alone.
  EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
}

TEST(ProcessLookup, UnknownNameIsNotRunning) {
  // The fresh GUID makes a running process of this name practically impossible.
  const std::wstring name = L"tolvane_no_such_" + from_utf8(generate_guid()) + L".exe";
  EXPECT_FALSE(is_process_running(name));
  EXPECT_TRUE(find_process_ids(name).empty());
}

}  // namespace
}  // namespace platf::dxgi
