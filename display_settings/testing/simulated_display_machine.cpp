/*
 * Keeps the simulated machine's displays, adapters, stored layouts and scripted faults, and
 * answers the display API calls from them. Adapters and displays are known by their index, which
 * is also the index into a MachineState snapshot, so an adapter must be added before its displays
 * and a display before it is activated. Changes to a whole desktop are worked out on a copy from
 * currentState and written back by restoreState. The calls of the layer face check the scripted
 * faults first; queries and set calls then pass through layer_, which works over the machine's own
 * platform calls. Layouts are stored twice, by the set of connected displays and by how the lit
 * ones share sources.
 */
#include "display_settings/testing/simulated_display_machine.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "display_settings/windows/api_error_text.h"
#include "display_settings/windows/win_api_layer.h"

namespace velkor::testing {

namespace {

// LUID is a plain Windows struct without an equality operator, so both halves are compared by
// hand.
bool sameLuid(const LUID& lhs, const LUID& rhs) { return lhs.LowPart == rhs.LowPart && lhs.HighPart == rhs.HighPart; }

}  // namespace

// The real API layer over the machine's platform calls. Its error texts are the machine's, so
// log lines read the same whichever level wrote them, and its recoveries are counted.
class SimulatedDisplayMachine::StageLayer : public WinApiLayer {
 public:
  explicit StageLayer(SimulatedDisplayMachine& machine) : WinApiLayer(machine.platform()), machine_(machine) {}

  [[nodiscard]] std::string getErrorString(int error_code) const override {
    return machine_.getErrorString(error_code);
  }

  // Counts the recovery before running it, whether it was asked for through the machine or started
  // inside the layer.
  void recoverDisplayStack() override {
    ++machine_.recover_calls_;
    WinApiLayer::recoverDisplayStack();
  }

