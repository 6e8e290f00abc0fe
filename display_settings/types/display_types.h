#pragma once

// The value types in which every layer of the display-settings library speaks about displays.
// Plain records: they own what they hold and do nothing beyond equality (and the EDID parser).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace velkor {

struct Resolution {
  std::uint32_t width{};
  std::uint32_t height{};
};

// Never reduced: 60/1 and 120/2 are different values, and a zero denominator may be stored.
struct Rational {
  std::uint32_t numerator{};
  std::uint32_t denominator{};
};

// Which alternative is held is part of the value: the double 60.0 differs from 60/1.
using DoubleOrRational = std::variant<double, Rational>;

struct DisplayMode {
  Resolution resolution{};
  Rational refresh_rate{};
};

struct Point {
  std::int32_t x{};
  std::int32_t y{};
};

// Wherever a state may be unknown the library holds an optional; the empty one means unknown.
enum class HdrState : std::int32_t {
  Disabled = 0,
  Enabled = 1,
};

struct EdidData {
  std::string manufacturer_id;
  std::string product_code;
  std::uint32_t serial_number{};

  // Reads the identification bytes of the 128-byte base block; empty when missing or invalid.
  static std::optional<EdidData> parse(const std::vector<std::byte>& data);
};

struct EnumeratedDeviceInfo {
  Resolution resolution{};
  DoubleOrRational resolution_scale{};
  DoubleOrRational refresh_rate{};
  bool primary{};
  Point origin_point{};
  std::optional<HdrState> hdr_state;
};

struct EnumeratedDevice {
  std::string device_id;
  std::string monitor_device_path;
  std::string display_name;
  std::string friendly_name;
  std::optional<EdidData> edid;
  std::optional<EnumeratedDeviceInfo> info;
  std::vector<Rational> supported_refresh_rates;
};

using EnumeratedDeviceList = std::vector<EnumeratedDevice>;

struct SingleDisplayConfiguration {
  enum class DevicePreparation : std::int32_t {
    VerifyOnly = 0,
    EnsureActive = 1,
    EnsurePrimary = 2,
    EnsureOnlyDisplay = 3,
  };

  std::string device_id;
  DevicePreparation device_prep{DevicePreparation::VerifyOnly};
  std::optional<Resolution> resolution;
  std::optional<DoubleOrRational> refresh_rate;
  std::optional<HdrState> hdr_state;
};

// One group per desktop position; the ids within a group are clones.
using ActiveTopology = std::vector<std::vector<std::string>>;
using DeviceDisplayModeMap = std::map<std::string, DisplayMode>;
using HdrStateMap = std::map<std::string, std::optional<HdrState>>;

struct WorkaroundSettings {
  std::optional<std::chrono::milliseconds> hdr_blank_delay;
};

// Exact comparisons; the double alternative of a refresh rate compares with plain ==.
bool operator==(const Rational& lhs, const Rational& rhs);
bool operator==(const Resolution& lhs, const Resolution& rhs);
bool operator==(const Point& lhs, const Point& rhs);
bool operator==(const DisplayMode& lhs, const DisplayMode& rhs);
bool operator==(const EdidData& lhs, const EdidData& rhs);
bool operator==(const SingleDisplayConfiguration& lhs, const SingleDisplayConfiguration& rhs);
bool operator==(const WorkaroundSettings& lhs, const WorkaroundSettings& rhs);

// Scale and refresh rate read from the platform go through floating-point arithmetic, so the
// double alternatives compare with a relative tolerance of 1e-12 of the smaller magnitude.
bool operator==(const EnumeratedDeviceInfo& lhs, const EnumeratedDeviceInfo& rhs);
bool operator==(const EnumeratedDevice& lhs, const EnumeratedDevice& rhs);

// The tolerant rule on its own: zero equals only zero, NaN equals nothing.
bool fuzzyEqual(double lhs, double rhs);

}  // namespace velkor
