/*
 * Encodes byte by byte: letters, digits, "-" and "_" are kept, and each PercentSafe case adds its
 * own characters to them.
 */
#include "agent/support/percent_encoding.hpp"

namespace qox::support {

namespace {

bool alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string percent_encode(std::string_view text, PercentSafe safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Matters for path segments: ".." becomes "%2E%2E", while "a.b" keeps its dot.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // Three characters per byte is the worst case, so out never has to grow.
  out.reserve(text.size() * 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    bool kept = alphanumeric(c) || c == '-' || c == '_';
    switch (safe) {
      case PercentSafe::query_value:
        kept = kept || c == '.' || c == '~';
        break;
      case PercentSafe::path_segment:
        kept = kept || c == '~' || (c == '.' && !only_dots);
        break;
      case PercentSafe::file_name:
        // Just the first byte is special here: ".." becomes "%2E.".
        kept = kept || (c == '.' && i > 0);
        break;
    }
    if (kept) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace qox::support
