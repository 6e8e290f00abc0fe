// The page's examples of what survives a restart: each is a start of the display helper over a
// scratch snapshot folder holding the files it names, through the helper's own start-up.

#include <filesystem>
#include <string>

#include "display_helper/service/service_loop_startup.h"
#include "display_helper/snapshots/snapshot_files.h"
#include "display_helper/state/service_state.h"
#include "docs/tests/check_support.h"
#include "logging/tests/test_support.h"

namespace docs_check {

Problems check_restart(const Example& example) {
  Problems problems;
  Block block(example.body, {"files", "record", "owed"}, problems);
  const logging::testing::TempFolder folder;
  const auto paths = display_helper::make_snapshot_paths(folder.path());
  display_helper::ServiceState state;
  state.golden_snapshot_path = paths.golden;
  state.current_snapshot_path = paths.current;
  state.previous_snapshot_path = paths.previous;
  state.restore_record_path = paths.restore_record;
  for (const auto& name : words(block.text("files"), ',')) {
    const auto path = folder.path() / name;
    if (path != paths.golden && path != paths.current && path != paths.previous) {
      problems.push_back(name + " is no snapshot file of the helper");
      continue;
    }
    logging::testing::write_file(path, "a snapshot");
  }
  if (const auto record = block.text("record"); record != "none") {
    logging::testing::write_file(paths.restore_record, record);
  }
  display_helper::StartupCalls calls;
  // Every file counts as usable: what is owed is the subject here, not the files' text.
  calls.prepare_session_snapshot = [](display_helper::ServiceState&, const std::filesystem::path&) { return true; };
  display_helper::adopt_session_snapshots(state, {folder.path()}, calls);
  expect_equal(problems, "owed", block.text("owed"), std::string(state.restore.owed() ? "yes" : "no"));
  return problems;
}

}  // namespace docs_check
