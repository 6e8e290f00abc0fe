/*
 * Checks which accounts a pipe's access list admits, both for a process running as a user and for
 * one running as SYSTEM. A PipeAccessIdentity made of lambdas answers the questions that depend on
 * the machine, so each table row picks the tokens that the code gets to see. The test then reads
 * the descriptor back through the Windows API and compares its entries and the log with the row. A
 * separate test calls build_pipe_dacl directly with a user SID that is not valid.
 */
#include "ipc/pipe_security.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/pipes_test_support.h"

#include <gtest/gtest.h>

namespace platf::dxgi {
namespace {

constexpr wchar_t kLocalSystem[] = L"S-1-5-18";

win32::UniqueHandle own_token() {
  win32::UniqueHandle token;
  // TOKEN_QUERY is enough for reading the user SID out of the token.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    token.reset();
  }
  return token;
}

enum class Token { Own, None, Unreadable };

struct IdentityCase {
  const char* label;
  bool as_system;
  Token console;
  Token process;
  bool builds;
  bool user_entry;
  // Null where the row makes no claim about the log. One row stops at "error=", so count has to
  // match part of a line.
  const char* line;  // logged exactly once
};

win32::UniqueHandle make_token(Token kind) {
  switch (kind) {
    case Token::Own:
      return own_token();
    case Token::Unreadable:
      // A handle that is no token: the TokenUser query fails on it.
      return win32::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    case Token::None:
      break;
  }
  return {};
}

class PipeSecurityTest : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(PipeSecurityTest, ListsLocalSystemAndTheRightUser) {
  const IdentityCase& row = GetParam();
  testing::LogCapture log;
  // The two counters show that one token source is asked and the other left alone: the console
  // user's for SYSTEM, the process's own otherwise.
  int console_asked = 0;
  int process_asked = 0;
  PipeAccessIdentity identity;
  identity.running_as_system = [&] { return row.as_system; };
  identity.console_user_token = [&] {
    ++console_asked;
    return make_token(row.console);
  };
  identity.process_token = [&](DWORD& error) {
    ++process_asked;
    auto token = make_token(row.process);
    // An empty token comes with ERROR_ACCESS_DENIED, the 5 in the expected line of
    // process_token_refused.
    error = token ? 0 : ERROR_ACCESS_DENIED;
    return token;
  };

  SECURITY_DESCRIPTOR descriptor{};
  PACL acl = nullptr;
  const bool built = create_pipe_security_descriptor(descriptor, &acl, identity);
  // Takes ownership before the first ASSERT, which returns from the test when it fails and would
  // leak the list.
  win32::UniqueLocalMemory acl_owner(acl);
  ASSERT_EQ(built, row.builds) << log.text();
  EXPECT_EQ(console_asked, row.as_system ? 1 : 0);
  EXPECT_EQ(process_asked, row.as_system ? 0 : 1);
  if (row.line != nullptr) {
    EXPECT_EQ(log.count(row.line), 1u) << log.text();
  }
  if (!built) {
    EXPECT_EQ(acl, nullptr);
    return;
  }

  // Both flags start as the opposite of what is expected, so a call that left them untouched would
  // fail the checks.
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(&descriptor, &present, &dacl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  // The descriptor points at the list and holds no copy, so the list has to outlive each use of
  // the descriptor.
  EXPECT_EQ(dacl, acl);
  EXPECT_TRUE(IsValidSecurityDescriptor(&descriptor));

  const auto entries = testing::acl_entries(dacl);
  ASSERT_EQ(entries.size(), row.user_entry ? 2u : 1u);
  EXPECT_EQ(entries[0].sid, kLocalSystem);
  if (row.user_entry) {
    EXPECT_EQ(entries[1].sid, testing::process_user_sid());
  }
  for (const auto& ace : entries) {
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(GENERIC_ALL));
    EXPECT_EQ(ace.flags, 0);
  }
}

// Nobody at the console still builds, with the SYSTEM entry alone; a console token that exists but
// can't be read fails the build instead.
INSTANTIATE_TEST_SUITE_P(
    Identities, PipeSecurityTest,
    ::testing::Values(IdentityCase{"user_process", false, Token::None, Token::Own, true, true, nullptr},
                      IdentityCase{"system_with_console_user", true, Token::Own, Token::None, true, true, nullptr},
                      IdentityCase{"system_nobody_at_console", true, Token::None, Token::None, true, false,
                                   "3|No user token available; creating SYSTEM-only pipe ACL."},
                      IdentityCase{"process_token_refused", false, Token::None, Token::None, false, false,
                                   "4|OpenProcessToken failed in create_security_descriptor, error=5"},
                      IdentityCase{"console_token_unreadable", true, Token::Unreadable, Token::None, false, false,
                                   "4|GetTokenInformation (size query) failed in create_security_descriptor, error="}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PipeSecurityEntries, InvalidUserSidIsLeftOut) {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  win32::UniqueAllocatedSid system;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system.put()));
  // Revision 0 is not a SID.
  std::uint8_t not_a_sid[12] = {};
  SECURITY_DESCRIPTOR descriptor{};
  PACL acl = nullptr;
  ASSERT_TRUE(build_pipe_dacl(descriptor, system.get(), not_a_sid, &acl));
  win32::UniqueLocalMemory owner(acl);
  const auto entries = testing::acl_entries(acl);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sid, kLocalSystem);
}

}  // namespace
}  // namespace platf::dxgi
