#pragma once
// Unicode text over UTF-8 std::string: validation, counting, trimming, case, digits, regex.
// Everything here treats text as Unicode code points: "\d" matches "１", U+3000 is white space.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::support {

// One code point decoded at byte offset `i` of a text, strictly (no overlong forms, no surrogates,
// nothing above U+10FFFF): the one UTF-8 decoder of the node. An invalid byte decodes as itself with
// `valid` false and a length of 1, so a scan can copy it through untouched. Inline: scans that read
// every code point of a dump call it once each.
struct CodePoint {
  char32_t cp = 0;
  std::size_t length = 1;
  bool valid = false;
};
inline CodePoint decode_utf8_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (i + len > s.size()) return {b0, 1, false};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, len, true};
}

// The value of a Unicode decimal digit (general category Nd, what "\d" matches), or -1.
int decimal_digit_value_beyond_ascii(char32_t cp);
inline int decimal_digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  return cp < 0x80 ? -1 : decimal_digit_value_beyond_ascii(cp);
}

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that does not start a valid sequence, or nothing for valid UTF-8.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes);
// Valid UTF-8 with every invalid byte dropped.
std::string drop_invalid_utf8(std::string_view bytes);
// Valid UTF-8 with every invalid byte replaced by U+FFFD (for showing foreign output).
std::string replace_invalid_utf8(std::string_view bytes);

// Number of code points. Input must be valid UTF-8.
std::size_t char_count(std::string_view utf8);
// The first `n` code points.
std::string char_prefix(std::string_view utf8, std::size_t n);
// Outside text as it may be kept or shown (narration, log lines, the feed): invalid bytes dropped,
// and text longer than `max_chars` code points cut to them with "…（共 N 字）" after.
std::string shorten(std::string_view text, std::size_t max_chars);
// Where byte `offset` of a text lies, for messages: "第 L 行第 C 列" (columns count code points).
std::string line_and_column(std::string_view text, std::size_t offset);

bool is_unicode_space(char32_t cp);
// Trims Unicode white space at both ends.
std::string trim(std::string_view utf8);
// Splits on runs of Unicode white space, dropping empty pieces.
std::vector<std::string> split_whitespace(std::string_view utf8);
// Full Unicode lower-case mapping.
std::string to_lower(std::string_view utf8);
// True when one of `needles` occurs in `text`; false without needles.
bool contains_any(std::string_view text, const std::vector<std::string>& needles);

// Every Unicode decimal digit (any script) replaced by its ASCII digit; other text unchanged.
std::string ascii_digits(std::string_view utf8);

// Code points <-> UTF-8.
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

// An ICU regular expression over Unicode text. Patterns use ICU syntax (named groups are
// written (?<name>...)). Compiled once; matching is thread-safe.
class Regex {
 public:
  struct Match {
    std::size_t begin = 0;  // byte offsets into the searched text
    std::size_t end = 0;
    std::vector<std::optional<std::string>> groups;   // groups[0] is the whole match
    const std::string& str(std::size_t i = 0) const;  // empty text for a group that did not take part
  };

  explicit Regex(std::string_view pattern, bool case_insensitive = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // First match anywhere in the text.
  std::optional<Match> search(std::string_view text) const;
  // Match of the whole text.
  std::optional<Match> full_match(std::string_view text) const;
  // Match anchored at the start of the text (need not reach its end).
  std::optional<Match> match_prefix(std::string_view text) const;
  bool contains(std::string_view text) const { return search(text).has_value(); }
  // Every non-overlapping match, left to right.
  std::vector<Match> find_all(std::string_view text) const;
  // Every match replaced by `replacement` taken literally.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qox::support
