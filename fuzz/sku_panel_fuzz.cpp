// The target app's specification-panel reader: tiles, capacity tiles, the panel's price, the
// reading after a tap and the quotes, on any dump bytes and any of the screen sizes a phone
// reports; the quotes are turned into the JSON the cloud receives.
#include "agent/scraper/base.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  const auto& file = qox::fuzz::input_file(bytes, ".xml");
  const ScreenGeometry geometry = qox::fuzz::screen_for(bytes);
  try {
    const std::vector<SkuTile> tiles = extract_sku_tiles(file, geometry);
    const std::vector<SkuTile> capacities = capacity_tiles(tiles);
    extract_panel_main_price(file, geometry);
    // The same dump read back as the one taken after tapping each tile.
    for (const SkuTile& tile : capacities) read_tile_after_tap(file, tile, geometry);
    const std::vector<SkuQuote> quotes = extract_sku_quotes(file);
    for (const SkuQuote& quote : merge_sku_quotes(quotes, quotes)) quote_json(quote).dump();
  } catch (const DumpError&) {
  }
  return 0;
}
