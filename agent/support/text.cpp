#include "agent/support/text.hpp"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace qox::support {
namespace {

// Decodes one code point at `i`; returns its length, or 0 when the bytes there are not valid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  const CodePoint c = decode_utf8_at(s, i);
  cp = c.cp;
  return c.valid ? c.length : 0;
}

// Expects a valid code point and does not check it. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string repair(std::string_view bytes, bool replace) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp;
    std::size_t len = decode_at(bytes, i, cp);
    if (len == 0) {
      if (replace) out += "\xEF\xBF\xBD";
      // Stepping one byte, not the length the lead byte promised, keeps a good character that
      // follows a broken one: E4 BD 41 gives two replacements and then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

// ICU turns ill-formed input into U+FFFD instead of failing.
icu::UnicodeString to_icu(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string from_icu(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

int decimal_digit_value_beyond_ascii(char32_t cp) {
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

bool is_valid_utf8(std::string_view bytes) { return !first_invalid_utf8(bytes); }

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Skips the decoder for ASCII bytes, which are valid on their own.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decode_at(bytes, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

std::string drop_invalid_utf8(std::string_view bytes) { return repair(bytes, false); }
std::string replace_invalid_utf8(std::string_view bytes) { return repair(bytes, true); }

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  // Each code point has exactly one byte that is not a continuation byte, so counting those needs
  // no decoding.
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string char_prefix(std::string_view utf8, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      // This byte starts code point n + 1, so the cut never splits a character. For "aéb" and n =
      // 2 the starts are 0, 1 and 3, and the cut at 3 keeps "aé". Shorter text is returned whole.
      if (count == n) return std::string(utf8.substr(0, i));
      ++count;
    }
  }
  return std::string(utf8);
}

std::string shorten(std::string_view text, std::size_t max_chars) {
  const std::string valid = drop_invalid_utf8(text);
  const std::size_t length = char_count(valid);
  if (length <= max_chars) return valid;
  return char_prefix(valid, max_chars) + "…（共 " + std::to_string(length) + " 字）";
}

std::string line_and_column(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return "第 " + std::to_string(line) + " 行第 " + std::to_string(column) + " 列";
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    std::size_t len = decode_at(utf8, i, cp);
    if (len == 0) {
      out += U'\uFFFD';
      ++i;
    } else {
      out += cp;
      i += len;
    }
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

bool is_unicode_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string trim(std::string_view utf8) {
  std::u32string s = to_u32(utf8);
  // The range kept is [b, e). Text that is all white space ends with b == e and gives an empty
  // string.
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_space(s[b])) ++b;
  while (e > b && is_unicode_space(s[e - 1])) --e;
  return to_utf8(std::u32string_view(s).substr(b, e - b));
}

std::vector<std::string> split_whitespace(std::string_view utf8) {
  std::vector<std::string> pieces;
  std::u32string s = to_u32(utf8);
  std::u32string current;
  for (char32_t cp : s) {
    if (is_unicode_space(cp)) {
      if (!current.empty()) pieces.push_back(to_utf8(current)), current.clear();
    } else {
      current += cp;
    }
  }
  if (!current.empty()) pieces.push_back(to_utf8(current));
  return pieces;
}

std::string to_lower(std::string_view utf8) {
  icu::UnicodeString s = to_icu(utf8);
  // The root locale keeps the result the same on every machine; under a Turkish default locale "I"
  // would become a dotless "ı".
  s.toLower(icu::Locale::getRoot());
  return from_icu(s);
}

std::string ascii_digits(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp;
    std::size_t len = decode_at(utf8, i, cp);
    if (len == 0) {
      out += utf8[i];
      ++i;
      continue;
    }
    const int digit = cp >= 0x80 ? decimal_digit_value(cp) : -1;
    if (digit >= 0)
      out += static_cast<char>('0' + digit);
    else
      out.append(utf8.substr(i, len));
    i += len;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Regex

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;
};

const std::string& Regex::Match::str(std::size_t i) const {
  // The static string gives the returned reference something that outlives the call, both for an
  // index out of range and for a group that did not take part.
  static const std::string empty;
  if (i >= groups.size() || !groups[i]) return empty;
  return *groups[i];
}

Regex::Regex(std::string_view pattern, bool case_insensitive) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  impl_->pattern.reset(icu::RegexPattern::compile(
      to_icu(pattern), case_insensitive ? UREGEX_CASE_INSENSITIVE : 0, parse_error, status));
  if (U_FAILURE(status))
    throw std::invalid_argument("bad regular expression '" + std::string(pattern) +
                                "': " + u_errorName(status));
}

// Defined here because unique_ptr needs the complete Impl to destroy it. A moved-from Regex has no
// Impl, so it may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {

// Byte offset in the UTF-8 text of a UTF-16 index, counted incrementally.
class OffsetMap {
 public:
  OffsetMap(const icu::UnicodeString& u) : u_(u) {}
  // Goes on from the last index, so ascending queries walk the text once in total; a smaller index
  // starts again from zero. In "aé😀b" index 4 gives byte 7: 1 + 2 + 4, as the emoji takes two
  // UTF-16 units. The index must lie on a code point boundary and within the text.
  std::size_t byte_offset(int32_t index) {
    if (index < index_) index_ = 0, bytes_ = 0;
    while (index_ < index) {
      UChar32 cp = u_.char32At(index_);
      int32_t units = U16_LENGTH(cp);
      bytes_ += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      index_ += units;
    }
    return bytes_;
  }

 private:
  // Held by reference, so the string must outlive the map.
  const icu::UnicodeString& u_;
  int32_t index_ = 0;
  std::size_t bytes_ = 0;
};

// Call only after a successful match, since the matcher's current match is what it reads. Asking
// for begin before end keeps the offset queries ascending.
Regex::Match make_match(icu::RegexMatcher& m, OffsetMap& offsets) {
  UErrorCode status = U_ZERO_ERROR;
  Regex::Match match;
  match.begin = offsets.byte_offset(m.start(status));
  match.end = offsets.byte_offset(m.end(status));
  const int32_t count = m.groupCount();
  match.groups.reserve(static_cast<std::size_t>(count) + 1);
  // groupCount() leaves out group 0, the whole match, hence the `<=`.
  for (int32_t g = 0; g <= count; ++g) {
    // ICU calls do nothing once their status holds a failure, so it is reset before each one.
    status = U_ZERO_ERROR;
    if (m.start(g, status) < 0) {
      match.groups.emplace_back(std::nullopt);
    } else {
      status = U_ZERO_ERROR;
      match.groups.emplace_back(from_icu(m.group(g, status)));
    }
  }
  return match;
}

}  // namespace

std::optional<Regex::Match> Regex::search(std::string_view text) const {
  // The matcher refers to this string without copying it, so it must live as long as the matcher
  // does.
  icu::UnicodeString u = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status) || !m->find()) return std::nullopt;
  OffsetMap offsets(u);
  return make_match(*m, offsets);
}

