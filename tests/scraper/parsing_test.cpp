// Price, sold-count and specification texts as the phone shows them.
#include "agent/scraper/parsing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

struct NumberCase {
  const char* text;
  std::optional<std::int64_t> expected;
};

TEST(ParsePrice, Table) {
  const NumberCase cases[] = {
      {"¥1,299", 129900},
      {"1299.00", 129900},
      {"到手价¥899", 89900},
      {"¥ 12.5", 1250},
      {"暂无报价", std::nullopt},
      {"", std::nullopt},
      {"比发售价低¥831", 83100},  // no judgement of context
      {"1299.", 129900},          // a point without digits is not a fraction
      {"￥1299", 129900},
      {"￥１２９９", 129900},  // full-width digits
      {"١٢٣", 12300},          // Arabic-Indic digits
      {"1.2.3", 120},
      {"12 34", 123400},     // ASCII blanks are removed before the search
      {"¥1\u00a0199", 119900},  // as are the no-break and thin blanks pages group thousands with
      {"¥1\u2009199", 119900},
      {"¥1，199", 119900},  // and a full-width comma is a comma
      {"12\u300034", 1200},  // other white space is not
      {"1,2,3", 12300},
      {",,,,5,,,", 500},
      {"-5", 500},
      {"1e5", 100},
      // Rounding of value * 100 in double precision, ties to the even neighbour.
      {"0.125", 12},
      {"0.375", 38},
      {"0.025", 2},
      {"1.005", 100},  // 100.49999999999999 as a double
      {"2.675", 268},
      {"0.0000001", 0},
      // More than an int64 of fen is no price.
      {"92233720368547758.07", std::nullopt},
      {"99999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_price(c.text), c.expected) << "text: " << c.text;
}

TEST(ParseSoldCount, Table) {
  const NumberCase cases[] = {
      {"已售1.2万", 12000},
      {"2000+人付款", 2000},
      {"1,234人付款", 1234},
      {"10万+", 100000},
      {"月销30 已售1.2万", 12000},  // the 万 amount wins over an earlier number
      {"暂无销量", std::nullopt},
      {"", std::nullopt},
      {"3 万", 30000},
      {"3\u3000万", 30000},
      {"1.万", 1},         // "1." is no amount before 万; the plain number counts
      {"1.2.3万", 23000},  // leftmost amount that reaches 万 is "2.3"
      {"０.５万", 5000},
      {"7万5千", 70000},
      {"1.23456万", 12345},  // truncated toward zero
      {"0.57万", 5699},      // 0.57 * 10000 is 5699.999999999999 in double precision
      {"abc 12,345,678 x", 12345678},
      {"99999999999999999999人付款", std::nullopt},  // beyond int64
      {"1e300万", 3000000},                          // no exponent: the amount is "300"
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sold_count(c.text), c.expected) << "text: " << c.text;
}

TEST(NormalizeSpec, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"50ml 正装", "50ml"},    {"50ML", "50ml"},           {"7.5 G", "7.5g"},
      {"30克", "30g"},          {"50 мл", "50ml"},          {"2片", "2片"},
      {"100.00ml", "100ml"},    {"1.50g", "1.5g"},          {"0.0g", "0g"},
      {"50mL", "50mL"},  // units are case-sensitive: no match, only blanks collapse
      {"礼盒  装 ", "礼盒 装"}, {"   ", std::nullopt},      {"\u3000礼盒\u3000", "礼盒"},
      {"", std::nullopt},       {"规格 100ml/瓶", "100ml"}, {"1.2.5ml", "2.5ml"},
      {"100片装", "100片"},     {"5.00 ML", "5ml"},         {"5条", "5条"},
      {"2支", "2支"},           {"１.５０ml", "１.５０ml"},  // the amount keeps the digits as shown
      {"a\tb\n c", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_spec(c.text), c.expected) << "text: " << c.text;
}

// Inputs from outside: none of them may throw, and each has a defined answer.
TEST(Parsers, HostileTextsGiveNothingOrANumber) {
  const std::string invalid_utf8 = "\xff\xfe 12";
  EXPECT_EQ(parse_price(invalid_utf8), std::nullopt);
  EXPECT_EQ(parse_sold_count(invalid_utf8), std::nullopt);
  EXPECT_EQ(normalize_spec(invalid_utf8), std::nullopt);

  // 200,000 digits: too large for any amount, and read in linear time (a backtracking search
  // for "\d+...万" would take quadratic time here).
  const std::string digits(200'000, '7');
  EXPECT_EQ(parse_price(digits), std::nullopt);
  EXPECT_EQ(parse_sold_count(digits), std::nullopt);
  EXPECT_EQ(normalize_spec(digits), digits);

  // Digits separated by points never reach a unit or 万.
  std::string dotted;
  for (int i = 0; i < 100'000; ++i) dotted += "1.";
  EXPECT_EQ(parse_sold_count(dotted), 1);
  EXPECT_EQ(normalize_spec(dotted), dotted);

  // Commas are removed, however many there are.
  const std::string commas = std::string(100'000, ',') + "1" + std::string(100'000, ',') + "2";
  EXPECT_EQ(parse_price(commas), 1200);
  EXPECT_EQ(parse_sold_count(commas), 12);

  // A tiny fraction with hundreds of zeros underflows to 0 fen.
  EXPECT_EQ(parse_price("0." + std::string(400, '0') + "1"), 0);
  EXPECT_EQ(parse_price(std::string(400, '9')), std::nullopt);
}

// The hand-written scanners must answer exactly what the regular expressions answer. Short
// random texts over an alphabet of the characters that matter are checked against ICU.
std::string pick(std::mt19937& rng, const std::vector<std::string>& alphabet, int max_len) {
  std::uniform_int_distribution<int> len(0, max_len);
  std::uniform_int_distribution<std::size_t> which(0, alphabet.size() - 1);
  std::string s;
  for (int i = len(rng); i > 0; --i) s += alphabet[which(rng)];
  return s;
}

std::string ascii(const std::string& s) { return support::ascii_digits(s); }

TEST(Parsers, AgreeWithTheRegularExpressions) {
  const support::Regex price_re(R"((\d[\d,]*(?:\.\d+)?))");
  const support::Regex wan_re(R"((\d+(?:\.\d+)?)\s*万)");
  const support::Regex count_re(R"((\d[\d,]*))");
  const support::Regex spec_re(R"((\d+(?:\.\d+)?)\s*(ml|ML|мл|g|G|克|片|支|条))");
  const std::vector<std::string> alphabet = {"0", "1",      "5",  "9",  "０", "٣",  ".", ",",
                                             " ", "\u3000", "\t", "¥",  "万", "m",  "l", "M",
                                             "L", "g",      "G",  "мл", "克", "片", "x", "已售"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = pick(rng, alphabet, 12);
    SCOPED_TRACE("text: [" + text + "]");

    // parse_price
    std::string stripped;
    for (std::size_t i = 0; i < text.size();) {
      if (text.compare(i, 2, "¥") == 0) {
        i += 2;
      } else if (text[i] == ' ') {
        i += 1;
      } else {
        stripped += text[i++];
      }
    }
    std::optional<std::int64_t> price;
    if (auto m = price_re.search(stripped)) {
      std::string n = ascii(m->str(1));
      std::erase(n, ',');
      price = static_cast<std::int64_t>(std::nearbyint(std::stod(n) * 100));
    }
    ASSERT_EQ(parse_price(text), price);

    // parse_sold_count
    std::optional<std::int64_t> sold;
    if (auto m = wan_re.search(text)) {
      sold = static_cast<std::int64_t>(std::stod(ascii(m->str(1))) * 10000);
    } else if (auto c = count_re.search(text)) {
      std::string n = ascii(c->str(1));
      std::erase(n, ',');
      if (n.size() < 18) sold = std::stoll(n);
    }
    ASSERT_EQ(parse_sold_count(text), sold);

    // normalize_spec (amount and unit only; the fallback is covered by the table)
    if (auto m = spec_re.search(text)) {
      std::string amount = m->str(1);
      if (amount.find('.') != std::string::npos) {
        amount.erase(amount.find_last_not_of('0') + 1);
        if (amount.back() == '.') amount.pop_back();
      }
      std::string unit = m->str(2);
      if (unit == "ML" || unit == "мл") unit = "ml";
      if (unit == "G" || unit == "克") unit = "g";
      ASSERT_EQ(normalize_spec(text), amount + unit);
    }
  }
}

}  // namespace
}  // namespace qox::scraper
