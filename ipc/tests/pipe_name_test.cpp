#include "ipc/pipe_name.h"

#include <gtest/gtest.h>

namespace platf::dxgi {
namespace {

struct PrefixCase {
  const char* label;
  std::wstring name;
  std::wstring expected;
};

class PipePrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(PipePrefixTest, GivesTheFullName) { EXPECT_EQ(with_pipe_prefix(GetParam().name), GetParam().expected); }

// The whole prefix must stand at the very start to count: x\\.\pipe\y still gets one, and so does
// \\.\pipeA, which lacks the closing backslash. An empty name gives the bare prefix.
INSTANTIATE_TEST_SUITE_P(
    Names, PipePrefixTest,
    ::testing::Values(PrefixCase{"bare", L"tolvane_display_helper", L"\\\\.\\pipe\\tolvane_display_helper"},
                      PrefixCase{"already_prefixed", L"\\\\.\\pipe\\tolvane_display_helper",
                                 L"\\\\.\\pipe\\tolvane_display_helper"},
                      PrefixCase{"prefix_inside", L"x\\\\.\\pipe\\y", L"\\\\.\\pipe\\x\\\\.\\pipe\\y"},
                      PrefixCase{"prefix_without_backslashes", L"\\\\.\\pipeA", L"\\\\.\\pipe\\\\\\.\\pipeA"},
                      PrefixCase{"braced_guid", L"{0A1B2C3D-0000-1111-2222-333344445555}",
                                 L"\\\\.\\pipe\\{0A1B2C3D-0000-1111-2222-333344445555}"},
                      PrefixCase{"empty", L"", L"\\\\.\\pipe\\"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace platf::dxgi
