// The target app's search-results reader and the choice of the best match, on any dump bytes and
// any of the screen sizes a phone reports.
#include "agent/scraper/extractors/dewu.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  const auto& file = qox::fuzz::input_file(bytes, ".xml");
  try {
    const auto results = extract_search_results(file, SearchLayout::for_screen(qox::fuzz::screen_for(bytes)));
    for (const char* query : {"Dior 999", "ＤＩＯＲ　９９９ 口红", "", " "}) {
      pick_best_match(results, query);
      for (const auto& result : results) {
        title_matches_query(result.title, query);
        article_number_matches(result.title, query);
      }
    }
  } catch (const DumpError&) {
  }
  return 0;
}
