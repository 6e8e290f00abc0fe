// Outside JSON text through every reader of the display-settings library; the first input byte
// picks the type, the rest is the text. Properties: a text that does not read leaves the target
// as it was and says why; a text that reads writes back, and that text reads into an equal value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "display_settings/types/json.h"

namespace {

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

template <typename T>
void read_write_read(const std::string& text, const T& before) {
  T value = before;
  std::string error;
  if (!velkor::fromJson(text, value, &error)) {
    check(value == before && !error.empty());
    return;
  }
  check(error.empty());
  for (const auto& indent : {velkor::compactJsonIndent, velkor::JsonIndent{2}}) {
    bool written = false;
    const auto again_text = velkor::toJson(value, indent, &written);
    check(written);
    T again{};
    check(velkor::fromJson(again_text, again, &error) && again == value);
  }
}

velkor::PersistedDisplayState some_state() {
  velkor::PersistedDisplayState state;
  state.initial.topology = {{"{a}"}, {"{b}"}};
  state.modified.original_primary_device = "{a}";
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0:
      read_write_read(text, some_state());
      break;
    case 1:
      read_write_read(text, velkor::WorkaroundSettings{});
      break;
    case 2:
      read_write_read(text, velkor::DeviceDisplayModeMap{{"{a}", {{1920, 1080}, {60, 1}}}});
      break;
    case 3:
      read_write_read(text, velkor::HdrStateMap{{"{a}", velkor::HdrState::Enabled}});
      break;
    case 4:
      read_write_read(text, velkor::ActiveTopology{{"{a}", "{b}"}});
      break;
    case 5:
      read_write_read(text, velkor::EdidData{"ABC", "1234", 7});
      break;
    case 6:
      read_write_read(text, velkor::EnumeratedDevice{});
      break;
    case 7:
      read_write_read(text, velkor::EnumeratedDeviceList{});
      break;
    case 8:
      read_write_read(text, velkor::SingleDisplayConfiguration{});
      break;
    case 9:
      read_write_read(text, std::set<std::string>{"kept"});
      break;
    case 10:
      read_write_read(text, std::string{"kept"});
      break;
    default:
      read_write_read(text, true);
      break;
  }
  return 0;
}
