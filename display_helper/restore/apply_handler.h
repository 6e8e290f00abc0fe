#pragma once

// The Apply command: the helper's own extension keys are taken out of the payload, the rest is
// read as the display configuration, checked against the displays present now, applied through
// the settings manager and verified by reading the state back before the follow-up work is
// handed to the post-apply thread.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display_helper/restore/apply_handler_platform.h"
#include "display_settings/types/display_types.h"

namespace display_helper {

class ServiceState;

struct ApplyExtensions {
  bool hdr_toggle{false};
  std::optional<std::string> virtual_layout;
  std::vector<std::pair<std::string, velkor::Point>> monitor_positions;
  // Present when the exclusion key was taken, also when the list came out empty.
  std::optional<std::vector<std::string>> snapshot_exclusions;
  std::optional<velkor::ActiveTopology> requested_topology;
  // Present when the key held a boolean; an Apply without it leaves the service's flag alone.
  std::optional<bool> always_restore_from_golden;
};

struct ExtractedApply {
  ApplyExtensions extensions;
  // What the configuration reader gets: the object minus the taken keys, compact; the payload
  // unchanged when it was not a JSON object or the extraction stopped early.
  std::string config_text;
};

// Never throws: text that is not JSON, or a non-boolean "wa_hdr_toggle", ends the extraction
// with what was taken before it.
ExtractedApply extract_apply_extensions(const std::string& payload);

// The configuration the helper applies, read from what the extraction left: its device id under
// the one id rule of the host's ids. False with the reader's message when it cannot be read.
bool read_configuration(const std::string& config_text, velkor::SingleDisplayConfiguration& config, std::string& error);

// True when the configuration was applied, also when the synchronous verification did not
// confirm it; error_text is set on failure and emptied on success.
bool handle_apply(ServiceState& state, const HelperPlatform& platform, const std::string& payload,
                  std::string& error_text);

// True when the topology that applying the configuration would produce can be set.
bool soft_validate_configuration(ServiceState& state, const HelperPlatform& platform,
                                 const velkor::SingleDisplayConfiguration& config,
                                 const std::optional<velkor::ActiveTopology>& requested_topology);

// True when the settings manager reports Ok; a valid requested topology is set first.
bool apply_settings(ServiceState& state, const HelperPlatform& platform,
                    const velkor::SingleDisplayConfiguration& config,
                    const std::optional<velkor::ActiveTopology>& requested_topology);

// True when the current display state matches the configuration; a configuration without a
// device id is never confirmed.
bool verify_configuration(ServiceState& state, const velkor::SingleDisplayConfiguration& config);

// Waits of the delayed re-apply checks: three when the configuration turns HDR on (displays
// often drop back a few seconds after HDR comes up), else one.
std::vector<std::chrono::milliseconds> follow_up_delays_for(const velkor::SingleDisplayConfiguration& config);

// Whether a requested refresh rate matches the current one within 0.01 % of the larger rate (at
// least 0.0001 Hz). A zero denominator on either side never matches.
bool refresh_rate_matches(const velkor::DoubleOrRational& requested, const velkor::Rational& current);

}  // namespace display_helper
