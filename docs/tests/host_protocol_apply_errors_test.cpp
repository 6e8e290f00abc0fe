// The page's table of Apply refusals: for each cause it names, the real command worker and Apply
// handler, over a two-display desk, answer an Apply of that kind with the text the page gives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "display_helper/restore/tests/restore_attempt_test_support.h"
#include "display_helper/service/command_worker.h"
#include "display_helper/service/command_worker_bindings_restore.h"
#include "display_helper/state/control_protocol.h"
#include "docs/tests/page_reader.h"

namespace display_helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Row {
  std::string cause;
  std::string text;
};

std::vector<Row> page_rows() {
  std::ifstream in(TOLVANE_HOST_PROTOCOL_PAGE, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<Row> rows;
  for (const auto& table : docs_check::read_page(text).tables) {
    if (table.name != "apply-errors") {
      continue;
    }
    for (const auto& cells : table.rows) {
      if (cells.size() >= 2) {
        rows.push_back({cells[0], cells[1]});
      }
    }
  }
  return rows;
}

const std::vector<Row>& rows() {
  static const auto read = page_rows();
  return read;
}

std::string apply_payload(const std::string& device, const std::string& prep) {
  return R"({"device_id": ")" + device + R"(", "device_prep": ")" + prep +
         R"(", "resolution": {"width": 1280, "height": 720}, "refresh_rate": null, "hdr_state": null})";
}

class PageApplyError : public testing::RestoreFixture, public ::testing::WithParamInterface<std::size_t> {
 protected:
  PageApplyError() {
    two_extended_displays();
    // The settings planning starts from the primary display the library enumerates.
    scene.devices[0].info = velkor::EnumeratedDeviceInfo{};
    scene.devices[0].info->primary = true;
    scene.devices[1].info = velkor::EnumeratedDeviceInfo{};
  }

  // The one reply of the worker to an Apply carrying `payload`.
  std::vector<Bytes> apply(const std::string& payload, bool topology_valid) {
    std::vector<Bytes> replies;
    RestoreOperations ops(recording_platform(topology_valid));
    const ReplySender send = [&replies](std::span<const std::uint8_t> bytes) {
      replies.emplace_back(bytes.begin(), bytes.end());
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    handle_control_message(
        *state, ops, &running, send,
        encode_plain_message(static_cast<std::uint8_t>(MessageType::Apply), {bytes, payload.size()}));
    return replies;
  }

  // What makes the helper refuse for each cause the page names.
  std::vector<Bytes> refuse_for(const std::string& cause) {
    if (cause == "payload") {
      return apply("{}", true);
    }
    if (cause == "validation") {
      // {b} alone on the desktop is a topology change, which Windows refuses here.
      return apply(apply_payload("{b}", "EnsureOnlyDisplay"), false);
    }
    if (cause == "apply") {
      ON_CALL(*manager, applySettings(::testing::_))
          .WillByDefault(::testing::Return(velkor::ApplySettingsResult::DisplayModesFailed));
      return apply(apply_payload("{a}", "VerifyOnly"), true);
    }
    ADD_FAILURE() << "no way to make the helper refuse for the cause \"" << cause << "\"";
    return {};
  }
};

TEST_P(PageApplyError, IsTheTextTheHelperAnswers) {
  const auto& row = rows().at(GetParam());
  EXPECT_THAT(refuse_for(row.cause), ::testing::ElementsAre(encode_apply_result(false, row.text)))
      << "the cause \"" << row.cause << "\" of the page's apply-errors table";
}

INSTANTIATE_TEST_SUITE_P(Page, PageApplyError, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const auto& info) { return rows().at(info.param).cause; });

TEST(PageApplyErrors, TheTableIsOnThePage) { EXPECT_EQ(rows().size(), 3u); }

}  // namespace
}  // namespace display_helper
