#include "agent/scraper/price_source.hpp"

#include "agent/support/text.hpp"

namespace qox::scraper {

std::string for_display(std::string_view value, std::size_t max_chars) {
  return support::shorten(value, max_chars);
}

}  // namespace qox::scraper
