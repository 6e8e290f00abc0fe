#include "ipc/named_pipe_factory.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/pipes_test_support.h"

#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace platf::dxgi {
namespace {

using Clock = std::chrono::steady_clock;
using testing::AceView;

constexpr wchar_t kLocalSystem[] = L"S-1-5-18";

// The pipe's own access list, read through a second handle to the pipe. Windows maps the generic
// right to the pipe's specific rights when it stores the list; Wine keeps it as given.
bool grants_everything(const AceView& ace) { return ace.mask == GENERIC_ALL || ace.mask == FILE_ALL_ACCESS; }

TEST(NamedPipeFactoryAcl, AdmitsExactlyLocalSystemAndTheUser) {
  const auto name = testing::unique_pipe_name();
  auto server = NamedPipeFactory().create_server(name);
  ASSERT_TRUE(server);
  const testing::PipeAcl acl = testing::read_pipe_acl(name);
  ASSERT_TRUE(acl.read);
  ASSERT_EQ(acl.entries.size(), 2u);
  EXPECT_EQ(acl.entries[0].sid, kLocalSystem);
  EXPECT_EQ(acl.entries[1].sid, testing::process_user_sid());
  for (const auto& ace : acl.entries) {
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.flags, 0);
    EXPECT_TRUE(grants_everything(ace)) << std::hex << ace.mask;
  }
}

TEST(NamedPipeFactoryAcl, FailingBuilderFallsBackToTheDefaultList) {
  testing::LogCapture log;
  NamedPipeFactory factory([](SECURITY_DESCRIPTOR&, PACL* acl) {
    *acl = static_cast<PACL>(LocalAlloc(LMEM_FIXED, 16));
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  });
  const auto name = testing::unique_pipe_name();
  auto server = factory.create_server(name);
  ASSERT_TRUE(server);
  EXPECT_EQ(log.count("3|Custom security descriptor builder failed (error=87); falling back to default pipe ACL"), 1u)
      << log.text();
  const testing::PipeAcl acl = testing::read_pipe_acl(name);
  ASSERT_TRUE(acl.read);
  EXPECT_EQ(acl.entries.size(), 2u);
}

TEST(NamedPipeFactoryAcl, SucceedingBuilderReplacesTheDefaultList) {
  NamedPipeFactory factory([](SECURITY_DESCRIPTOR& descriptor, PACL* acl) {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    win32::UniqueAllocatedSid system;
    if (!AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system.put())) {
      return false;
    }
    return build_pipe_dacl(descriptor, system.get(), nullptr, acl);
  });
  const auto name = testing::unique_pipe_name();
  auto server = factory.create_server(name);
  ASSERT_TRUE(server);
  const testing::PipeAcl acl = testing::read_pipe_acl(name);
  ASSERT_TRUE(acl.read);
  ASSERT_EQ(acl.entries.size(), 1u);
  EXPECT_EQ(acl.entries[0].sid, kLocalSystem);
}

TEST(NamedPipeFactoryServer, SecondServerOfOneNameFails) {
  testing::LogCapture log;
  const auto name = testing::unique_pipe_name();
  NamedPipeFactory factory;
  auto first = factory.create_server(name);
  ASSERT_TRUE(first);
  EXPECT_FALSE(factory.create_server(name));
  // The error number is left out of the expected text because it can differ: Wine ignores the
  // first-instance flag and so refuses the second pipe for another reason than Windows.
  EXPECT_EQ(log.count("4|CreateNamedPipeW failed ("), 1u) << log.text();

  // Once the first is gone the name is free again, as the display helper's re-serve needs.
  first.reset();
  EXPECT_TRUE(factory.create_server(name));
}

// Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE and PIPE_REJECT_REMOTE_CLIENTS, so only the
// recorded request holds them.
TEST(NamedPipeFactoryServer, CreatesOneLocalFirstInstanceOverlappedBytePipe) {
  std::vector<ServerPipeRequest> requests;
  ServerCreateCalls calls;
  calls.create_named_pipe = [&](const ServerPipeRequest& request) {
    requests.push_back(request);
    // The attributes are examined during the call, because the saved request copies only the
    // pointer, which may not be valid later.
    EXPECT_NE(request.attributes, nullptr);
    if (request.attributes != nullptr) {
      // On 64-bit Windows the structure takes 24 bytes: a 4-byte length, 4 of padding, an 8-byte
      // pointer, a 4-byte flag and 4 more of padding.
      EXPECT_EQ(request.attributes->nLength, 24u);
      EXPECT_EQ(request.attributes->bInheritHandle, FALSE);
      EXPECT_NE(request.attributes->lpSecurityDescriptor, nullptr);
    }
    OpenAttempt attempt;
    // An event takes the place of the pipe. It is a real kernel handle that can be closed
    // normally, so the factory sees a success without any pipe being made.
    attempt.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return attempt;
  };
  // The empty first argument means no custom builder, so the request carries the default access
  // list.
  NamedPipeFactory factory({}, ClientOpenCalls::system(), calls, PipeAccessIdentity::current_process());
  auto server = factory.create_server("tolvane_display_helper");
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->is_connected());
  ASSERT_EQ(requests.size(), 1u);
  const ServerPipeRequest& made = requests[0];
  EXPECT_EQ(made.full_name, L"\\\\.\\pipe\\tolvane_display_helper");
  EXPECT_EQ(made.open_mode,
            static_cast<DWORD>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
  // Byte type, byte reads and blocking mode are all zero bits: only the remote refusal is set.
  EXPECT_EQ(made.pipe_mode, static_cast<DWORD>(PIPE_REJECT_REMOTE_CLIENTS));
  EXPECT_EQ(made.max_instances, 1u);
  EXPECT_EQ(made.out_buffer_bytes, 65536u);
  EXPECT_EQ(made.in_buffer_bytes, 65536u);
  EXPECT_EQ(made.default_timeout_ms, 0u);
}

TEST(NamedPipeFactoryServer, RefusedCreationIsLoggedWithItsError) {
  testing::LogCapture log;
  ServerCreateCalls calls;
  // What Windows answers a first-instance request for a name that already has an instance.
  calls.create_named_pipe = [](const ServerPipeRequest&) { return OpenAttempt{{}, ERROR_ACCESS_DENIED}; };
  NamedPipeFactory factory({}, ClientOpenCalls::system(), calls, PipeAccessIdentity::current_process());
  EXPECT_FALSE(factory.create_server("taken"));
  // ERROR_ACCESS_DENIED is 5, so the logged number must come from the attempt's own error field.
  EXPECT_EQ(log.count("4|CreateNamedPipeW failed (5)"), 1u) << log.text();
}

struct NameFormCase {
  const char* label;
  bool server_prefixed;
  bool client_prefixed;
};

class NamedPipeFactoryNames : public ::testing::TestWithParam<NameFormCase> {};

TEST_P(NamedPipeFactoryNames, BareAndPrefixedNameTheSamePipe) {
  const auto name = testing::unique_pipe_name();
  const std::string prefixed = "\\\\.\\pipe\\" + name;
  NamedPipeFactory factory;
  auto server = factory.create_server(GetParam().server_prefixed ? prefixed : name);
  ASSERT_TRUE(server);
  // The wait blocks, so it runs on a second thread while this one opens the client.
  std::thread accept([&] { server->wait_for_client_connection(3000); });
  auto client = factory.create_client(GetParam().client_prefixed ? prefixed : name);
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole program.
  accept.join();
  ASSERT_TRUE(client);
  EXPECT_TRUE(server->is_connected());
}