 private:
  // Not owned: the machine holds this layer through layer_, so the reference must not be used
  // beyond the machine's life.
  SimulatedDisplayMachine& machine_;
};

// A quarter turn either way swaps the sides, so 1920x1080 becomes 1080x1920; identity and 180
// degrees leave the size alone. Applying it twice gives the first size back, so it converts in
// both directions.
Resolution rotatedSize(const Resolution& size, DISPLAYCONFIG_ROTATION rotation) {
  const bool sideways = rotation == DISPLAYCONFIG_ROTATION_ROTATE90 || rotation == DISPLAYCONFIG_ROTATION_ROTATE270;
  return sideways ? Resolution{size.height, size.width} : size;
}

// The mode holds the desktop's size as seen after rotation, while the timing is what the panel is
// driven with. A desktop of 1080x1920 turned by 90 degrees therefore has a 1920x1080 timing. A
// scaled timing is taken as it stands and is not rotated.
Resolution timingOf(const SimDisplayState& state) {
  return state.scaled_timing ? *state.scaled_timing : rotatedSize(state.mode.resolution, state.rotation);
}

SimulatedDisplayMachine::SimulatedDisplayMachine() : layer_(std::make_unique<StageLayer>(*this)) {}

SimulatedDisplayMachine::~SimulatedDisplayMachine() = default;

// --- building ---------------------------------------------------------------------------

std::size_t SimulatedDisplayMachine::addAdapter(LUID luid, std::uint32_t source_count) {
  adapters_.push_back({luid, source_count});
  return adapters_.size() - 1;
}

std::size_t SimulatedDisplayMachine::addDisplay(std::size_t adapter, SimMonitor monitor) {
  // Checked here because later code indexes adapters_ with the stored adapter without a check of
  // its own.
  if (adapter >= adapters_.size()) {
    throw std::out_of_range{"no such simulated adapter"};
  }
  Display display{};
  display.adapter = adapter;
  // Target ids follow the order of adding, across all adapters: the third display gets 102. An id
  // is thus unique on the whole machine.
  display.target_id = static_cast<std::uint32_t>(100 + displays_.size());
  display.monitor = std::move(monitor);
  displays_.push_back(std::move(display));
  // Must come after the push, since the connected set is read from displays_.
  rememberNewConnectedSet();
  return displays_.size() - 1;
}

// Puts a display straight onto a source, with no check for overlaps and no save to the database.
// Two displays of one adapter given the same source id become clones. Both range checks throw
// before anything is changed.
void SimulatedDisplayMachine::activate(std::size_t display, std::uint32_t source_id, DisplayMode mode, Point position,
                                       DISPLAYCONFIG_ROTATION rotation, std::optional<Resolution> scaled_timing) {
  auto& target = displays_.at(display);
  if (source_id >= adapters_[target.adapter].source_count) {
    throw std::out_of_range{"no such simulated source"};
  }
  target.state.source_id = source_id;
  target.state.mode = mode;
  target.state.position = position;
  target.state.rotation = rotation;
  target.state.scaled_timing = scaled_timing;
  // Kept apart from the state so that the mode is still known once the display is dark.
  target.last_mode = mode;
}

// Having a source id is what makes a display active. Mode, position and rotation stay in the state
// untouched.
void SimulatedDisplayMachine::deactivate(std::size_t display) { displays_.at(display).state.source_id.reset(); }

// Drops the display, then looks for a desktop for those that remain: first the configuration
// stored for exactly this connected set, then a layout remembered for the same grouping of
// displays, and last a newly arranged one. Availability must be cleared first, because it decides
// which connected set is looked up.
void SimulatedDisplayMachine::unplug(std::size_t display) {
  auto& target = displays_.at(display);
  target.state.available = false;
  target.state.source_id.reset();
  if (const auto* known = configurationOfConnected(); known != nullptr) {
    restoreState(*known);
    return;
  }
  MachineState next = currentState();
  const bool none_left = activeDisplays().empty();
  // With other displays still lit, their sources stay as they are. Only when the unplugged one was
  // the last lit display are all the connected ones switched on.
  if (none_left) {
    extendEveryConnectedDisplay(next);
  }
  // The lookup key comes from the sources in next, so this has to follow the extension above. A
  // hit replaces the modes and positions that the extension chose.
  if (!applyRememberedLayout(next)) {
    if (none_left) {
      static_cast<void>(settleModes(next, true));
    } else {
      // The desktop nearest the old origin becomes the primary one; the others keep their places
      // around it, closing the gap the unplugged one left.
      arrangeLayout(next);
    }
  }
  restoreState(next);
  // A desktop with nothing lit is not saved here, so it cannot become the stored configuration of
  // the remaining set.
  if (!activeDisplays().empty()) {
    saveToDatabase();
  }
}

// Every connected display on a source of its own, laid out left to right in its last mode.
void SimulatedDisplayMachine::extendEveryConnectedDisplay(MachineState& next) const {
  std::set<std::size_t> connected;
  for (std::size_t index = 0; index < next.size(); ++index) {
    if (next[index].available) {
      connected.insert(index);
    }
  }
  extendAfresh(next, connected);
}

// Clears every source, then hands them out in display order, counting from 0 on each adapter.
// Members 0 and 1 on adapter 0 and member 2 on adapter 1 give (0,0), (0,1), (1,0). Once an adapter
// has run out of sources, its further members stay dark. A clone puts all members of an adapter on
// source 0 and lists that source once. Modes and positions are left to the caller.
std::vector<std::pair<std::size_t, std::uint32_t>> SimulatedDisplayMachine::giveSources(
    MachineState& next, const std::set<std::size_t>& members, bool cloned) const {
  std::vector<std::pair<std::size_t, std::uint32_t>> sources;
  std::map<std::size_t, std::uint32_t> next_source;
  for (std::size_t index = 0; index < next.size(); ++index) {
    next[index].source_id.reset();
    const auto adapter = displays_[index].adapter;
    if (members.count(index) == 0) {
      continue;
    }
    if (cloned) {
      next[index].source_id = 0;
      if (std::find(sources.begin(), sources.end(), std::make_pair(adapter, 0U)) == sources.end()) {
        sources.emplace_back(adapter, 0U);
      }
    } else if (next_source[adapter] < adapters_[adapter].source_count) {
      next[index].source_id = next_source[adapter]++;
      sources.emplace_back(adapter, *next[index].source_id);
    }
  }
  return sources;
}

// Starts the lit displays without rotation or scaling, so nothing of an earlier layout carries
// over. Displays that got no source keep their old values.
void SimulatedDisplayMachine::extendAfresh(MachineState& next, const std::set<std::size_t>& members) const {
  const auto sources = giveSources(next, members, false);
  for (auto& state : next) {
    if (state.source_id) {
      state.rotation = DISPLAYCONFIG_ROTATION_IDENTITY;
      state.scaled_timing.reset();
    }
  }
  layOutLeftToRight(next, sources);
}

// Finds a layout by which displays share a source, not by source number, and fills in everything
// but the source ids, which the caller must have set already. When there is no such layout, next
// is left untouched.
bool SimulatedDisplayMachine::applyRememberedLayout(MachineState& next) const {
  const auto layout = topology_layouts_.find(topologyKeyOf(next));
  if (layout == topology_layouts_.end()) {
    return false;
  }
  for (const auto& [index, remembered] : layout->second.displays) {
    next[index].mode = remembered.mode;
    next[index].position = remembered.position;
    next[index].rotation = remembered.rotation;
    next[index].scaled_timing = remembered.scaled_timing;
  }
  return true;
}

// Makes the display available but does not light it: unplugging took its source away, and none is
// given back here.
void SimulatedDisplayMachine::plug(std::size_t display) {
  displays_.at(display).state.available = true;
  rememberNewConnectedSet();
}

// Writes nothing until a first configuration has been saved, so a machine can be built display by
// display without filling the database. After that, a connected set seen for the first time is
// stored as it stands: with {0} saved, plugging in display 1 stores {0, 1} with display 1 still
// dark. A set already known keeps its configuration.
void SimulatedDisplayMachine::rememberNewConnectedSet() {
  if (!configurations_.empty() && configurationOfConnected() == nullptr) {
    saveToDatabase();
  }
}

void SimulatedDisplayMachine::setHdr(std::size_t display, HdrState state) { displays_.at(display).state.hdr = state; }

SimDisplayFaults& SimulatedDisplayMachine::faults(std::size_t display) { return displays_.at(display).faults; }

SimMonitor& SimulatedDisplayMachine::monitor(std::size_t display) { return displays_.at(display).monitor; }

const SimMonitor& SimulatedDisplayMachine::monitor(std::size_t display) const { return displays_.at(display).monitor; }

// Stores the whole state under the connected set, replacing the earlier one, and the lit displays'
// layout under their grouping. The second entry does not depend on what else is connected: a
// side-by-side layout of displays 0 and 1 is found again after a third display is plugged in but
// left dark.
void SimulatedDisplayMachine::saveToDatabase() {
  const auto state = currentState();
  configurations_[connectedSet()] = state;
  RememberedLayout layout;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (state[index].source_id) {
      layout.displays[index] = {state[index].mode, state[index].position, state[index].rotation,
                                state[index].scaled_timing};
    }
  }
  if (!layout.displays.empty()) {
    topology_layouts_[topologyKeyOf(state)] = layout;
  }
}

