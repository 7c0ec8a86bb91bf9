// The target app's detail-page reader, on any dump bytes and any of the screen sizes a phone
// reports; the snapshot it gives is turned into the JSON the cloud receives.
#include "agent/scraper/base.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  const auto& file = qox::fuzz::input_file(bytes, ".xml");
  const ScreenGeometry geometry = qox::fuzz::screen_for(bytes);
  try {
    const ProductSnapshot snapshot = extract_product_detail(file, geometry);
    snapshot_json(snapshot).dump();
    extract_article_number(file, geometry);
  } catch (const DumpError&) {
  }
  return 0;
}