INSTANTIATE_TEST_SUITE_P(Forms, NamedPipeFactoryNames,
                         ::testing::Values(NameFormCase{"bare_bare", false, false},
                                           NameFormCase{"bare_prefixed", false, true},
                                           NameFormCase{"prefixed_bare", true, false},
                                           NameFormCase{"prefixed_prefixed", true, true}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NamedPipeFactoryClient, MissingServerTimesOutAfterTwoSeconds) {
  testing::LogCapture log;
  const auto start = Clock::now();
  EXPECT_FALSE(NamedPipeFactory().create_client(testing::unique_pipe_name()));
  const auto waited = Clock::now() - start;
  // The lower bound allows 50 ms for timer rounding, and the upper one leaves room for a slow
  // machine while still catching a wait that runs twice.
  EXPECT_GE(waited, std::chrono::milliseconds(1950));
  EXPECT_LT(waited, std::chrono::milliseconds(4000));
  EXPECT_EQ(log.count("4|CreateFileW timed out after "), 1u) << log.text();
  // Error 2 is ERROR_FILE_NOT_FOUND, the last answer the client got before it gave up.
  EXPECT_EQ(log.count("4|CreateFileW failed (2)"), 1u) << log.text();
}

TEST(NamedPipeFactoryClient, ServerCreatedLateInAnotherThreadIsFound) {
  const auto name = testing::unique_pipe_name();
  std::unique_ptr<INamedPipe> server;
  std::thread late([&] {
    // At 600 ms the client should already be retrying, with well over a second of its two-second
    // limit left.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    server = NamedPipeFactory().create_server(name);
    if (server) {
      server->wait_for_client_connection(3000);
    }
  });
  auto client = NamedPipeFactory().create_client(name);
  // The other thread writes the server pointer, so it may be read here only after the join.
  late.join();
  ASSERT_TRUE(client);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->is_connected());
  const auto bytes = testing::pattern_bytes(32);
  ASSERT_TRUE(client->send(bytes, 1000));
  // Passing bytes through shows that the client reached this very server, which the connected
  // state alone would not prove.
  EXPECT_EQ(testing::receive_exactly(*server, bytes.size()), bytes);
}

}  // namespace
}  // namespace platf::dxgi

namespace platf::dxgi {
namespace {

// The client's security quality of service: a server that impersonates it gets an
// identification-level token, which lets it ask who the client is but not act as the client.
bool running_under_wine() {
  // Only Wine's ntdll exports this function, so finding the export is enough and it need not be
  // called.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(NamedPipeFactoryClient, AllowsTheServerToIdentifyButNotImpersonate) {
  if (running_under_wine()) {
    // Wine opens pipes without the client's quality of service and always grants impersonation.
    GTEST_SKIP() << "Wine ignores SECURITY_SQOS_PRESENT";
  }
  const auto name = testing::unique_pipe_name();
  const std::wstring full = L"\\\\.\\pipe\\" + from_utf8(name);
  // The server is made directly with the Windows API because the test needs the bare handle for
  // impersonation. It is not overlapped, so the read below can block without an OVERLAPPED
  // structure.
  win32::UniqueHandle raw_server(
      CreateNamedPipeW(full.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(raw_server);
  auto client = NamedPipeFactory().create_client(name);
  ASSERT_TRUE(client);
  // The client is already connected by now, so this call normally reports failure with
  // ERROR_PIPE_CONNECTED. That is a good outcome, which is why the result is not checked.
  ConnectNamedPipe(raw_server.get(), nullptr);
  const std::uint8_t byte[1] = {42};
  ASSERT_TRUE(client->send(byte, 1000));
  std::uint8_t got = 0;
  DWORD count = 0;
  // Windows lets a server impersonate a pipe client only after it has read data from that pipe, so
  // one byte is sent and read first.
  ASSERT_TRUE(ReadFile(raw_server.get(), &got, 1, &count, nullptr));

  // Stays empty if any step in the thread fails, so a failed probe can't pass for a low
  // impersonation level.
  std::optional<SECURITY_IMPERSONATION_LEVEL> level;
  // Impersonation changes the token of the calling thread. A separate short-lived thread keeps the
  // test's own thread under its normal identity throughout.
  std::thread probe([&] {
    if (!ImpersonateNamedPipeClient(raw_server.get())) {
      return;
    }
    win32::UniqueHandle token;
    // TRUE makes the access check use the process's identity. Under an identification-level token
    // the thread could not open objects, not even its own token.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put())) {
      SECURITY_IMPERSONATION_LEVEL value{};
      DWORD size = 0;
      if (GetTokenInformation(token.get(), TokenImpersonationLevel, &value, sizeof(value), &size)) {
        level = value;
      }
    }
    RevertToSelf();
  });
  probe.join();
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(*level, SecurityIdentification);
}

}  // namespace
}  // namespace platf::dxgi
