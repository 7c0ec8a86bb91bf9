#include "agent/scraper/parsing.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

#include "agent/support/text.hpp"

// The three parsers search texts as the patterns
//   price:  (\d[\d,]*(?:\.\d+)?)
//   sold:   (\d+(?:\.\d+)?)\s*[万wW]   else   (\d+(?:\.\d+)?)\s*[千kK]   else   (\d[\d,]*),
//           after the time windows ("近30天", "30天内") are taken out
//   spec:   (\d+(?:\.\d+)?)\s*(ml|ML|мл|g|G|克|片|支|条)
// would, leftmost match first, with "\d" any Unicode decimal digit and "\s" any Unicode white
// space. They are scanned by hand: the answers are the same, but a text of a million digits
// costs linear time instead of the backtracking engine's quadratic time.

namespace qox::scraper {
namespace {

// 2^63 as a double: anything at or above it does not fit an int64.
constexpr double kInt64Limit = 9223372036854775808.0;

// A text as code points, with the byte offset where each one starts (plus the end offset).
struct Decoded {
  std::vector<char32_t> cps;
  std::vector<std::size_t> offsets;
};

// Nothing for bytes that are not UTF-8: such a text cannot be a price shown on the phone.
std::optional<Decoded> decode(std::string_view text) {
  Decoded d;
  d.cps.reserve(text.size());
  d.offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    const support::CodePoint c = support::decode_utf8_at(text, i);
    if (!c.valid) return std::nullopt;
    d.cps.push_back(c.cp);
    d.offsets.push_back(i);
    i += c.length;
  }
  d.offsets.push_back(text.size());
  return d;
}

bool is_digit(char32_t cp) { return support::decimal_digit_value(cp) >= 0; }

std::size_t skip_digits(const std::vector<char32_t>& cps, std::size_t i) {
  while (i < cps.size() && is_digit(cps[i])) ++i;
  return i;
}

std::size_t skip_spaces(const std::vector<char32_t>& cps, std::size_t i) {
  while (i < cps.size() && support::is_unicode_space(cps[i])) ++i;
  return i;
}

// ASCII digits of cps[begin, end), commas left out.
std::string ascii_digits_of(const std::vector<char32_t>& cps, std::size_t begin, std::size_t end) {
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const int d = support::decimal_digit_value(cps[i]);
    if (d >= 0) out.push_back(static_cast<char>('0' + d));
  }
  return out;
}

