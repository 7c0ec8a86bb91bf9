#pragma once
// Code-point scanning shared by the dump reader and the price parsers. Phone texts are scanned by
// hand rather than by regular expression so that an enormous text costs linear time: a
// backtracking engine spends quadratic time on patterns such as "\d+...万" over a long run of
// digits that never reaches the unit.
#include <unicode/uchar.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qox::scraper::scan {

// One decoded code point and the number of bytes it took. An invalid byte decodes as itself
// with `valid` false and a length of 1, so callers can copy it through untouched.
struct CodePoint {
  char32_t cp = 0;
  std::size_t length = 1;
  bool valid = false;
};

inline CodePoint decode_at(std::string_view s, std::size_t i) {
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

// Decimal digit value of a Unicode decimal digit (general category Nd, what "\d" matches), or -1.
inline int digit_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  if (u_charType(static_cast<UChar32>(cp)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

}  // namespace qox::scraper::scan
