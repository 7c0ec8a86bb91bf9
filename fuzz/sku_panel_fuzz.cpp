// The target app's specification-panel reader: tiles, capacity tiles, the panel's price, the
// reading after a tap and the specs quotes are posted under, on any dump bytes and any of the
// screen sizes a phone reports.
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/price_source.hpp"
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
    for (const SkuTile& tile : capacities) tile_spec(tile);
  } catch (const DumpError&) {
  }
  return 0;
}
