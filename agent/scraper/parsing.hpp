#pragma once
// Texts shown on the phone turned into numbers. None of these ever throws; an empty text
// stands for "nothing" and gives nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::scraper {

// "¥1,299" -> 129900 fen; ties of the fen rounding go to the even neighbour.
std::optional<std::int64_t> parse_price(std::string_view text);
// The whole count phrase: "已售1.2万" -> 12000; "1w+人付款" -> 10000; "已售2千+" -> 2000;
// "2000+人付款" -> 2000; "近30天2000+人付款" -> 2000 (the window over which it was counted is no count).
std::optional<std::int64_t> parse_sold_count(std::string_view text);
// "50ML 正装" -> "50ml"; otherwise white space collapsed, nothing when empty.
std::optional<std::string> normalize_spec(std::string_view text);
// The spec a quote is posted under: the capacity as normalize_spec writes it, with whatever else the
// text says about the option kept beside it, blanks dropped ("30ml*2" -> "30ml*2", "100ml 礼盒" ->
// "100ml礼盒", "2支装 7.5 G" -> "2支装7.5g"): a pack of two or a gift box is another option than the
// plain capacity. A rest that only names the plain form (one of `plain_words`, such as "正装") is
// dropped. Without a capacity it is normalize_spec's answer.
std::optional<std::string> quote_spec(std::string_view text, const std::vector<std::string>& plain_words);

}  // namespace qox::scraper