std::optional<Regex::Match> Regex::full_match(std::string_view text) const {
  icu::UnicodeString u = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  // The last test catches an error raised during the match itself, which counts as no match.
  if (U_FAILURE(status) || !m->matches(status) || U_FAILURE(status)) return std::nullopt;
  OffsetMap offsets(u);
  return make_match(*m, offsets);
}

std::optional<Regex::Match> Regex::match_prefix(std::string_view text) const {
  icu::UnicodeString u = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status) || !m->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
  OffsetMap offsets(u);
  return make_match(*m, offsets);
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> matches;
  icu::UnicodeString u = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status)) return matches;
  // One map serves all matches; as they come left to right, it does not recount the text for each.
  OffsetMap offsets(u);
  while (m->find()) matches.push_back(make_match(*m, offsets));
  return matches;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  icu::UnicodeString u = to_icu(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(u, status));
  if (U_FAILURE(status)) return std::string(text);
  // Literal replacement: ICU's replaceAll would read "$" and "\" as group references.
  icu::UnicodeString literal = to_icu(replacement);
  icu::UnicodeString out;
  // End of the part of `u` already handled. Replacing "\d" by "#" in "a1b2" appends "a", "#", "b",
  // "#" and then an empty tail.
  int32_t last = 0;
  while (m->find()) {
    status = U_ZERO_ERROR;
    int32_t start = m->start(status), end = m->end(status);
    out.append(u, last, start - last);
    out.append(literal);
    last = end;
  }
  out.append(u, last, u.length() - last);
  return from_icu(out);
}

bool contains_any(std::string_view text, const std::vector<std::string>& needles) {
  // An empty needle is found in any text, even an empty one.
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& needle) { return text.find(needle) != std::string_view::npos; });
}

}  // namespace qox::support
