#pragma once
// Texts shown on the phone turned into numbers. None of these ever throws; an empty text
// stands for "nothing" and gives nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qox::scraper {

// "¥1,299" -> 129900 fen; ties of the fen rounding go to the even neighbour.
std::optional<std::int64_t> parse_price(std::string_view text);
// "已售1.2万" -> 12000; "2000+人付款" -> 2000.
std::optional<std::int64_t> parse_sold_count(std::string_view text);
// "50ML 正装" -> "50ml"; otherwise white space collapsed, nothing when empty.
std::optional<std::string> normalize_spec(std::string_view text);

}  // namespace qox::scraper
