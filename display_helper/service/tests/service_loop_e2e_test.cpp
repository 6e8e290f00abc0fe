// The display helper program under Wine, driven as the streaming host drives it: over its real
// control pipe, through the same framed and anonymous-handshake factories.

#include <gtest/gtest.h>

#include <shlobj.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/anonymous_pipe_factory.h"
#include "ipc/framed_pipe.h"
#include "ipc/testing/child_process.h"
#include "ipc/win_utils.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The program is built beside this test.
class HelperProcess : public platf::dxgi::testing::ChildProcess {
 public:
  explicit HelperProcess(const std::wstring& arguments)
      : ChildProcess(platf::dxgi::testing::sibling_program(L"tolvane_display_helper.exe"), arguments) {}
  // -1 when it has not ended within the time.
  int exit_code(DWORD timeout_ms = 20000) const { return ChildProcess::exit_code(timeout_ms); }
};

// The host's side: connects with the handshake once the helper serves its pipe.
std::unique_ptr<platf::dxgi::INamedPipe> connect_as_host(const HelperProcess& helper) {
  platf::dxgi::FramedPipeFactory factory(std::make_unique<platf::dxgi::AnonymousPipeFactory>());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until && helper.still_running()) {
    if (auto pipe = factory.create_client("tolvane_display_helper")) {
      return pipe;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

std::optional<Bytes> receive(platf::dxgi::INamedPipe& pipe) {
  std::array<std::uint8_t, 512> buffer{};
  std::size_t read = 0;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto result = pipe.receive(buffer, read, 1000);
    if (result == platf::dxgi::PipeResult::Success) {
      return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read));
    }
    if (result != platf::dxgi::PipeResult::Timeout) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The session logs the helper writes beside "tolvane_display_helper.log".
std::filesystem::path session_log_folder() {
  wchar_t buffer[MAX_PATH + 1] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
    return {};
  }
  return std::filesystem::path(buffer) / "Tolvane" / "logs";
}

// Only the display helper's own: the capture helper's tests write their session logs into the
// same folder at the same time.
std::set<std::filesystem::path> session_logs() {
  std::set<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(session_log_folder(), error)) {
    if (entry.path().filename().string().starts_with("tolvane_display_helper-")) {
      found.insert(entry.path());
    }
  }
  return found;
}

// The session logs that appeared since `before`, read whole.
std::vector<std::string> new_session_logs(const std::set<std::filesystem::path>& before) {
  std::vector<std::string> texts;
  for (const auto& path : session_logs()) {
    if (!before.contains(path)) {
      std::ifstream in(path, std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return texts;
}

std::size_t occurrences(const std::string& text, const std::string& line) {
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    ++count;
  }
  return count;
}

// One test: the single-instance mutex is shared by every helper process on the machine, so the
// phases must not run beside each other.
TEST(DisplayHelperProgram, ServesTheHostRefusesASecondInstanceStopsAndRestoresAtLogon) {
  auto logs_before = session_logs();
  HelperProcess helper(L"");
  ASSERT_TRUE(helper.started());
  auto host = connect_as_host(helper);
  ASSERT_NE(host, nullptr);

  ASSERT_TRUE(host->send(Bytes{254}, 5000));
  EXPECT_EQ(receive(*host), Bytes{254});
  // The length-prefixed form of the same message is answered the same way.
  ASSERT_TRUE(host->send(Bytes{0x01, 0x00, 0x00, 0x00, 0xFE}, 5000));
  EXPECT_EQ(receive(*host), Bytes{254});

  // An Apply that is not JSON is refused with an error text, and the helper carries on.
  const std::string broken = "{not json";
  Bytes apply{1};
  apply.insert(apply.end(), broken.begin(), broken.end());
  ASSERT_TRUE(host->send(apply, 5000));
  const auto result = receive(*host);
  ASSERT_TRUE(result.has_value());
  ASSERT_GE(result->size(), 3u);
  EXPECT_EQ((*result)[0], 6);
  EXPECT_EQ((*result)[1], 0);

  // So is an Apply nested 30,000 deep in one frame, which once overflowed the worker's stack;
  // the next heartbeat is still answered.
  const std::string deep = R"({"":)" + std::string(30'000, '[') + std::string(30'000, ']') + "}";
  Bytes deep_apply{1};
  deep_apply.insert(deep_apply.end(), deep.begin(), deep.end());
  ASSERT_TRUE(host->send(deep_apply, 5000));
  const std::string refused = "Invalid display configuration payload";
  Bytes refusal{6, 0};
  refusal.insert(refusal.end(), refused.begin(), refused.end());
  EXPECT_EQ(receive(*host), refusal);
  ASSERT_TRUE(host->send(Bytes{254}, 5000));
  EXPECT_EQ(receive(*host), Bytes{254});

  {
    HelperProcess second(L"");
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.exit_code(), 3);
  }
  EXPECT_TRUE(helper.still_running());

  ASSERT_TRUE(host->send(Bytes{255}, 5000));
  EXPECT_EQ(helper.exit_code(), 0);
  host.reset();
  // One run, one session log: the refused second instance wrote none.
  auto texts = new_session_logs(logs_before);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(occurrences(texts[0], "Info: Display settings helper shutting down"), 1u) << texts[0];

  logs_before = session_logs();

  HelperProcess restore(L"--restore --no-startup-restore");
  ASSERT_TRUE(restore.started());
  EXPECT_EQ(restore.exit_code(60000), 0);
  texts = new_session_logs(logs_before);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(occurrences(texts[0], "Info: --no-startup-restore is deprecated and ignored."), 1u) << texts[0];
  EXPECT_EQ(occurrences(texts[0], "Info: Display helper started in restore mode (--restore flag)"), 1u);
  EXPECT_EQ(occurrences(texts[0], "Info: Display helper restore mode completed; shutting down"), 1u);
}

}  // namespace
