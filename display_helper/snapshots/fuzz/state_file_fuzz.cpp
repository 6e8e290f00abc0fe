// The state file "ostrilo_state.json" from a hostile or damaged disk: the input is the file.
// Properties: the reader never throws, empties the list on every refusal, and the list it hands
// over is stored sorted, unique, non-empty and normalised.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "display_helper/snapshots/device_exclusions.h"
#include "display_helper/state/service_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace display_helper;
  static const auto path = std::filesystem::temp_directory_path() / ("state_file_fuzz_" + std::to_string(getpid()));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::string> ids{"left over"};
  const bool named = load_snapshot_exclusions(path, ids);
  if (!named && !ids.empty()) {
    std::abort();
  }
  ServiceState state;
  set_snapshot_exclusions(state, ids);
  const auto stored = copy_snapshot_exclusions(state);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].empty() || normalize_device_id(stored[i]) != stored[i] || (i > 0 && !(stored[i - 1] < stored[i]))) {
      std::abort();
    }
  }
  return 0;
}
