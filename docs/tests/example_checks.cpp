// The example checks: each kind of fenced block on the page, fed to the code that makes or reads
// those bytes.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "capture_helper/capture_messages.h"
#include "capture_helper/config_data.h"
#include "display_helper/restore/apply_handler.h"
#include "display_helper/snapshots/snapshot.h"
#include "display_helper/state/control_protocol.h"
#include "display_settings/types/json.h"
#include "docs/tests/check_support.h"
#include "ipc/frame_reader.h"
#include "ipc/handshake_message.h"

namespace docs_check {
namespace {

Problems check_handshake_message(const Example& example) {
  Problems problems;
  Block block(example.body, {"name", "wire"}, problems);
  const auto name = block.text("name");
  const auto wire = block.hex("wire");
  const auto encoded = platf::dxgi::encode_handshake_message(name);
  expect_bytes(problems, "the message for " + name, wire, Bytes(encoded.begin(), encoded.end()));
  const auto decoded = platf::dxgi::decode_handshake_pipe_name(wire);
  expect_equal(problems, "the name a client reads", name, decoded.value_or("(refused)"));
  return problems;
}

Problems check_single_byte(const Example& example, std::uint8_t value) {
  Problems problems;
  Block block(example.body, {"wire"}, problems);
  expect_bytes(problems, "the byte", block.hex("wire"), Bytes{value});
  return problems;
}

Problems check_frame_stream(const Example& example) {
  Problems problems;
  Block block(example.body, {"wire", "frames"}, problems);
  const auto wire = block.hex("wire");
  std::vector<Bytes> listed;
  const auto frames = block.text("frames");
  if (frames != "none") {
    std::istringstream parts(frames);
    std::string part;
    while (std::getline(parts, part, '|')) {
      const auto payload = read_hex(part);
      if (!payload) {
        problems.push_back("a frame of \"frames\" is not hexadecimal: " + part);
        continue;
      }
      listed.push_back(*payload);
    }
  }
  const auto taken = frames_in(wire);
  std::string taken_text;
  for (const auto& frame : taken) {
    taken_text += (taken_text.empty() ? "" : " | ") + hex_text(frame);
  }
  if (taken != listed) {
    problems.push_back("frames: the page has \"" + frames + "\", the helper's reader takes \"" +
                       (taken.empty() ? std::string("none") : taken_text) + "\"");
  }
  return problems;
}

Problems check_control_frame(const Example& example) {
  Problems problems;
  Block block(example.body, {"type", "layout", "text", "payload", "wire"}, problems);
  const auto type_name = block.text("type");
  const auto type = type_named(type_name);
  if (!type) {
    problems.push_back("no message type is named " + type_name);
    return problems;
  }
  Bytes payload;
  if (block.has("text")) {
    payload = bytes_of(block.text("text"));
  } else if (block.has("payload")) {
    payload = block.hex("payload");
  }
  const auto layout = block.text("layout");
  Bytes message;
  if (layout == "plain") {
    message = display_helper::encode_plain_message(*type, payload);
  } else if (layout == "length-prefixed") {
    message = display_helper::encode_length_prefixed_message(*type, payload);
  } else {
    problems.push_back("no layout is named " + layout);
    return problems;
  }
  const auto wire = block.hex("wire", "<payload>", payload);
  expect_bytes(problems, "the frame", wire, platf::dxgi::encode_frame(message));

  const auto frames = frames_in(wire);
  if (frames.size() != 1) {
    problems.push_back("the helper takes " + std::to_string(frames.size()) + " frames out of it, not one");
    return problems;
  }
  const auto decoded = display_helper::decode_control_message(frames.front());
  if (!decoded) {
    problems.push_back("the helper reads no message out of the frame");
    return problems;
  }
  expect_equal(problems, "the type the helper reads", static_cast<int>(*type), static_cast<int>(decoded->type));
  expect_bytes(problems, "the payload the helper reads", payload, decoded->payload);
  return problems;
}

Problems check_apply_result(const Example& example) {
  Problems problems;
  Block block(example.body, {"success", "text", "wire"}, problems);
  const auto success = block.number("success");
  const auto text = block.has("text") ? block.text("text") : std::string();
  const auto wire = block.hex("wire", "<text>", bytes_of(text));
  expect_bytes(problems, "the reply", wire,
               platf::dxgi::encode_frame(display_helper::encode_apply_result(success == 1, text)));
  if (success != 0 && success != 1) {
    problems.push_back("the success byte is 0 or 1");
  }
  return problems;
}

Problems check_heartbeat_reply(const Example& example) {
  Problems problems;
  Block block(example.body, {"wire"}, problems);
  expect_bytes(problems, "the reply", block.hex("wire"),
               platf::dxgi::encode_frame(display_helper::encode_heartbeat_reply()));
  return problems;
}

constexpr std::array<const char*, 6> kExtensionKeys{"wa_hdr_toggle",
                                                    "tolvane_virtual_layout",
                                                    "tolvane_monitor_positions",
                                                    "tolvane_snapshot_exclude_devices",
                                                    "tolvane_topology",
                                                    "tolvane_always_restore_from_golden"};

Problems check_apply_payload(const Example& example) {
  Problems problems;
  const auto blank = std::find_if(example.body.begin(), example.body.end(), [](const std::string& line) {
    return line.find_first_not_of(' ') == std::string::npos;
  });
  std::string payload;
  for (auto line = example.body.begin(); line != blank; ++line) {
    payload += (payload.empty() ? "" : "\n") + *line;
  }
  const std::vector<std::string> expectations(blank, example.body.end());
  Block block(expectations,
              {"reader", "taken", "configuration", "hdr_toggle", "virtual_layout", "positions", "exclusions",
               "topology", "always_restore_from_golden"},
              problems);

  const auto [extensions, config_text] = display_helper::extract_apply_extensions(payload);

  // A key was taken when the payload holds it and the text left for the reader does not.
  std::vector<std::string> taken;
  const auto object = nlohmann::json::parse(payload, nullptr, false);
  const auto rest = nlohmann::json::parse(config_text, nullptr, false);
  for (const auto* key : kExtensionKeys) {
    if (object.is_object() && object.contains(key) && !(rest.is_object() && rest.contains(key))) {
      taken.emplace_back(key);
    }
  }
  const auto listed = block.text("taken") == "none" ? std::vector<std::string>{} : words(block.text("taken"), ',');
  if (listed != taken) {
    problems.push_back("taken: the page has \"" + joined(listed, ", ") + "\", the helper takes \"" +
                       joined(taken, ", ") + "\"");
  }

  velkor::SingleDisplayConfiguration config;
  std::string error;
  const bool read = display_helper::read_configuration(config_text, config, error);
  const auto reader = block.text("reader");
  if (reader != "accepts" && reader != "refuses") {
    problems.push_back("reader: \"accepts\" or \"refuses\", not " + reader);
  } else if ((reader == "accepts") != read) {
    problems.push_back("reader: the page says it " + reader + ", the configuration reader " +
                       (read ? "accepts it" : "refuses it: " + error));
  }

  if (block.has("configuration")) {
    expect_equal(problems, "configuration", block.text("configuration"),
                 read ? velkor::toJson(config, velkor::compactJsonIndent) : std::string("(refused)"));
  }
  if (block.has("hdr_toggle")) {
    expect_equal(problems, "hdr_toggle", block.text("hdr_toggle"),
                 std::string(extensions.hdr_toggle ? "true" : "false"));
  }
  if (block.has("virtual_layout")) {
    expect_equal(problems, "virtual_layout", block.text("virtual_layout"),
                 extensions.virtual_layout.value_or("(none)"));
  }
  if (block.has("positions")) {
    std::vector<std::string> code;
    for (const auto& [id, origin] : extensions.monitor_positions) {
      code.push_back(id + "=" + std::to_string(origin.x) + "," + std::to_string(origin.y));
    }
    expect_equal(problems, "positions", joined(words(block.text("positions"), ' '), " "), joined(code, " "));
  }
  if (block.has("exclusions")) {
    expect_equal(problems, "exclusions", joined(words(block.text("exclusions"), ' '), " "),
                 extensions.snapshot_exclusions ? joined(*extensions.snapshot_exclusions, " ") : "(not taken)");
  }
  if (block.has("topology")) {
    const auto page = nlohmann::json::parse(block.text("topology"), nullptr, false);
    const auto code = extensions.requested_topology ? nlohmann::json(*extensions.requested_topology) : nlohmann::json();
    if (page.is_discarded() || page != code) {
      problems.push_back("topology: the page has " + block.text("topology") + ", the helper takes " + code.dump());
    }
  }
  if (block.has("always_restore_from_golden")) {
    const auto& code = extensions.always_restore_from_golden;
    expect_equal(problems, "always_restore_from_golden", block.text("always_restore_from_golden"),
                 std::string(!code   ? "(not taken)"
                             : *code ? "true"
                                     : "false"));
  }
  return problems;
}

Problems check_snapshot_file(const Example& example) {
  Problems problems;
  std::string text;
  for (const auto& line : example.body) {
    text += (text.empty() ? "" : "\n") + line;
  }
  try {
    const auto snapshot = display_helper::parse_snapshot_text(text);
    if (snapshot.topology.empty() || snapshot.modes.empty()) {
      problems.push_back("the helper reads no displays out of it");
    }
    const auto written = display_helper::snapshot_text(snapshot);
    if (written != text) {
      problems.push_back("the helper writes what it reads out of it as\n" + written);
    }
  } catch (const std::exception& error) {
    problems.push_back(std::string("the helper cannot read it: ") + error.what());
  }
  return problems;
}

Problems check_config_data(const Example& example) {
  Problems problems;
  Block block(example.body, {"hdr", "log_level", "display_name", "adapter_luid", "wire"}, problems);
  const auto wire = block.hex("wire");
  const auto config = capture_helper::parse_config_data(wire);
  if (!config) {
    problems.push_back("the helper refuses " + std::to_string(wire.size()) + " bytes as a ConfigData");
    return problems;
  }
  expect_equal<std::int64_t>(problems, "hdr", block.number("hdr"), config->hdr);
  expect_equal<std::int64_t>(problems, "log_level", block.number("log_level"), config->log_level);
  expect_equal(problems, "display_name", block.text("display_name"),
               capture_helper::utf16_to_utf8(capture_helper::display_name_of(*config)));
  std::ostringstream luid;
  luid << std::hex << static_cast<std::uint32_t>(config->adapter_luid.high_part) << ':'
       << config->adapter_luid.low_part;
  expect_equal(problems, "adapter_luid (high:low)", block.text("adapter_luid"), luid.str());
  return problems;
}

Problems check_shared_handle_message(const Example& example) {
  Problems problems;
  Block block(example.body, {"handle", "width", "height", "wire"}, problems);
  const auto handle = block.number("handle", 16);
  const auto encoded = capture_helper::encode_shared_handle_message(static_cast<std::uint64_t>(handle),
                                                                    static_cast<std::uint32_t>(block.number("width")),
                                                                    static_cast<std::uint32_t>(block.number("height")));
  expect_bytes(problems, "the message", block.hex("wire"), Bytes(encoded.begin(), encoded.end()));
  return problems;
}

Problems check_frame_ready_message(const Example& example) {
  Problems problems;
  Block block(example.body, {"system_relative_time", "wire"}, problems);
  const auto encoded = capture_helper::encode_frame_ready_message(block.number("system_relative_time"));
  expect_bytes(problems, "the message", block.hex("wire"), Bytes(encoded.begin(), encoded.end()));
  return problems;
}

}  // namespace

using ExampleCheck = std::function<Problems(const Example&)>;

const std::map<std::string, ExampleCheck>& example_checks() {
  static const std::map<std::string, ExampleCheck> checks{
      {"handshake-message", check_handshake_message},
      {"handshake-ack", [](const Example& e) { return check_single_byte(e, platf::dxgi::kHandshakeAck); }},
      {"frame-stream", check_frame_stream},
      {"control-frame", check_control_frame},
      {"apply-result", check_apply_result},
      {"heartbeat-reply", check_heartbeat_reply},
      {"apply-payload", check_apply_payload},
      {"snapshot-file", check_snapshot_file},
      {"restart", check_restart},
      {"config-data", check_config_data},
      {"shared-handle-message", check_shared_handle_message},
      {"frame-ready-message", check_frame_ready_message},
      {"secure-desktop-notification",
       [](const Example& e) { return check_single_byte(e, capture_helper::kSecureDesktopNotification); }},
  };
  return checks;
}

}  // namespace docs_check
