// Snapshot files from a hostile or damaged disk, through the reader and the loader's filtering.
// The first input byte chooses which of five displays are present (bits 0-4) and which of them
// are excluded, spelled as the host may spell them (bits 5-7 pick three); the rest is the file.
// Properties: a loaded snapshot keeps at least one group, no empty group and only present,
// allowed displays, all of them from the file, and origins (when the file has them) for exactly
// those; the reader's record, written and read back, is equal, origins included; a text that is
// no snapshot file is refused with the reader's own error and nothing else.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/snapshots/fuzz/fake_desk.h"
#include "display_helper/snapshots/snapshot.h"
#include "display_helper/snapshots/snapshot_files.h"

namespace display_helper::fuzzing {
namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

const std::vector<std::string> kDisplays = {"{a}", "{b}", "{c}", "{d}", "{e}"};
const std::vector<std::string> kExclusionSpellings = {" {A} ", "{c}\t", "{E}"};

}  // namespace
}  // namespace display_helper::fuzzing

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  display_helper::fuzzing::silence_library_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace display_helper;
  using namespace display_helper::fuzzing;
  if (size == 0) {
    return 0;
  }
  static const auto path = std::filesystem::temp_directory_path() / ("snapshot_fuzz_" + std::to_string(getpid()));
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  std::vector<std::string> present_ids;
  for (std::size_t i = 0; i < kDisplays.size(); ++i) {
    if (data[0] & (1u << i)) {
      present_ids.push_back(kDisplays[i]);
    }
  }
  std::vector<std::string> exclusions;
  for (std::size_t i = 0; i < kExclusionSpellings.size(); ++i) {
    if (data[0] & (0x20u << i)) {
      exclusions.push_back(kExclusionSpellings[i]);
    }
  }
  ServiceState state(fake_desk_stack(std::make_shared<FakeDesk>(present_ids)), std::make_shared<FuzzClock>());
  set_snapshot_exclusions(state, exclusions);

  std::set<std::string> excluded;
  for (const auto& id : exclusions) {
    excluded.insert(normalize_device_id(id));
  }
  std::set<std::string> present;
  for (const auto& id : present_ids) {
    if (!excluded.contains(id)) {
      present.insert(id);
    }
  }

  DisplaySnapshot unfiltered;
  std::optional<DisplaySnapshot> loaded;
  try {
    unfiltered = parse_snapshot_text(text);
    loaded = load_display_snapshot(state, path);
  } catch (const SnapshotTextError&) {
    return 0;  // no snapshot file: refused whole, as the reader documents
  }

  // Whatever the reader takes, the writer writes in a form the reader takes back the same.
  const auto again = parse_snapshot_text(snapshot_text(unfiltered));
  check(again == unfiltered && again.origins == unfiltered.origins);
  if (!loaded) {
    return 0;
  }
  const auto allowed = [&](const std::string& id) { return is_device_allowed(id, present, excluded); };
  check(!loaded->topology.empty());
  std::set<std::string> file_ids;
  for (const auto& group : unfiltered.topology) {
    file_ids.insert(group.begin(), group.end());
  }
  for (const auto& group : loaded->topology) {
    check(!group.empty());
    for (const auto& id : group) {
      check(allowed(id) && file_ids.contains(id));
    }
  }
  for (const auto& entry : loaded->modes) {
    check(allowed(entry.first) && unfiltered.modes.at(entry.first) == entry.second);
  }
  for (const auto& entry : loaded->hdr_states) {
    check(allowed(entry.first) && unfiltered.hdr_states.at(entry.first) == entry.second);
  }
  check(loaded->primary_device.empty() ||
        (allowed(loaded->primary_device) && loaded->primary_device == unfiltered.primary_device));
  // Origins, when the file has them, name exactly the kept displays, each as the file placed it.
  check(loaded->origins.has_value() == unfiltered.origins.has_value());
  if (loaded->origins) {
    std::set<std::string> kept;
    for (const auto& group : loaded->topology) {
      kept.insert(group.begin(), group.end());
    }
    for (const auto& entry : *loaded->origins) {
      check(kept.contains(entry.first) && unfiltered.origins->at(entry.first) == entry.second);
    }
    check(loaded->origins->size() == kept.size());
  }
  return 0;
}
