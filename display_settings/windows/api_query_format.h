#pragma once

// The identity fingerprint of a display configuration query and its verbose dump. The
// fingerprint only decides whether a dump is written, so an unchanged configuration is dumped
// once and not on every query.

#include <windows.h>

#include <cstdint>
#include <string>

#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor::query_format {

// Over the counts, the adapter, source and target ids and flags of the paths and the ids and types
// of the modes; mode contents, positions and refresh rates are not part of it.
[[nodiscard]] std::uint64_t fingerprint(const DisplayConfigQueryResult& result);

// `virtual_aware` names the pass that delivered the result.
[[nodiscard]] std::string dump(const DisplayConfigQueryResult& result, QueryType type, bool virtual_aware);

}  // namespace velkor::query_format
