#include "display_settings/windows/api_query_format.h"

#include <cstdio>
#include <sstream>

namespace velkor::query_format {

namespace {

// The running value enters the sum through its shifts, so the result depends on the order of the
// values as well as on the values themselves.
void combine(std::uint64_t& h, std::uint64_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); }

std::string hex8(std::uint32_t value) {
  char text[16];
  // Pads to eight upper-case digits, so 1 gives 00000001; with the terminator that is nine of the
  // 16 bytes.
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(value));
  return text;
}

// The bracket is left open here; dump() appends the index and closes it.
const char kSeparator[] = "----------------------------------------[index: ";

void writeAdapter(std::ostringstream& out, const LUID& id) {
  // The high part of a LUID is signed and the low part unsigned, so a high part of -1 prints as
  // -1.
  out << "    adapterId: [" << static_cast<std::int32_t>(id.HighPart) << ", " << static_cast<std::uint32_t>(id.LowPart)
      << "]\n";
}

// Prints each index word both as halves and as a whole, which are two views of the same 32 bits.
// In a split path with clone group 0xFFFF and source index 1, the whole reads 131071 (0x0001FFFF),
// so which view is meaningful depends on the path's flags.
void writePath(std::ostringstream& out, const DISPLAYCONFIG_PATH_INFO& path) {
  const auto& source = path.sourceInfo;
  const auto& target = path.targetInfo;
  out << "sourceInfo:\n";
  writeAdapter(out, source.adapterId);
  out << "    id: " << source.id << '\n'
      << "        cloneGroupId: " << static_cast<std::uint32_t>(source.cloneGroupId) << '\n'
      << "        sourceModeInfoIdx: " << static_cast<std::uint32_t>(source.sourceModeInfoIdx) << '\n'
      << "        modeInfoIdx: " << source.modeInfoIdx << '\n'
      << "    statusFlags: 0x" << hex8(source.statusFlags) << '\n'
      << "targetInfo:\n";
  writeAdapter(out, target.adapterId);
  out << "    id: " << target.id << '\n'
      << "        desktopModeInfoIdx: " << static_cast<std::uint32_t>(target.desktopModeInfoIdx) << '\n'
      << "        targetModeInfoIdx: " << static_cast<std::uint32_t>(target.targetModeInfoIdx) << '\n'
      << "        modeInfoIdx: " << target.modeInfoIdx << '\n'
      << "    outputTechnology:  0x" << hex8(static_cast<std::uint32_t>(target.outputTechnology)) << '\n'
      << "    rotation: 0x" << hex8(static_cast<std::uint32_t>(target.rotation)) << '\n'
      << "    scaling: 0x" << hex8(static_cast<std::uint32_t>(target.scaling)) << '\n'
      << "    refreshRate: " << target.refreshRate.Numerator << "/" << target.refreshRate.Denominator << '\n'
      << "    scanLineOrdering: 0x" << hex8(static_cast<std::uint32_t>(target.scanLineOrdering)) << '\n'
      << "    targetAvailable: 0x" << hex8(static_cast<std::uint32_t>(target.targetAvailable)) << '\n'
      << "    statusFlags: 0x" << hex8(target.statusFlags) << '\n'
      << "flags: 0x" << hex8(path.flags);
}

void writeMode(std::ostringstream& out, const DISPLAYCONFIG_MODE_INFO& mode) {
  // The info type says which member of the union is filled, so it has to be checked before one is
  // read.
  switch (mode.infoType) {
    case DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE: {
      const auto& source = mode.sourceMode;
      out << "width: " << source.width << '\n'
          << "height: " << source.height << '\n'
          << "pixelFormat: " << static_cast<std::uint32_t>(source.pixelFormat) << '\n'
          << "position: [" << static_cast<std::int32_t>(source.position.x) << ", "
          << static_cast<std::int32_t>(source.position.y) << "]";
      return;
    }
    case DISPLAYCONFIG_MODE_INFO_TYPE_TARGET: {
      const auto& signal = mode.targetMode.targetVideoSignalInfo;
      out << "pixelRate: " << static_cast<std::uint64_t>(signal.pixelRate) << '\n'
          << "hSyncFreq: " << signal.hSyncFreq.Numerator << "/" << signal.hSyncFreq.Denominator << '\n'
          << "vSyncFreq: " << signal.vSyncFreq.Numerator << "/" << signal.vSyncFreq.Denominator << '\n'
          << "activeSize: [" << signal.activeSize.cx << ", " << signal.activeSize.cy << "]\n"
          << "totalSize: [" << signal.totalSize.cx << ", " << signal.totalSize.cy << "]\n"
          << "videoStandard: " << static_cast<std::uint32_t>(signal.videoStandard) << '\n'
          << "scanLineOrdering: " << static_cast<std::uint32_t>(signal.scanLineOrdering);
      return;
    }
    // This type and unknown ones get a fixed text, so each mode still has an entry under its
    // index.
    case DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE:
      out << "NOT SUPPORTED BY COMPILER YET...";
      return;
    default:
      out << "NOT IMPLEMENTED YET...";
      return;
  }
}

}  // namespace

std::uint64_t fingerprint(const DisplayConfigQueryResult& result) {
  // Seeds the value with both counts. The path count is multiplied first, so that one path with
  // two modes and two paths with one mode start from different values.
  std::uint64_t h = static_cast<std::uint64_t>(result.modes.size()) ^
                    (static_cast<std::uint64_t>(result.paths.size()) * 0x4E67C6A7ull);
  for (const auto& path : result.paths) {
    // The signed high part is sign-extended to 64 bits, so -1 enters as all ones, while the other
    // values are zero-extended.
    combine(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(path.sourceInfo.adapterId.HighPart)));
    combine(h, static_cast<std::uint32_t>(path.sourceInfo.adapterId.LowPart));
    combine(h, path.sourceInfo.id);
    combine(h, path.targetInfo.id);
    combine(h, path.flags);
  }
  // Only the id and type of a mode enter. Results that differ in nothing but a resolution,
  // position or refresh rate have the same fingerprint, so equal values do not prove equal
  // results.
  for (const auto& mode : result.modes) {
    combine(h, mode.id);
    combine(h, static_cast<std::uint32_t>(mode.infoType));
  }
  return h;
}

std::string dump(const DisplayConfigQueryResult& result, QueryType type, bool virtual_aware) {
  std::ostringstream out;
  out << "Result of "
      << (type == QueryType::Active     ? "ACTIVE"
          : type == QueryType::Database ? "DATABASE"
                                        : "ALL")
      << " display config (" << (virtual_aware ? "virtual-aware" : "compat") << "):\n";
  out << "\nGot " << result.paths.size() << " path(s):";
  for (std::size_t i = 0; i < result.paths.size(); ++i) {
    out << '\n' << kSeparator << i << "]\n";
    writePath(out, result.paths[i]);
  }
  if (!result.paths.empty()) {
    out << "\n\n";
  }
  out << "Got " << result.modes.size() << " mode(s):";
  for (std::size_t j = 0; j < result.modes.size(); ++j) {
    out << '\n' << kSeparator << j << "]\n";
    writeMode(out, result.modes[j]);
  }
  out << '\n';
  return out.str();
}

}  // namespace velkor::query_format
