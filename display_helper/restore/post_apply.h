#pragma once

// Follow-up work of a successful Apply, off the command worker: delayed checks that the
// configuration still holds (re-applying it when Windows or the driver undid it), the shell
// refresh, the HDR blank workaround and the requested display origins.

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "display_helper/restore/apply_handler_platform.h"
#include "display_settings/types/display_types.h"
#include "display_settings/windows/win_display_device_interface.h"

namespace display_helper {

class ServiceState;

struct PostApplyRequest {
  // Both needed for the settle wait before the follow-up work.
  bool settle_first{false};
  std::optional<std::string> settle_label;
  bool hdr_toggle{false};
  std::optional<std::string> virtual_layout;  // logged only
  std::vector<std::pair<std::string, velkor::Point>> monitor_positions;
  std::vector<std::chrono::milliseconds> follow_up_delays;
};

inline constexpr std::chrono::milliseconds kHdrBlankDelay{1000};

// Moves one display's desktop origin as a change of the helper's own, with the display-stack
// recovery off for the call: a move Windows refuses must not jog the whole topology. False when
// the stack is not there, or the move failed or threw. The post-apply step and the restore both
// move displays this way.
bool move_display_to_origin(ServiceState& state, const HelperPlatform& platform, const std::string& device_id,
                            const velkor::Point& origin);
// The same for several displays at once, in one configuration change: what a restore puts back.
bool move_displays_to_origins(ServiceState& state, const HelperPlatform& platform,
                              const velkor::DisplayOriginMap& origins);

// Joins the running post-apply thread, then starts a new one that owns the request.
void schedule_post_apply_tasks(ServiceState& state, const HelperPlatform& platform, PostApplyRequest request);

// Stops and joins the post-apply thread when it runs (with a debug line); else nothing.
void join_post_apply(ServiceState& state);

// Replaces delayed_reapply_thread with a worker re-checking the last applied configuration after
// each delay (each measured from the end of the previous check). `after_last` runs on that
// thread once every delay has passed, unless the worker was stopped or a restore became pending.
void start_delayed_reapply(ServiceState& state, const HelperPlatform& platform,
                           std::vector<std::chrono::milliseconds> delays, std::function<void()> after_last = {});

// Thread bodies; public so a test can run one on its own thread.
void post_apply_task(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                     const PostApplyRequest& request);
// True when it ran through every delay; false when a stop or a pending restore ended it.
bool delayed_reapply_worker(std::stop_token stop, ServiceState& state, const HelperPlatform& platform,
                            const std::vector<std::chrono::milliseconds>& delays);
void hdr_blank_worker(std::stop_token stop, ServiceState& state);

}  // namespace display_helper
