#include "agent/adb/adb_output.hpp"

#include <charconv>

#include "agent/support/text.hpp"

namespace qox::adb {
namespace {

std::optional<int> to_int(const std::string& digits) {
  const std::string ascii = support::ascii_digits(digits);
  int value = 0;
  auto [end, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (ec != std::errc() || end != ascii.data() + ascii.size() || value <= 0) return std::nullopt;
  return value;
}

std::optional<std::pair<int, int>> read_size(const support::Regex& pattern, std::string_view text) {
  auto m = pattern.search(std::string(text));
  if (!m) return std::nullopt;
  auto w = to_int(m->str(1));
  auto h = to_int(m->str(2));
  if (!w || !h) return std::nullopt;
  return std::pair<int, int>{*w, *h};
}

}  // namespace

std::string decode_text(std::string_view raw) {
  const std::string text = support::replace_invalid_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return support::trim(out);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t break_len = 0;
    if (c == '\r') {
      break_len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      break_len = 1;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      break_len = 2;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      break_len = 3;
    }
    if (break_len == 0) {
      ++i;
      continue;
    }
    lines.push_back(text.substr(start, i - start));
    i += break_len;
    start = i;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<DeviceEntry> parse_device_list(std::string_view text) {
  // Serials and attributes never hold blanks; states such as "no permissions (...)" are several
  // words and so never match the state word, which is how they (and daemon lines) drop out.
  static const support::Regex line_re(R"(^(\S+)\s+(device|offline|unauthorized)\b(.*)$)");
  const std::string valid = support::replace_invalid_utf8(text);
  std::vector<DeviceEntry> devices;
  for (std::string_view raw : split_lines(valid)) {
    const std::string line = support::trim(raw);
    if (line.empty() || line.rfind("List of devices", 0) == 0) continue;
    auto match = line_re.search(line);
    if (!match) continue;
    DeviceEntry entry;
    entry.serial = match->str(1);
    entry.state = match->str(2);
    for (const auto& word : support::split_whitespace(match->str(3))) {
      auto colon = word.find(':');
      if (colon != std::string::npos) entry.attributes[word.substr(0, colon)] = word.substr(colon + 1);
    }
    devices.push_back(std::move(entry));
  }
  return devices;
}

std::set<std::string> parse_packages(std::string_view text) {
  static constexpr std::string_view PREFIX = "package:";
  std::set<std::string> packages;
  for (std::string_view raw : split_lines(text)) {
    const std::string line = support::trim(raw);
    if (line.starts_with(PREFIX)) packages.insert(line.substr(PREFIX.size()));
  }
  return packages;
}

std::set<std::string> parse_enabled_imes(std::string_view text) {
  std::set<std::string> imes;
  const std::string whole = support::trim(text);
  std::size_t start = 0;
  while (start <= whole.size()) {
    std::size_t colon = whole.find(':', start);
    if (colon == std::string::npos) colon = whole.size();
    std::string piece = support::trim(std::string_view(whole).substr(start, colon - start));
    if (!piece.empty()) imes.insert(std::move(piece));
    start = colon + 1;
  }
  return imes;
}

ScreenSizes parse_wm_size(std::string_view text) {
  static const support::Regex physical(R"(Physical size:\s*(\d+)x(\d+))");
  static const support::Regex override_size(R"(Override size:\s*(\d+)x(\d+))");
  return ScreenSizes{read_size(physical, text), read_size(override_size, text)};
}

StreamedDump split_streamed_dump(std::string_view raw) {
  StreamedDump dump;
  std::size_t start = raw.find("<?xml");
  if (start == std::string_view::npos) start = raw.find("<hierarchy");
  if (start == std::string_view::npos) {
    dump.message = decode_text(raw);
    return dump;
  }
  dump.message = decode_text(raw.substr(0, start));
  std::string_view xml = raw.substr(start);
  // What follows the document is the shell's, not the dump's: only trailing line ends go.
  while (!xml.empty() && (xml.back() == '\n' || xml.back() == '\r')) xml.remove_suffix(1);
  dump.xml = std::string(xml);
  return dump;
}

bool looks_like_png(std::string_view bytes) {
  return bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace qox::adb