// Clears only the layouts kept by grouping; the configurations kept by connected set remain.
void SimulatedDisplayMachine::forgetTopologyDatabase() { topology_layouts_.clear(); }

SimulatedDisplayMachine::ConnectedSet SimulatedDisplayMachine::connectedSet() const {
  ConnectedSet connected;
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    if (displays_[index].state.available) {
      connected.insert(index);
    }
  }
  return connected;
}

// The pointer looks into configurations_, so a later save for the same connected set changes what
// it shows.
const SimulatedDisplayMachine::MachineState* SimulatedDisplayMachine::configurationOfConnected() const {
  const auto found = configurations_.find(connectedSet());
  return found == configurations_.end() ? nullptr : &found->second;
}

// --- state ------------------------------------------------------------------------------

const SimDisplayState& SimulatedDisplayMachine::display(std::size_t index) const {
  // A pending revert happens at the moment of reading, so it must run before the state is
  // returned. activeDisplays and currentState do not trigger it.
  runPendingRevert();
  return displays_.at(index).state;
}

std::set<std::size_t> SimulatedDisplayMachine::activeDisplays() const {
  std::set<std::size_t> active;
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    if (displays_[index].state.source_id) {
      active.insert(index);
    }
  }
  return active;
}

SimulatedDisplayMachine::MachineState SimulatedDisplayMachine::currentState() const {
  MachineState state;
  for (const auto& target : displays_) {
    state.push_back(target.state);
  }
  return state;
}

