/*
 * Reads the display configuration from Windows, first with virtual-mode-aware paths and, when that
 * delivers nothing, once more with the plain flags. Each pass asks for buffer sizes, then lets
 * run_pass repeat the query while it grows the buffers or waits out errors. Whichever pass
 * delivers, the paths leave in the split layout that callers expect. The calling thread sleeps
 * between attempts, so a failing query can block for seconds.
 */
#include <algorithm>
#include <atomic>
#include <chrono>

#include "display_settings/types/logger.h"
#include "display_settings/windows/api_path_layout.h"
#include "display_settings/windows/api_query_format.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor {

namespace {

// Shared by every layer object and thread: it only suppresses dumps of an unchanged result.
std::atomic<std::uint64_t> g_query_fingerprint{0};

constexpr auto kRetrySleep = std::chrono::milliseconds{250};
// Nine attempts that all fail with an ordinary error sleep 9 x 250 ms = 2.25 s, and the plain pass
// can add as much again.
constexpr int kAttemptsPerPass = 9;

// Doubles the wait with each attempt up to a ceiling: attempts 0 to 4 give 25, 50, 100, 200 and
// 400 ms, and from attempt 5 on 800 is cut to 500. Capping the shift keeps it from overflowing for
// large attempt numbers.
std::chrono::milliseconds bufferGrowthBackoff(int attempt) {
  const int shift = std::min(attempt, 5);
  return std::chrono::milliseconds{std::min(25 << shift, 500)};
}

bool meansNoVirtualModeSupport(LONG code) { return code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER; }

// Failed attempts of one pass that were not a buffer shortage, reported in one line.
class QueryFailures {
 public:
  explicit QueryFailures(const WinApiLayerInterface& layer) : layer_(layer) {}

  void add(LONG code) {
    ++count_;
    // Earlier codes are overwritten, so the summary names the last error beside the total count.
    last_error_ = code;
  }

  void report() {
    if (count_ == 0) {
      return;
    }
    VELKOR_LOG(Error, layer_.getErrorString(static_cast<int>(last_error_))
                          << " failed to query display paths and modes (" << count_ << " attempt"
                          << (count_ == 1 ? "" : "s") << ").");
    // Cleared so that a second report without new failures prints nothing.
    count_ = 0;
  }

 private:
  const WinApiLayerInterface& layer_;
  int count_ = 0;
  LONG last_error_ = 0;
};

}  // namespace

