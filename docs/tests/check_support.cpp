#include "docs/tests/check_support.h"

#include "ipc/async_named_pipe.h"
#include "ipc/frame_reader.h"

namespace docs_check {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Block::Block(const std::vector<std::string>& lines, std::set<std::string> known, Problems& problems)
    : fields_(read_fields(lines)), problems_(problems) {
  problems_.insert(problems_.end(), fields_.problems.begin(), fields_.problems.end());
  for (const auto& [key, value] : fields_.values) {
    if (!known.contains(key)) {
      problems_.push_back("unknown field \"" + key + "\"");
    }
  }
}

std::string Block::text(const std::string& key) {
  const auto found = fields_.values.find(key);
  if (found == fields_.values.end()) {
    problems_.push_back("missing field \"" + key + "\"");
    return {};
  }
  return found->second;
}

Bytes Block::hex(const std::string& key, std::string_view placeholder, const Bytes& insert) {
  const auto parsed = read_hex(text(key), placeholder, insert);
  if (!parsed) {
    problems_.push_back("\"" + key + "\" is not a list of two-digit hexadecimal bytes");
    return {};
  }
  return *parsed;
}

std::int64_t Block::number(const std::string& key, int base) {
  const auto value = text(key);
  try {
    std::size_t used = 0;
    const auto parsed = std::stoll(value, &used, base);
    if (used == value.size()) {
      return parsed;
    }
  } catch (const std::exception&) {
  }
  problems_.push_back("\"" + key + "\" is not a number: " + value);
  return 0;
}

void expect_bytes(Problems& problems, const std::string& what, const Bytes& page, const Bytes& code) {
  if (page != code) {
    problems.push_back(what + ": the page has " + hex_text(page) + ", the code makes " + hex_text(code));
  }
}

std::vector<Bytes> frames_in(const Bytes& wire) {
  platf::dxgi::FrameReader reader;
  reader.append(wire);
  std::vector<Bytes> frames;
  Bytes buffer(platf::dxgi::AsyncNamedPipe::kBufferSize);
  std::uint64_t length = 0;
  while (reader.extract(buffer, length)) {
    frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  }
  return frames;
}

const std::array<NamedType, 9>& message_types() {
  static constexpr std::array<NamedType, 9> types{{
      {"Apply", display_helper::MessageType::Apply},
      {"Revert", display_helper::MessageType::Revert},
      {"ResetPersistence", display_helper::MessageType::ResetPersistence},
      {"ExportGolden", display_helper::MessageType::ExportGolden},
      {"ApplyResult", display_helper::MessageType::ApplyResult},
      {"Disarm", display_helper::MessageType::Disarm},
      {"SnapshotOnly", display_helper::MessageType::SnapshotOnly},
      {"Heartbeat", display_helper::MessageType::Heartbeat},
      {"Stop", display_helper::MessageType::Stop},
  }};
  return types;
}

std::optional<std::uint8_t> type_named(const std::string& name) {
  for (const auto& entry : message_types()) {
    if (name == entry.name) {
      return static_cast<std::uint8_t>(entry.type);
    }
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  for (const auto& item : items) {
    text += (text.empty() ? "" : separator) + item;
  }
  return text.empty() ? "none" : text;
}

std::vector<std::string> words(const std::string& text, char separator) {
  std::vector<std::string> list;
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, separator)) {
    std::istringstream trimmed(part);
    std::string word;
    while (trimmed >> word) {
      list.push_back(word);
    }
  }
  return list;
}

}  // namespace docs_check