// An unavailable display stays dark even if the snapshot gave it a source. Availability and HDR
// state are not restored. A snapshot taken before a display was added is shorter than displays_,
// and the displays beyond its end keep their state.
void SimulatedDisplayMachine::restoreState(const MachineState& state) const {
  for (std::size_t index = 0; index < displays_.size() && index < state.size(); ++index) {
    auto& target = displays_[index].state;
    target.source_id = target.available ? state[index].source_id : std::nullopt;
    target.mode = state[index].mode;
    target.position = state[index].position;
    target.rotation = state[index].rotation;
    target.scaling = state[index].scaling;
    target.scaled_timing = state[index].scaled_timing;
    if (target.source_id) {
      displays_[index].last_mode = target.mode;
    }
  }
}

// Groups the lit displays by adapter and source, then drops the source numbers. Displays 0 and 1
// on one source and 2 on another give {{0,1},{2}}, whichever source is which. Clones across two
// adapters form two groups, because a source belongs to one adapter.
SimulatedDisplayMachine::TopologyKey SimulatedDisplayMachine::topologyKeyOf(const MachineState& state) const {
  std::map<std::pair<std::size_t, std::uint32_t>, std::set<std::size_t>> groups;
  for (std::size_t index = 0; index < state.size(); ++index) {
    if (state[index].source_id) {
      groups[{displays_[index].adapter, *state[index].source_id}].insert(index);
    }
  }
  TopologyKey key;
  for (auto& entry : groups) {
    key.insert(entry.second);
  }
  return key;
}

