/*
 * Builds the text by appending the parts of a snapshot in a fixed order: topology, modes, HDR
 * states, primary and, when present, origins. Nothing is escaped or validated, so the result is
 * for reading, not for parsing back.
 */
#include "display_helper/snapshots/signature.h"

#include <algorithm>
#include <vector>

namespace display_helper {

std::string snapshot_signature(const DisplaySnapshot& snapshot) {
  std::string text;
  text.reserve(1024);
  text += "T:";
  for (const auto& group : snapshot.topology) {
    // A copy, so the snapshot keeps its order: {b,a} and {a,b} both give [a,b]. The groups
    // themselves are not reordered, so [a][b] and [b][a] differ.
    std::vector<std::string> sorted = group;
    std::sort(sorted.begin(), sorted.end());
    text += '[';
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i > 0) {
        text += ',';
      }
      text += sorted[i];
    }
    text += ']';
  }
  text += ";M:";
  for (const auto& [id, mode] : snapshot.modes) {
    text += id;
    text += '=';
    text += std::to_string(mode.resolution.width);
    text += 'x';
    text += std::to_string(mode.resolution.height);
    text += '@';
    // The rate stays an exact fraction: 60000/1001 is not rounded to 60.
    text += std::to_string(mode.refresh_rate.numerator);
    text += '/';
    text += std::to_string(mode.refresh_rate.denominator);
    text += ';';
  }
  text += ";H:";
  for (const auto& [id, state] : snapshot.hdr_states) {
    text += id;
    text += '=';
    // No value is a state of its own, kept apart from off.
    if (!state) {
      text += "unknown";
    } else if (*state == velkor::HdrState::Enabled) {
      text += "on";
    } else {
      text += "off";
    }
    text += ';';
  }
  text += ";P:";
  text += snapshot.primary_device;
  if (snapshot.origins) {
    // Only when recorded, so the signature of a snapshot without origins reads as it always did.
    text += ";O:";
    for (const auto& [id, origin] : *snapshot.origins) {
      text += id;
      text += '=';
      text += std::to_string(origin.x);
      text += ',';
      text += std::to_string(origin.y);
      text += ';';
    }
  }
  return text;
}

}  // namespace display_helper
