// The texts shown on the phone turned into numbers: prices, sold counts and specifications.
// They receive node values of a dump, which is always UTF-8; other bytes are given too, since
// none of these may throw for any text.
#include "agent/scraper/parsing.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qox::fuzz::as_bytes(data, size);
  parse_price(text);
  parse_sold_count(text);
  normalize_spec(text);
  return 0;
}
