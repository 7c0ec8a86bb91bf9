#include "agent/gui/fields.hpp"

#include <string_view>
#include <utility>

#include "agent/support/text.hpp"
#include "qox/build_config.hpp"

namespace qox::gui {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

bool has_token_prefix_inside(std::string_view text) {
  return text.find(build::NODE_TOKEN_PREFIX) != std::string_view::npos;
}

// A host as staff write one: letters (any script), digits, '-', '.', '_', or an IPv6 literal in
// brackets; an optional port of digits.
bool plausible_authority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : host.substr(1, close - 1))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.'))
        return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return false;
  }
  if (host.empty()) return false;
  if (host.front() == '-' || host.front() == '.') return false;  // "--token", ".example": no host name
  if (host.front() != '[') {
    for (unsigned char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c >= 0x80;
      if (!ok) return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> split_command(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else if (c == '\'') {
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      word.append(text, i + 1, close - i - 1);
      i = close;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= n) return std::nullopt;
        if (text[j] == '"') break;
        if (text[j] == '\\' && j + 1 < n && (text[j + 1] == '"' || text[j + 1] == '\\')) ++j;
        word += text[j];
      }
      i = j;
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      word += text[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

CommandValues parse_command_line(const std::string& text) {
  std::optional<std::vector<std::string>> split = split_command(text);
  const std::vector<std::string> words = split ? std::move(*split) : support::split_whitespace(text);
  const std::string prefix = build::NODE_TOKEN_PREFIX;
  CommandValues values;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if ((word == "--token" || word == "--server") && i + 1 < words.size()) {
      (word == "--token" ? values.token : values.server) = words[i + 1];
    } else if (word.rfind(prefix, 0) == 0 && values.token.empty()) {
      values.token = word;
    }
  }
  return values;
}

bool holds_several_words(const std::string& text) {
  const std::string trimmed = support::trim(text);
  for (char c : trimmed)
    if (blank(c)) return true;
  return false;
}

TokenField read_token_field(const std::string& text) {
  TokenField field;
  // The admin console's command always names its token with --token; any other text is the token
  // as typed, which connect checks (a line break or a blank inside is refused, not cut away).
  if (text.find("--token") == std::string::npos && text.find("--server") == std::string::npos) {
    field.token = support::trim(text);
    return field;
  }
  const CommandValues values = parse_command_line(text);
  field.token = values.token;
  field.server = values.server;
  field.from_command = true;
  return field;
}

ServerField read_server_field(const std::string& text) {
  ServerField field;
  const std::string trimmed = support::trim(text);
  const bool command = has_token_prefix_inside(trimmed) || trimmed.find("--server") != std::string::npos ||
                       trimmed.find("--token") != std::string::npos;
  if (!command) {
    field.server = trimmed;
    if (!trimmed.empty()) field.problem = address_problem(trimmed).value_or("");
    return field;
  }
  const CommandValues values = parse_command_line(trimmed);
  field.server = support::trim(values.server);
  field.token = values.token;
  field.from_command = true;
  if (field.server.empty())
    field.problem = holds_several_words(trimmed) ? "粘贴的内容里没有服务器地址（--server 后面的那段）"
                                                 : "这一栏只填服务器地址，里面不能有令牌";
  else
    field.problem = address_problem(field.server).value_or("");
  return field;
}

std::optional<std::string> address_problem(const std::string& server_text) {
  const std::string server = support::trim(server_text);
  const std::string not_an_address =
      "这不像服务器地址。请填 https:// 开头的地址，或者粘贴管理后台的整条启动命令";
  if (server.empty()) return not_an_address;
  if (has_token_prefix_inside(server)) return std::string("这一栏只填服务器地址，里面不能有令牌");
  for (unsigned char c : server)
    if (c <= 0x20 || c == 0x7f) return not_an_address;
  if (!support::is_valid_utf8(server)) return not_an_address;
  std::string_view rest(server);
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = lower_ascii(rest.substr(0, scheme_end));
    if (scheme != "https" && scheme != "http") return std::string("服务器地址要以 https:// 或 http:// 开头");
    rest.remove_prefix(scheme_end + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::string("服务器地址里不要带用户名和密码");
  if (rest.find_first_of("?#") != std::string_view::npos)
    return std::string("服务器地址里不能有 ? 或 # 后面的部分");
  if (!plausible_authority(authority)) return not_an_address;
  return std::nullopt;
}

std::optional<std::string> clean_address(const std::string& text) {
  const std::string trimmed = support::trim(text);
  if (!address_problem(trimmed)) return trimmed;
  const std::string named = support::trim(parse_command_line(trimmed).server);
  if (!named.empty() && !address_problem(named)) return named;
  return std::nullopt;
}

}  // namespace qox::gui