std::optional<std::size_t> SimulatedDisplayMachine::displayOfTarget(const LUID& adapter, UINT32 target_id) const {
  for (std::size_t index = 0; index < displays_.size(); ++index) {
    const auto& target = displays_[index];
    if (target.target_id == target_id && sameLuid(adapters_[target.adapter].luid, adapter)) {
      return index;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> SimulatedDisplayMachine::displayOfTarget(const DISPLAYCONFIG_PATH_INFO& path) const {
  return displayOfTarget(path.targetInfo.adapterId, path.targetInfo.id);
}

// Numbers run on over all adapters, starting at 1. With adapters of 4 and 2 sources, source 1 of
// the second adapter is 1 + 1 + 4, so \\.\DISPLAY6.
std::string SimulatedDisplayMachine::sourceName(std::size_t adapter, std::uint32_t source_id) const {
  std::uint32_t number = source_id + 1;
  for (std::size_t index = 0; index < adapter; ++index) {
    number += adapters_[index].source_count;
  }
  return "\\\\.\\DISPLAY" + std::to_string(number);
}

// --- faults -----------------------------------------------------------------------------

void SimulatedDisplayMachine::flap(std::size_t display, std::size_t platform_calls, std::size_t after_calls) {
  // Only checks the index: a bad one throws before flap_ is replaced.
  static_cast<void>(displays_.at(display));
  flap_ = Flap{display, after_calls, platform_calls, std::nullopt};
  if (after_calls == 0) {
    dropFlappingDisplay();
  }
}

// The saved state also marks the display as gone, so it has to be copied before availability and
// source are cleared.
void SimulatedDisplayMachine::dropFlappingDisplay() const {
  auto& target = displays_[flap_->display];
  flap_->before = target.state;
  target.state.available = false;
  target.state.source_id.reset();
}

// Counts one platform call and moves the flap on by one. With after_calls 2 and platform_calls 3,
// calls 1 and 2 still see the display, calls 3, 4 and 5 find it gone, and call 6 has it back. With
// after_calls 0 it is gone before call 1. A call scripted to fail moves the flap on too.
std::optional<LONG> SimulatedDisplayMachine::countPlatformCall() const {
  ++platform_calls_;
  std::optional<LONG> scripted;
  if (const auto found = failing_platform_calls_.find(platform_calls_); found != failing_platform_calls_.end()) {
    scripted = found->second;
    // Each scripted code is used once.
    failing_platform_calls_.erase(found);
  }
  if (!flap_) {
    return scripted;
  }
  if (!flap_->before) {
    if (flap_->calls_before > 0) {
      --flap_->calls_before;
      return scripted;
    }
    dropFlappingDisplay();
  }
  if (flap_->calls_left > 0) {
    --flap_->calls_left;
    return scripted;
  }
  // Back by itself, as Windows brings a returning monitor back in its last configuration.
  displays_[flap_->display].state = *flap_->before;
  // Comes after the copy, because the saved state lives inside flap_.
  flap_.reset();
  return scripted;
}

// One pause of at least 100 ms brings a missing display back; shorter ones do not add up. A flap
// that has not yet dropped its display is unaffected.
void SimulatedDisplayMachine::pause(std::chrono::milliseconds duration) {
  if (flap_ && flap_->before && duration >= std::chrono::milliseconds{100}) {
    displays_[flap_->display].state = *flap_->before;
    flap_.reset();
  }
}

// The number counts from now: after 5 calls, n = 1 marks call 6, the very next. n = 0 names a call
// already made and so has no effect. The other scripts that take an n count the same way, each by
// its own counter.
void SimulatedDisplayMachine::failDeviceCallAfter(std::size_t n) { failing_device_calls_.insert(device_calls_ + n); }

void SimulatedDisplayMachine::failPlatformCallAfter(std::size_t n, LONG code) {
  failing_platform_calls_[platform_calls_ + n] = code;
}

bool SimulatedDisplayMachine::deviceCallFails() const {
  ++device_calls_;
  // The erase both tests for the script and uses it up.
  return failing_device_calls_.erase(device_calls_) != 0;
}

void SimulatedDisplayMachine::failQueryAfter(std::size_t n) { failing_query_calls_.insert(query_calls_ + n); }

void SimulatedDisplayMachine::failSetDisplayConfigAfter(std::size_t n, LONG code) {
  failing_set_calls_[set_call_number_ + n] = code;
}

// Matches the flags as a whole value, not bit by bit. A new script for the same flags replaces the
// earlier one.
void SimulatedDisplayMachine::failSetDisplayConfigWithFlags(UINT32 flags, LONG code, std::size_t times) {
  failing_flags_[flags] = {code, times};
}

void SimulatedDisplayMachine::revertNextApplyAfterReads(std::size_t k) { revert_after_reads_ = k; }

// With 2 reads left, two queries still see the applied desktop, and the third one puts the old
// desktop back before it answers. display() also carries out a revert that is due, but does not
// use up a read.
void SimulatedDisplayMachine::runPendingRevert() const {
  if (pending_revert_ && pending_revert_->reads_left == 0) {
    restoreState(pending_revert_->before);
    pending_revert_.reset();
  }
}

// --- records ----------------------------------------------------------------------------

namespace {

std::vector<UINT32> flagsOf(const std::vector<SetDisplayConfigCall>& calls) {
  std::vector<UINT32> flags;
  for (const auto& call : calls) {
    flags.push_back(call.flags);
  }
  return flags;
}

}  // namespace

std::vector<UINT32> SimulatedDisplayMachine::setDisplayConfigFlags() const { return flagsOf(set_calls_); }

std::vector<UINT32> SimulatedDisplayMachine::platformSetDisplayConfigFlags() const {
  return flagsOf(platform_set_calls_);
}

std::size_t SimulatedDisplayMachine::classicLayoutRescues() const {
  return static_cast<std::size_t>(
      std::count_if(platform_set_calls_.begin(), platform_set_calls_.end(), [](const SetDisplayConfigCall& call) {
        // Calls without paths are left out, as they bring no layout of their own.
        return !call.paths.empty() && (call.flags & SDC_VIRTUAL_MODE_AWARE) == 0 && call.result == ERROR_SUCCESS;
      }));
}

std::size_t SimulatedDisplayMachine::queryCount(QueryType type) const {
  const auto found = query_counts_.find(type);
  // Uses find because operator[] would insert an entry, which a const method cannot do.
  return found == query_counts_.end() ? 0 : found->second;
}

// The running call numbers are kept, because the scripted failures are stored by absolute number
// and would otherwise strike at the wrong call.
void SimulatedDisplayMachine::clearRecords() {
  set_calls_.clear();
  platform_set_calls_.clear();
  query_counts_.clear();
  supported_modes_calls_ = 0;
  set_hdr_calls_ = 0;
  recover_calls_ = 0;
}

// --- the layer face ---------------------------------------------------------------------

std::string SimulatedDisplayMachine::getErrorString(int error_code) const {
  return describeApiError(error_code, "simulated");
}

// The due revert runs first, so the answer shows the restored desktop. A query that fails still
// uses up one read of a pending revert. A failure by number happens once, while a failing query
// type keeps failing as long as it is set.
std::optional<DisplayConfigQueryResult> SimulatedDisplayMachine::queryDisplayConfig(QueryType type) const {
  ++query_calls_;
  ++query_counts_[type];
  runPendingRevert();
  if (pending_revert_) {
    --pending_revert_->reads_left;
  }
  if (failing_query_calls_.erase(query_calls_) != 0 || failing_query_type_ == type) {
    return std::nullopt;
  }
  return layer_->queryDisplayConfig(type);
}

// A script by call number wins over one by flags, and then leaves the latter's remaining times
// alone. A scripted result does not reach the layer, so the desktop stays as it was, but the call
// is recorded with its code like any other.
LONG SimulatedDisplayMachine::setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                               const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) {
  ++set_call_number_;
  LONG code = ERROR_SUCCESS;
  const auto scripted = failing_set_calls_.find(set_call_number_);
  auto by_flags = failing_flags_.find(flags);
  if (scripted != failing_set_calls_.end()) {
    code = scripted->second;
    failing_set_calls_.erase(scripted);
  } else if (by_flags != failing_flags_.end() && by_flags->second.second > 0) {
    code = by_flags->second.first;
    --by_flags->second.second;
  } else {
    code = layer_->setDisplayConfig(paths, modes, flags);
  }
  set_calls_.push_back({paths, modes, flags, code});
  return code;
}

void SimulatedDisplayMachine::recoverDisplayStack() { layer_->recoverDisplayStack(); }

std::string SimulatedDisplayMachine::getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const {
  if (deviceCallFails()) {
    return {};
  }
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.device_id : std::string{};
}

// Does not count as a device call, so reading an EDID does not shift which call a scripted failure
// hits. getFriendlyName works the same way.
std::vector<std::byte> SimulatedDisplayMachine::getEdid(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.edid : std::vector<std::byte>{};
}

std::string SimulatedDisplayMachine::getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const {
  if (deviceCallFails()) {
    return {};
  }
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.device_path : std::string{};
}

std::string SimulatedDisplayMachine::getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.friendly_name : std::string{};
}

std::string SimulatedDisplayMachine::getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const {
  if (deviceCallFails()) {
    return {};
  }
  const auto index = displayOfTarget(path);
  if (index && displays_[*index].faults.no_display_name) {
    return {};
  }
  // The name follows the source side of the path, not the display's present state, so a path to a
  // dark display is named too as long as its source exists.
  for (std::size_t adapter = 0; adapter < adapters_.size(); ++adapter) {
    if (sameLuid(adapters_[adapter].luid, path.sourceInfo.adapterId) &&
        path.sourceInfo.id < adapters_[adapter].source_count) {
      return sourceName(adapter, path.sourceInfo.id);
    }
  }
  return {};
}

std::optional<HdrState> SimulatedDisplayMachine::getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const {
  if (deviceCallFails()) {
    return std::nullopt;
  }
  const auto index = displayOfTarget(path);
  // A connected display that is dark still reports its HDR state; an unplugged one does not.
  if (!index || !displays_[*index].monitor.hdr_supported || !displays_[*index].state.available) {
    return std::nullopt;
  }
  return displays_[*index].state.hdr;
}

bool SimulatedDisplayMachine::setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) {
  ++set_hdr_calls_;
  if (deviceCallFails()) {
    return false;
  }
  const auto index = displayOfTarget(path);
  if (!index || !displays_[*index].monitor.hdr_supported || displays_[*index].faults.hdr_set_fails ||
      !displays_[*index].state.available) {
    return false;
  }
  auto& shown = displays_[*index].state;
  // Only a real change on a lit display moves the refresh rate; setting the state it already has
  // leaves the rate alone.
  if (shown.hdr != state && displays_[*index].monitor.hdr_switch_takes_highest_rate && shown.source_id) {
    const auto timing = timingOf(shown);
    for (const auto& mode : displays_[*index].monitor.supported_modes) {
      // Compares the rates as fractions by cross-multiplying, in double so that large products do
      // not wrap. Each hit raises the rate the next mode is compared with, so the highest one is
      // left at the end: from 60/1, a 120/1 mode is taken and a following 60000/1001 is not, as
      // 60000 is below 120120.
      if (mode.resolution == timing &&
          static_cast<double>(mode.refresh_rate.numerator) * shown.mode.refresh_rate.denominator >
              static_cast<double>(shown.mode.refresh_rate.numerator) * mode.refresh_rate.denominator) {
        shown.mode.refresh_rate = mode.refresh_rate;
      }
    }
  }
  shown.hdr = state;
  return true;
}

std::optional<Rational> SimulatedDisplayMachine::getDisplayScale(const std::string& display_name,
                                                                 const DISPLAYCONFIG_SOURCE_MODE&) const {
  for (const auto& target : displays_) {
    // Clones share one name, so the scale of the lowest display index on that source is returned.
    if (target.state.source_id && sourceName(target.adapter, *target.state.source_id) == display_name) {
      return target.monitor.scale;
    }
  }
  return std::nullopt;
}

std::optional<Resolution> SimulatedDisplayMachine::getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const {
  const auto index = displayOfTarget(path);
  return index ? displays_[*index].monitor.preferred_resolution : std::nullopt;
}

std::vector<DisplayMode> SimulatedDisplayMachine::getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const {
  ++supported_modes_calls_;
  const auto index = displayOfTarget(path);
  // An empty list can mean an unknown target or a monitor that lists no modes; cloning treats the
  // latter as taking any size.
  return index ? displays_[*index].monitor.supported_modes : std::vector<DisplayMode>{};
}

}  // namespace velkor::testing
