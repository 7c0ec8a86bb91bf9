// The target app's detail-page reader, on any dump bytes and any of the screen sizes a phone
// reports; the snapshot it gives is turned into the JSON the cloud receives, and its evidence
// into JSON as valid UTF-8 (a strict dump throws on anything else).
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/price_source.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  const auto& file = qox::fuzz::input_file(bytes, ".xml");
  const ScreenGeometry geometry = qox::fuzz::screen_for(bytes);
  try {
    const DetailReading reading = read_product_detail(file, geometry);
    snapshot_json(reading.snapshot).dump();
    reading.evidence(file).dump(-1, ' ', false, qox::Json::error_handler_t::strict);
    extract_article_number(file, geometry);
  } catch (const DumpError&) {
  }
  return 0;
}