std::optional<DisplayConfigQueryResult> WinApiLayer::queryDisplayConfig(QueryType type) const {
  const UINT32 base_flags = type == QueryType::Active     ? QDC_ONLY_ACTIVE_PATHS
                            : type == QueryType::Database ? QDC_DATABASE_CURRENT
                                                          : QDC_ALL_PATHS;
  // Windows fills the topology of a database query, and wants no place for it otherwise.
  DISPLAYCONFIG_TOPOLOGY_ID topology{};
  DISPLAYCONFIG_TOPOLOGY_ID* const topology_out = type == QueryType::Database ? &topology : nullptr;

  // One pass of up to nine attempts with buffers sized by the caller; empty when the pass could
  // not deliver, after its failure summary.
  const auto run_pass = [&](UINT32 flags, UINT32 path_count, UINT32 mode_count,
                            bool virtual_aware) -> std::optional<DisplayConfigQueryResult> {
    std::vector<DISPLAYCONFIG_PATH_INFO> paths(path_count);
    std::vector<DISPLAYCONFIG_MODE_INFO> modes(mode_count);
    QueryFailures failures{*this};
    for (int attempt = 0; attempt < kAttemptsPerPass; ++attempt) {
      // Both counts go in as capacity and come back changed by the platform, so they are reloaded
      // from the vectors on every attempt.
      auto p = static_cast<UINT32>(paths.size());
      auto m = static_cast<UINT32>(modes.size());
      const LONG result = platform_.queryDisplayConfig(flags, &p, paths.data(), &m, modes.data(), topology_out);
      if (result == ERROR_SUCCESS) {
        failures.report();
        // The platform may fill fewer slots than it was given: 4 slots with 2 filled become 2. The
        // minimum keeps resize from adding zeroed entries.
        paths.resize(std::min<std::size_t>(p, paths.size()));
        modes.resize(std::min<std::size_t>(m, modes.size()));
        return DisplayConfigQueryResult{std::move(paths), std::move(modes)};
      }
      if (result == ERROR_INSUFFICIENT_BUFFER) {
        bool grew = false;
        if (p > paths.size()) {
          paths.resize(p);
          grew = true;
        }
        if (m > modes.size()) {
          modes.resize(m);
          grew = true;
        }
        // When the returned counts name no larger size, the sizes are asked for again; taking the
        // maximum means the vectors never shrink here.
        if (!grew) {
          UINT32 new_paths = 0;
          UINT32 new_modes = 0;
          if (platform_.getDisplayConfigBufferSizes(flags, &new_paths, &new_modes) != ERROR_SUCCESS) {
            break;
          }
          paths.resize(std::max<std::size_t>(new_paths, paths.size()));
          modes.resize(std::max<std::size_t>(new_modes, modes.size()));
        }
        platform_.sleep(bufferGrowthBackoff(attempt));
        continue;
      }
      // Repeating the same flags cannot help, so the pass ends at once and its empty result leads
      // to the plain pass below.
      if (virtual_aware && meansNoVirtualModeSupport(result)) {
        VELKOR_LOG(Debug, getErrorString(static_cast<int>(result))
                              << " querying with QDC_VIRTUAL_MODE_AWARE; retrying without it.");
        failures.add(result);
        platform_.sleep(kRetrySleep);
        failures.report();
        return std::nullopt;
      }
      failures.add(result);
      platform_.sleep(kRetrySleep);
    }
    failures.report();
    return std::nullopt;
  };

  std::optional<DisplayConfigQueryResult> result;
  bool virtual_aware = true;
  {
    const UINT32 flags = base_flags | QDC_VIRTUAL_MODE_AWARE;
    UINT32 path_count = 0;
    UINT32 mode_count = 0;
    const LONG sizes = platform_.getDisplayConfigBufferSizes(flags, &path_count, &mode_count);
    if (sizes == ERROR_SUCCESS) {
      result = run_pass(flags, path_count, mode_count, true);
    } else if (meansNoVirtualModeSupport(sizes)) {
      VELKOR_LOG(Debug, getErrorString(static_cast<int>(sizes))
                            << " getting buffer sizes with QDC_VIRTUAL_MODE_AWARE; retrying without it.");
    } else {
      VELKOR_LOG(Error, getErrorString(static_cast<int>(sizes)) << " failed 'to get display buffer size's!");
      platform_.sleep(kRetrySleep);
    }
  }
  // Reached after any failure of the first pass, not just missing virtual-mode support.
  if (!result) {
    virtual_aware = false;
    UINT32 path_count = 0;
    UINT32 mode_count = 0;
    const LONG sizes = platform_.getDisplayConfigBufferSizes(base_flags, &path_count, &mode_count);
    if (sizes != ERROR_SUCCESS) {
      VELKOR_LOG(Error, getErrorString(static_cast<int>(sizes)) << " failed 'to get display buffer size's!");
      platform_.sleep(kRetrySleep);
      return std::nullopt;
    }
    result = run_pass(base_flags, path_count, mode_count, false);
    if (!result) {
      VELKOR_LOG(Error, "Giving up after retries while querying display config.");
      return std::nullopt;
    }
  }
  // Everything above the layer reads the split layout.
  path_layout::classicToSplit(result->paths, virtual_aware);

  const std::uint64_t fingerprint = query_format::fingerprint(*result);
  // Exchange stores the new value and returns the old one in a single step, so of two threads
  // bringing the same new result only one logs it. Just the last fingerprint is kept: differing
  // results A, B, A are dumped three times.
  if (g_query_fingerprint.exchange(fingerprint) != fingerprint) {
    VELKOR_LOG(Verbose, query_format::dump(*result, type, virtual_aware));
  }
  return result;
}

}  // namespace velkor
