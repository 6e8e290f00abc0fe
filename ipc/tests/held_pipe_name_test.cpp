#include "ipc/held_pipe_name.h"
#include "ipc/named_pipe_factory.h"
#include "ipc/testing/pipes_test_log.h"
#include "ipc/testing/pipes_test_support.h"
#include "win32/testing/wait_until.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platf::dxgi {
namespace {

// The instance and its duplicates are events: real handles that the pipes close as they would a
// pipe's, so the table sees what is made and what stays open.
struct RecordedInstance {
  int creations = 0;
  // The error the next creation fails with; 0: it succeeds.
  DWORD refuse_with = 0;
  HANDLE instance = nullptr;
  std::vector<HANDLE> duplicated;
  std::vector<HANDLE> renewed;
  // The error the renewals fail with; 0: they succeed.
  DWORD renewal_error = 0;

  HeldPipeCalls calls() {
    HeldPipeCalls table;
    table.create_instance = [this] {
      ++creations;
      OpenAttempt attempt;
      if (refuse_with != 0) {
        attempt.error = std::exchange(refuse_with, 0);
        return attempt;
      }
      attempt.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      instance = attempt.handle.get();
      return attempt;
    };
    table.duplicate = [this](HANDLE from) {
      duplicated.push_back(from);
      OpenAttempt attempt;
      attempt.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      return attempt;
    };
    table.renew_access = [this](HANDLE of) {
      renewed.push_back(of);
      return renewal_error;
    };
    return table;
  }
};

bool is_open(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(HeldPipeName, TheInstanceIsMadeOnceAndEveryConnectionIsServedOnADuplicateOfIt) {
  RecordedInstance recorded;
  HeldPipeName held(recorded.calls());
  EXPECT_EQ(held.claim(), PipeNameClaim::unclaimed);
  for (int connection = 0; connection < 3; ++connection) {
    auto pipe = held.serve();
    ASSERT_NE(pipe, nullptr);
    EXPECT_FALSE(pipe->is_connected());
    pipe->disconnect();
  }
  EXPECT_EQ(recorded.creations, 1);
  EXPECT_EQ(recorded.duplicated, std::vector<HANDLE>(3, recorded.instance));
  // A new instance had the list of its time; the held one gets it anew before each later wait.
  EXPECT_EQ(recorded.renewed, std::vector<HANDLE>(2, recorded.instance));
  EXPECT_EQ(held.claim(), PipeNameClaim::held);
  // Closing what served a connection left the instance, and with it the name, in place.
  EXPECT_TRUE(is_open(recorded.instance));
}

// A list that cannot be renewed leaves the one the instance has; the name is still served.
TEST(HeldPipeName, AnAccessListThatCannotBeRenewedIsKeptAndTheNameStillServed) {
  testing::LogCapture log;
  RecordedInstance recorded;
  recorded.renewal_error = ERROR_ACCESS_DENIED;
  HeldPipeName held(recorded.calls());
  EXPECT_NE(held.serve(), nullptr);
  EXPECT_NE(held.serve(), nullptr);
  EXPECT_EQ(recorded.renewed.size(), 1u);
  EXPECT_EQ(log.count("3|The held pipe instance keeps its access list; renewing it failed (5)"), 1u) << log.text();
}

// Wine ignores the first-instance flag, so only the request shows it: the one instance of the name,
// the first of it, with the right to renew its access list.
TEST(HeldPipeName, TheInstanceIsAskedForAsTheOnlyAndFirstOfItsName) {
  std::vector<ServerPipeRequest> requests;
  ServerCreateCalls create;
  create.create_named_pipe = [&](const ServerPipeRequest& request) {
    requests.push_back(request);
    OpenAttempt attempt;
    attempt.handle.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    return attempt;
  };
  auto factory =
      std::make_shared<NamedPipeFactory>(NamedPipeFactory::SecurityDescriptorBuilder{}, ClientOpenCalls::system(),
                                         create, PipeAccessIdentity::current_process());
  HeldPipeName held(HeldPipeCalls::system("tolvane_display_helper", factory));
  for (int connection = 0; connection < 2; ++connection) {
    EXPECT_NE(held.serve(), nullptr);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].full_name, L"\\\\.\\pipe\\tolvane_display_helper");
  EXPECT_EQ(requests[0].open_mode,
            static_cast<DWORD>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE | WRITE_DAC));
  EXPECT_EQ(requests[0].max_instances, 1u);
}

struct RefusalCase {
  const char* name;
  DWORD error;
  PipeNameClaim claim;
};

class HeldPipeNameRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Windows refuses a first instance of a name that has one with ERROR_ACCESS_DENIED; Wine, which
// ignores the first-instance flag, refuses an instance beyond the pipe's count with
// ERROR_PIPE_BUSY. Both mean another process serves the name; anything else may pass, and the
// next connection tries again.
TEST_P(HeldPipeNameRefusal, TellsATakenNameFromAPassingFailure) {
  testing::LogCapture log;
  RecordedInstance recorded;
  recorded.refuse_with = GetParam().error;
  HeldPipeName held(recorded.calls());
  EXPECT_EQ(held.serve(), nullptr);
  EXPECT_EQ(held.claim(), GetParam().claim);
  EXPECT_TRUE(recorded.duplicated.empty());

  EXPECT_NE(held.serve(), nullptr);
  EXPECT_EQ(recorded.creations, 2);
  EXPECT_EQ(held.claim(), PipeNameClaim::held);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, HeldPipeNameRefusal,
    ::testing::Values(RefusalCase{"AccessDenied", ERROR_ACCESS_DENIED, PipeNameClaim::served_elsewhere},
                      RefusalCase{"PipeBusy", ERROR_PIPE_BUSY, PipeNameClaim::served_elsewhere},
                      RefusalCase{"NoMemory", ERROR_NOT_ENOUGH_MEMORY, PipeNameClaim::unclaimed},
                      RefusalCase{"NoResources", ERROR_NO_SYSTEM_RESOURCES, PipeNameClaim::unclaimed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeldNamePipeFactory, ServesTheHeldNameAndLeavesEveryOtherToTheInnerFactory) {
  RecordedInstance recorded;
  auto held = std::make_shared<HeldPipeName>(recorded.calls());
  const auto other = testing::unique_pipe_name();
  HeldNamePipeFactory factory("tolvane_held_test", held, std::make_unique<NamedPipeFactory>());
  EXPECT_NE(factory.create_server("\\\\.\\pipe\\tolvane_held_test"), nullptr);
  EXPECT_NE(factory.create_server("tolvane_held_test"), nullptr);
  auto data = factory.create_server(other);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(recorded.creations, 1);
  EXPECT_EQ(recorded.duplicated.size(), 2u);
  // The other name is a real pipe of its own, which a client reaches.
  auto client = factory.create_client(other);
  EXPECT_NE(client, nullptr);
}

// Real pipes: once the connection that had it is over, the name answers a client "busy" (retry),
// never "not found", and refuses a server of anyone else; the next connection wait serves it again.
TEST(HeldPipeNameOnWine, BetweenConnectionsTheNameIsBusyAndNoOtherServerCanHaveIt) {
  testing::LogCapture log;
  const auto name = testing::unique_pipe_name();
  const std::wstring full = L"\\\\.\\pipe\\" + from_utf8(name);
  HeldPipeName held(HeldPipeCalls::system(name));
  for (int connection = 0; connection < 2; ++connection) {
    auto server = held.serve();
    ASSERT_NE(server, nullptr);
    std::thread accept([&] { server->wait_for_client_connection(3000); });
    auto client = NamedPipeFactory().create_client(name);
    accept.join();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server->is_connected());
    const std::vector<std::uint8_t> ping{static_cast<std::uint8_t>(connection)};
    ASSERT_TRUE(client->send(ping, 1000));
    EXPECT_EQ(testing::receive_exactly(*server, 1), ping);
    server.reset();

    EXPECT_EQ(testing::client_open_error(full), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_NE(testing::squatter_create_error(full), 0u);
    EXPECT_EQ(NamedPipeFactory().create_server(name), nullptr);
  }
}

// Under LocalSystem the user a new instance admits is whoever is at the console then; the held
// instance takes the list of the moment before each wait. Here the renewal's list admits LocalSystem
// alone, so the list read back shows which one the instance has.
TEST(HeldPipeNameOnWine, EachWaitGivesTheInstanceTheAccessListOfNow) {
  testing::LogCapture log;
  const auto name = testing::unique_pipe_name();
  NamedPipeFactory system_only([](SECURITY_DESCRIPTOR& descriptor, PACL* acl) {
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    win32::UniqueAllocatedSid system;
    if (!AllocateAndInitializeSid(&nt_authority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, system.put())) {
      return false;
    }
    return build_pipe_dacl(descriptor, system.get(), nullptr, acl);
  });
  HeldPipeCalls calls = HeldPipeCalls::system(name);
  calls.renew_access = [&system_only](HANDLE instance) { return system_only.renew_access_list(instance); };
  HeldPipeName held(calls);
  std::vector<std::size_t> entries;
  for (int connection = 0; connection < 2; ++connection) {
    auto server = held.serve();
    ASSERT_NE(server, nullptr);
    std::thread accept([&] { server->wait_for_client_connection(10000); });
    // Busy until the wait has begun.
    testing::PipeAcl acl;
    const bool read = win32::testing::wait_until([&] { return (acl = testing::read_pipe_acl(name)).read; });
    accept.join();
    ASSERT_TRUE(read);
    entries.push_back(acl.entries.size());
    EXPECT_EQ(acl.entries.front().sid, L"S-1-5-18");
  }
  EXPECT_EQ(entries, (std::vector<std::size_t>{2, 1}));
  EXPECT_EQ(log.count("3|The held pipe instance keeps its access list"), 0u) << log.text();
}

}  // namespace
}  // namespace platf::dxgi
