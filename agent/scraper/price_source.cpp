/*
 * Shortens values for display by whole characters, not bytes.
 */
#include "agent/scraper/price_source.hpp"

#include "agent/support/text.hpp"

namespace qox::scraper {

std::string for_display(std::string_view value, std::size_t max_chars) {
  const std::string text = support::drop_invalid_utf8(value);
  // Counted after cleaning, so dropped bytes affect neither limit nor reported length.
  const std::size_t length = support::char_count(text);
  if (length <= max_chars) return text;
  return support::char_prefix(text, max_chars) + "…（共 " + std::to_string(length) + " 字）";
}

}  // namespace qox::scraper