// A decimal number "digits[.digits]" as a double; nothing when it does not fit.
std::optional<double> to_double(const std::string& whole, const std::string& fraction) {
  const std::string number = fraction.empty() ? whole : whole + "." + fraction;
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large is no amount at all.
    if (whole.find_first_not_of('0') == std::string::npos) return 0.0;
    return std::nullopt;
  }
  if (ec != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> to_int64(double value) {
  if (!std::isfinite(value) || value >= kInt64Limit || value < -kInt64Limit) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Digits read as one integer; nothing when it does not fit an int64.
std::optional<std::int64_t> to_integer(const std::string& digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The leftmost "\d+(?:\.\d+)?" followed by optional white space and a tail accepted by
// `tail_length` (which answers how many code points the tail spans, 0 for none). Only the
// start of a run of digits needs trying: a start inside the run reaches the same end and the
// same tail, and a shorter \d+ leaves a digit where the tail should be.
struct AmountMatch {
  std::size_t begin = 0;  // first digit
  std::size_t point = 0;  // end of the whole part
  std::size_t end = 0;    // end of the amount (== point without a fraction)
  std::size_t tail_begin = 0;
  std::size_t tail_end = 0;
};

template <typename Tail>
std::optional<AmountMatch> find_amount_before(const std::vector<char32_t>& cps, Tail&& tail_length) {
  const std::size_t n = cps.size();
  for (std::size_t i = 0; i < n;) {
    if (!is_digit(cps[i])) {
      ++i;
      continue;
    }
    const std::size_t whole_end = skip_digits(cps, i);
    std::size_t amount_end = whole_end;
    if (whole_end + 1 < n && cps[whole_end] == '.' && is_digit(cps[whole_end + 1])) {
      amount_end = skip_digits(cps, whole_end + 1);
    }
    // Without the fraction the character after the digits is the point itself, which is
    // neither white space nor a tail, so one try per run is enough.
    const std::size_t tail_begin = skip_spaces(cps, amount_end);
    if (const std::size_t len = tail_length(cps, tail_begin); len > 0) {
      return AmountMatch{i, whole_end, amount_end, tail_begin, tail_begin + len};
    }
    i = whole_end;
  }
  return std::nullopt;
}

// Leftmost "\d[\d,]*": [begin, end) of the match.
std::optional<std::pair<std::size_t, std::size_t>> find_digits_and_commas(const std::vector<char32_t>& cps) {
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (!is_digit(cps[i])) continue;
    std::size_t j = i + 1;
    while (j < cps.size() && (cps[j] == ',' || is_digit(cps[j]))) ++j;
    return std::pair{i, j};
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_price_impl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  std::vector<char32_t> cps;
  cps.reserve(decoded->cps.size());
  for (char32_t cp : decoded->cps) {
    // Blanks of any width between digit groups are thousands separators, as is a full-width comma.
    if (cp == U'¥' || cp == U'￥' || cp == U' ' || cp == U'\u00A0' || cp == U'\u2009' || cp == U'\u202F') continue;
    cps.push_back(cp == U'，' ? U',' : cp);
  }
  const auto run = find_digits_and_commas(cps);
  if (!run) return std::nullopt;
  auto [begin, end] = *run;
  std::string fraction;
  if (end + 1 < cps.size() && cps[end] == '.' && is_digit(cps[end + 1])) {
    const std::size_t fraction_end = skip_digits(cps, end + 1);
    fraction = ascii_digits_of(cps, end + 1, fraction_end);
  }
  const auto yuan = to_double(ascii_digits_of(cps, begin, end), fraction);
  if (!yuan) return std::nullopt;
  // nearbyint under the default rounding mode: an exact half goes to the even neighbour.
  return to_int64(std::nearbyint(*yuan * 100));
}

// A time window before or after a count ("近30天", "30天内", "近3个月") says over which days it was
// counted; its number is no count. Returns the code points without such windows.
std::vector<char32_t> without_time_windows(const std::vector<char32_t>& cps) {
  static const std::u32string kUnits[] = {U"个月", U"小时", U"天", U"日", U"月", U"周", U"年"};
  const auto unit_at = [&](std::size_t i) -> std::size_t {
    for (const std::u32string& unit : kUnits) {
      if (i + unit.size() <= cps.size() && std::equal(unit.begin(), unit.end(), cps.begin() + i))
        return unit.size();
    }
    return 0;
  };
  std::vector<char32_t> out;
  out.reserve(cps.size());
  for (std::size_t i = 0; i < cps.size();) {
    const bool near = cps[i] == U'近';
    const std::size_t digits_begin = near ? i + 1 : i;
    // Only a run's first digit starts a window: scanning from inside a run would make a long run
    // cost its length squared.
    const bool run_start = near || i == 0 || !is_digit(cps[i - 1]);
    const std::size_t digits_end = run_start ? skip_digits(cps, digits_begin) : digits_begin;
    if (digits_end > digits_begin) {
      if (const std::size_t unit = unit_at(digits_end); unit > 0) {
        const std::size_t end = digits_end + unit;
        // "30天内" as well as "近30天"; a bare "30天" is a window only after 近 or before 内.
        if (near) {
          i = end;
          continue;
        }
        if (end < cps.size() && cps[end] == U'内') {
          i = end + 1;
          continue;
        }
      }
      // No window: the run is kept whole.
      out.insert(out.end(), cps.begin() + static_cast<std::ptrdiff_t>(i), cps.begin() + static_cast<std::ptrdiff_t>(digits_end));
      i = digits_end;
      continue;
    }
    out.push_back(cps[i]);
    ++i;
  }
  return out;
}

std::optional<std::int64_t> count_with_unit(const std::vector<char32_t>& cps, std::u32string_view units,
                                            double factor, bool& found) {
  const auto match =
      find_amount_before(cps, [&](const std::vector<char32_t>& c, std::size_t i) -> std::size_t {
        return i < c.size() && units.find(c[i]) != std::u32string_view::npos ? 1 : 0;
      });
  found = match.has_value();
  if (!match) return std::nullopt;
  const std::string fraction =
      match->end > match->point ? ascii_digits_of(cps, match->point + 1, match->end) : "";
  const auto amount = to_double(ascii_digits_of(cps, match->begin, match->point), fraction);
  if (!amount) return std::nullopt;
  return to_int64(std::trunc(*amount * factor));
}

std::optional<std::int64_t> parse_sold_count_impl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  const std::vector<char32_t> cps = without_time_windows(decoded->cps);
  // A count in ten-thousands anywhere wins, then one in thousands ("1w+", "2千+"), then plain digits.
  bool found = false;
  const std::optional<std::int64_t> wan = count_with_unit(cps, U"万wW", 10000, found);
  if (found) return wan;
  const std::optional<std::int64_t> thousands = count_with_unit(cps, U"千kK", 1000, found);
  if (found) return thousands;
  const auto run = find_digits_and_commas(cps);
  if (!run) return std::nullopt;
  return to_integer(ascii_digits_of(cps, run->first, run->second));
}

// Length in code points of the unit at cps[i], 0 when none. The alternatives and their order
// are fixed: ml, ML, мл, g, G, 克, 片, 支, 条 (case-sensitive; "mL" is no unit).
std::size_t unit_length(const std::vector<char32_t>& cps, std::size_t i) {
  if (i >= cps.size()) return 0;
  const char32_t a = cps[i];
  const char32_t b = i + 1 < cps.size() ? cps[i + 1] : 0;
  if ((a == 'm' && b == 'l') || (a == 'M' && b == 'L') || (a == U'м' && b == U'л')) return 2;
  switch (a) {
    case 'g':
    case 'G':
    case U'克':
    case U'片':
    case U'支':
    case U'条':
      return 1;
    default:
      return 0;
  }
}

std::optional<std::string> normalize_spec_impl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  const std::vector<char32_t>& cps = decoded->cps;
  const std::vector<std::size_t>& at = decoded->offsets;

  if (const auto m = find_amount_before(cps, unit_length)) {
    // The amount keeps the digits as shown; only trailing zeros of a fraction go.
    std::string amount(text.substr(at[m->begin], at[m->end] - at[m->begin]));
    if (m->end > m->point) {
      amount.erase(amount.find_last_not_of('0') + 1);
      if (!amount.empty() && amount.back() == '.') amount.pop_back();
    }
    const char32_t u = cps[m->tail_begin];
    std::string unit;
    if (u == 'm' || u == 'M' || u == U'м' || u == 'g' || u == 'G' || u == U'克') {
      unit = (u == 'g' || u == 'G' || u == U'克') ? "g" : "ml";
    } else {
      unit = std::string(text.substr(at[m->tail_begin], at[m->tail_end] - at[m->tail_begin]));
    }
    return amount + unit;
  }

  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (support::is_unicode_space(cps[i])) {
      pending_space = true;
      continue;
    }
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(at[i], at[i + 1] - at[i]));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> quote_spec_impl(std::string_view text,
                                           const std::vector<std::string>& plain_words) {
  auto decoded = decode(text);
  if (!decoded) return std::nullopt;
  const std::vector<char32_t>& cps = decoded->cps;
  const std::vector<std::size_t>& at = decoded->offsets;
  const auto m = find_amount_before(cps, unit_length);
  if (!m) return normalize_spec_impl(text);
  const std::optional<std::string> capacity = normalize_spec_impl(text);
  if (!capacity) return std::nullopt;
  const auto squeezed = [&](std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) {
      if (!support::is_unicode_space(cps[i])) out.append(text.substr(at[i], at[i + 1] - at[i]));
    }
    return out;
  };
  const std::string before = squeezed(0, m->begin);
  const std::string after = squeezed(m->tail_end, cps.size());
  const std::string rest = before + after;
  if (rest.empty() || std::find(plain_words.begin(), plain_words.end(), rest) != plain_words.end()) {
    return capacity;
  }
  return before + *capacity + after;
}

}  // namespace

// Each parser answers nothing rather than fail, whatever the text (even an allocation failure
// on an absurd one).
std::optional<std::int64_t> parse_price(std::string_view text) {
  try {
    return parse_price_impl(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> parse_sold_count(std::string_view text) {
  try {
    return parse_sold_count_impl(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> normalize_spec(std::string_view text) {
  try {
    return normalize_spec_impl(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> quote_spec(std::string_view text, const std::vector<std::string>& plain_words) {
  try {
    return quote_spec_impl(text, plain_words);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qox::scraper
