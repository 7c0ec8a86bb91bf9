// The target app's readers on coordinates at the edge of int: a hostile dump (bounds at INT_MAX)
// and a garbled `wm size` (a screen INT_MAX pixels wide). Every distance the readers add to an
// edge must stay in range: the sanitizer build stops on a signed overflow, so these runs pass
// only when no sum wraps, and the readers must still answer instead of throwing.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/scraper/screens.hpp"
#include "agent/support/files.hpp"
#include "scraper/dewu_dump_writer.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

using qox::testing::DumpNode;
using qox::testing::TempDir;
using qox::testing::write_dump;

const std::string kEdge = "[2147483000,2147483000][2147483647,2147483647]";
const std::string kNearEdge = "[2147482000,2147482000][2147483647,2147483647]";

DumpNode at(std::string text, std::string id, const std::string& bounds, bool selected = false) {
  DumpNode node;
  node.text = std::move(text);
  node.id = std::move(id);
  node.bounds = bounds;
  node.selected = selected;
  return node;
}

// A search card, a detail page and a panel tile, every node pressed against the int limit.
std::vector<DumpNode> edge_nodes() {
  return {
      at("搜索商品", "bgSearchView", kNearEdge),
      at("香水 50ml 正装", "tvAccurateProductName", kNearEdge),
      at("¥309", "tvAccurateProductPrice", kEdge),
      at("淡香水 100ml 礼盒装", "tvProductTitle", kNearEdge),
      at("¥499", "tvPricePattern", kEdge),
      at("立即购买", "buyButton", kEdge),
      at("货号", "", kNearEdge),
      at("ABC-123", "", kEdge),
      at("容量", "", kNearEdge),
      at("50ml", "tvName", kNearEdge, true),
      at("¥309", "tvPrice", kEdge),
      at("¥6.18/ml", "tvMlPrice", kEdge),
      at("已选：50ml", "", kEdge),
      at("", "ivOBClose", kEdge),
      // The sign drawn apart from its digits, and a tile's box around its name.
      at("到手价 ¥", "", kNearEdge),
      at("1,099", "", kEdge),
      [] {
        DumpNode box = at("", "", kNearEdge);
        box.clickable = true;
        box.cls = "android.widget.LinearLayout";
        return box;
      }(),
  };
}

TEST(HostileGeometry, ReadersStayInRangeAtTheIntLimit) {
  TempDir dir;
  const auto dump = write_dump(dir.path(), "edge.xml", edge_nodes());
  const ScreenGeometry screens[] = {{}, {INT_MAX, INT_MAX}, {1, 1}, {100000, 100000}};
  for (const ScreenGeometry& screen : screens) {
    SCOPED_TRACE(std::to_string(screen.width) + "x" + std::to_string(screen.height));
    EXPECT_NO_THROW(extract_search_results(dump, SearchLayout::for_screen(screen)));
    EXPECT_NO_THROW(extract_product_detail(dump, screen));
    EXPECT_NO_THROW(extract_article_number(dump, screen));
    EXPECT_NO_THROW(extract_panel_main_price(dump, screen));
    std::vector<SkuTile> tiles;
    EXPECT_NO_THROW(tiles = extract_sku_tiles(dump, screen));
    for (const SkuTile& tile : tiles) EXPECT_NO_THROW(read_tile_after_tap(dump, tile, screen));
    EXPECT_NO_THROW(screen.band({1150, 1400}));
    EXPECT_NO_THROW(screen.point({380, 189}));
  }
}

// A window whose root's bounds run backwards across the whole range of int64: the test for a
// dialog's window alone must not overflow either.
TEST(HostileGeometry, AWindowRootAtTheInt64Limit) {
  TempDir dir;
  const std::string root = "[9223372036854775807,0][1,9223372036854775807]";
  const std::string xml = std::string(qox::testing::kDumpHead) +
                          "<node index=\"0\" text=\"\" resource-id=\"\" class=\"android.widget.FrameLayout\" "
                          "package=\"com.shizhuang.duapp\" content-desc=\"\" selected=\"false\" bounds=\"" +
                          root + "\">" +
                          qox::testing::nodes_xml({at("¥309", "", kEdge), at("恭喜获得优惠券", "", kEdge)}) +
                          "</node></hierarchy>";
  const auto dump = dir.path() / "root.xml";
  support::write_file(dump, xml);
  for (const ScreenGeometry& screen : {ScreenGeometry{}, ScreenGeometry{INT_MAX, INT_MAX}}) {
    EXPECT_NO_THROW(read_product_detail(dump, screen));
    EXPECT_NO_THROW(describe_screen(dump));
    EXPECT_NO_THROW(popup_close_point(dump));
  }
}

TEST(HostileGeometry, AHugeScaleIsClampedToInt) {
  const ScreenGeometry garbled{INT_MAX, INT_MAX};
  EXPECT_EQ(garbled.length(2400), INT_MAX);
  EXPECT_EQ(garbled.length(-2400), INT_MIN);
  EXPECT_EQ(garbled.length(0), 0);
}

}  // namespace
}  // namespace qox::scraper
