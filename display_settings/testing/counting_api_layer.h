/*
 * Each override passes its operation name and a forwarding lambda to one private template, which
 * times the call and books it under that name. Totals are added up from the resulting map on
 * request, so clearing the map is all a reset has to do. The map is mutable because const queries
 * must be recorded too. It has no lock, so calls, reads and resets must not overlap between
 * threads.
 */
#pragma once

// A decorator of the API layer that counts every call by operation and the time spent inside
// each, and otherwise forwards to the layer it wraps.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display_settings/windows/win_api_layer_interface.h"

namespace velkor::testing {

class CountingApiLayer : public WinApiLayerInterface {
 public:
  using Clock = std::chrono::steady_clock;

  // Time accumulates over the calls, so the mean per call is time divided by calls.
  struct Tally {
    std::size_t calls{0};
    Clock::duration time{};
  };

  // Ownership of the wrapped layer is shared. It must not be null, since the overrides dereference
  // it.
  explicit CountingApiLayer(std::shared_ptr<WinApiLayerInterface> inner) : inner_(std::move(inner)) {}

  // Returns the live map: later calls change it and reset empties it, so a caller that wants to
  // keep the numbers copies it.
  [[nodiscard]] const std::map<std::string, Tally>& tallies() const { return tallies_; }
  // Uses find rather than the index operator, so asking about an operation that was not called
  // gives 0 without adding an entry. The name must equal the string its override passes to
  // counted.
  [[nodiscard]] std::size_t calls(const std::string& operation) const {
    const auto found = tallies_.find(operation);
    return found == tallies_.end() ? 0 : found->second.calls;
  }
  [[nodiscard]] std::size_t totalCalls() const {
    std::size_t total = 0;
    for (const auto& entry : tallies_) {
      total += entry.second.calls;
    }
    return total;
  }
  [[nodiscard]] Clock::duration totalTime() const {
    Clock::duration total{};
    for (const auto& entry : tallies_) {
      total += entry.second.time;
    }
    return total;
  }
  // Removes the entries instead of zeroing them, so a listing made afterwards shows just the
  // operations used since.
  void reset() { tallies_.clear(); }

  [[nodiscard]] std::string getErrorString(int error_code) const override {
    return counted("getErrorString", [&] { return inner_->getErrorString(error_code); });
  }
  [[nodiscard]] std::optional<DisplayConfigQueryResult> queryDisplayConfig(QueryType type) const override {
    return counted("queryDisplayConfig", [&] { return inner_->queryDisplayConfig(type); });
  }
  [[nodiscard]] std::string getDeviceId(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getDeviceId", [&] { return inner_->getDeviceId(path); });
  }
  [[nodiscard]] std::vector<std::byte> getEdid(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getEdid", [&] { return inner_->getEdid(path); });
  }
  [[nodiscard]] std::string getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getMonitorDevicePath", [&] { return inner_->getMonitorDevicePath(path); });
  }
  [[nodiscard]] std::string getFriendlyName(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getFriendlyName", [&] { return inner_->getFriendlyName(path); });
  }
  [[nodiscard]] std::string getDisplayName(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getDisplayName", [&] { return inner_->getDisplayName(path); });
  }
  [[nodiscard]] LONG setDisplayConfig(const std::vector<DISPLAYCONFIG_PATH_INFO>& paths,
                                      const std::vector<DISPLAYCONFIG_MODE_INFO>& modes, UINT32 flags) override {
    return counted("setDisplayConfig", [&] { return inner_->setDisplayConfig(paths, modes, flags); });
  }
  [[nodiscard]] std::optional<HdrState> getHdrState(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getHdrState", [&] { return inner_->getHdrState(path); });
  }
  [[nodiscard]] bool setHdrState(const DISPLAYCONFIG_PATH_INFO& path, HdrState state) override {
    return counted("setHdrState", [&] { return inner_->setHdrState(path, state); });
  }
  [[nodiscard]] std::optional<Rational> getDisplayScale(const std::string& display_name,
                                                        const DISPLAYCONFIG_SOURCE_MODE& source_mode) const override {
    return counted("getDisplayScale", [&] { return inner_->getDisplayScale(display_name, source_mode); });
  }
  [[nodiscard]] std::optional<Resolution> getPreferredResolution(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getPreferredResolution", [&] { return inner_->getPreferredResolution(path); });
  }
  [[nodiscard]] std::vector<DisplayMode> getSupportedDisplayModes(const DISPLAYCONFIG_PATH_INFO& path) const override {
    return counted("getSupportedDisplayModes", [&] { return inner_->getSupportedDisplayModes(path); });
  }
  void recoverDisplayStack() override {
    // counted keeps the result in a variable, which cannot be void, so the lambda returns a dummy
    // 0 that is dropped here.
    counted("recoverDisplayStack", [&] {
      inner_->recoverDisplayStack();
      return 0;
    });
  }

 private:
  // The return type is taken from the callable, so each override gives back the type its lambda
  // returns. Being const lets const and non-const overrides share it.
  template <typename Call>
  auto counted(const char* operation, const Call& call) const -> decltype(call()) {
    const auto start = Clock::now();
    auto result = call();
    // The entry is created with zeros on first use. As this comes after the call, an exception
    // from the wrapped layer leaves the tallies unchanged.
    auto& tally = tallies_[operation];
    ++tally.calls;
    // The clock is read after the map lookup, so the recorded time includes that small overhead.
    tally.time += Clock::now() - start;
    return result;
  }

  std::shared_ptr<WinApiLayerInterface> inner_;
  mutable std::map<std::string, Tally> tallies_;
};

}  // namespace velkor::testing
