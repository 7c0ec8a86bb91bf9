#pragma once
// Reading the target app's pages out of UI dumps: the search-results page (product cards and
// the best match for a query), the product detail page (a product snapshot) and the
// specification panel (tiles, capacity tiles and the panel's price). All reading is geometric
// and textual over the nodes with a value; resource ids, bands and texts come from runtime.hpp.
// Nothing here raises on a well-formed dump; missing facts come back absent or empty.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scraper/base.hpp"
#include "agent/scraper/runtime.hpp"
#include "agent/scraper/utils.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

inline constexpr int DEFAULT_COLUMN_SPLIT_X = 540;  // x between the waterfall's two columns
inline constexpr int DEFAULT_SCREEN_WIDTH = 1080;   // right edge of the right column
inline constexpr int DEFAULT_SCREEN_BOTTOM = 2400;  // lower limit of a column's last card
inline constexpr int SEARCH_RESULT_MIN_Y = 320;     // waterfall titles above (search bar, tabs) are ignored
inline constexpr int TILE_PAIR_MAX_DY = 90;         // prices lie at most this far below their tile

// Fixed sizes of the readings. Pixel sizes are those of the reference screen (runtime.hpp) and
// are scaled to the phone's screen through ScreenGeometry.
inline constexpr int CARD_PRICE_MAX_DX = 40;        // an accurate card's price starts this close to its title
inline constexpr int CARD_REGION_MAX_HEIGHT = 400;  // a waterfall card never reaches further down
inline constexpr std::size_t FALLBACK_TITLE_MIN_CHARS = 8;
inline constexpr std::size_t PRICE_TEXT_MAX_CHARS = 12;  // longer texts are sentences mentioning an amount
inline constexpr std::size_t DETAIL_TITLE_MIN_CHARS = 10;
inline constexpr int ARTICLE_NUMBER_ROW_DY = 30;             // a neighbour's top lies this close to the key's
inline constexpr int TILE_PAIR_MAX_DX = 40;                  // a tile price may overhang its tile this far
inline constexpr std::size_t SOLD_OUT_LABEL_MAX_CHARS = 12;  // a longer text mentioning 缺货 is a sentence

// "[¥￥]\s*\d": a yen sign (half- or full-width), optional blanks, a digit (Unicode \d, \s).
extern const support::Regex _PRICE_LIKE;
// "/\s*(?:ml|ML|g|G|克|片)": a price per unit.
extern const support::Regex _UNIT_PRICE;
// A capacity or packaging: "50ml", "100 g", "套装", "小样", ...
extern const support::Regex _SPEC_LIKE;

bool _looks_like_price(std::string_view value);
bool _is_unit_price(std::string_view value);
// The node's top edge y1.
int _node_y(const UiNode& node);
inline int _node_y(const NodePtr& node) { return _node_y(*node); }

// One product card of the results page.
struct SearchResult {
  std::string title;                  // the title node's value
  std::optional<std::int64_t> price;  // fen
  std::string kind;                   // "accurate" or "waterfall"
  std::optional<std::string> column;  // "left" or "right"; waterfall cards only
  std::array<int, 4> bounds{};        // the title node's x1, y1, x2, y2
  Point center;                       // tap point: centre of the title node
  bool operator==(const SearchResult&) const = default;
};

// Sizes of the results page; the flow passes the screen's width and half of it.
struct SearchLayout {
  int column_split_x = DEFAULT_COLUMN_SPLIT_X;
  int screen_width = DEFAULT_SCREEN_WIDTH;
  int screen_bottom = DEFAULT_SCREEN_BOTTOM;
  ScreenGeometry geometry{};  // scales the readings' fixed pixel sizes

  // The layout of a results page drawn on `geometry`: columns split at half its width, the last
  // card region ending at the reference bottom scaled.
  static SearchLayout for_screen(const ScreenGeometry& geometry);
};

// Accurate cards (sorted by x1) followed by waterfall cards (sorted by y1, x1); when the page
// shows neither, a generic reading of long texts as waterfall titles. DumpError on a bad dump.
std::vector<SearchResult> extract_search_results(const std::filesystem::path& ui_file,
                                                 const SearchLayout& layout = {});
std::vector<SearchResult> extract_search_results(const std::filesystem::path& ui_file, int column_split_x,
                                                 int screen_width, int screen_bottom = DEFAULT_SCREEN_BOTTOM);
// The card whose title holds most query words (lower-cased), then accurate before waterfall,
// then topmost, then leftmost; first in the list among equals. Nothing for an empty list.
std::optional<SearchResult> pick_best_match(const std::vector<SearchResult>& products,
                                            std::string_view query);

// Evidence that a page belongs to the product searched for. Both compare without case and with
// full-width letters, digits and blanks taken as their ASCII forms.
// Every word of the query occurs in the title; false for a query without words.
bool title_matches_query(std::string_view title, std::string_view query);
// The article number equals the query, blanks ignored; false when either is empty.
bool article_number_matches(std::string_view article_number, std::string_view query);

// ---- Detail page ---------------------------------------------------------------------------

// Nodes whose value is price-like, no unit price, at most 12 characters and parses; in order.
NodeList _price_nodes(const NodeList& nodes);
// The nodes that may hold a page's own price: not in a recommendation block (at or below one of
// DEWU_RECOMMENDATION_HEADINGS), not a strike-through price (DEWU_DETAIL_MARKET_PRICE_IDS), and
// not labelled as another amount (DEWU_PRICE_OTHER_LABELS in its value, or in the text right
// before it on its row). Input order.
NodeList _own_price_candidates(const NodeList& nodes);
// The nodes above the first recommendation heading (all nodes without one). Input order.
NodeList _outside_recommendations(const NodeList& nodes);
// The topmost, then leftmost, price node, preferring those whose top lies in `band`; nullptr
// without price nodes.
NodePtr find_main_price(const NodeList& nodes, std::optional<Band> band = std::nullopt);
// The first price node on the main node's row, at or right of its right edge, with a larger
// price. Compares the very node (pointer), not an equal one.
std::optional<std::int64_t> _find_market_price(const NodeList& nodes, const NodePtr& main);
// The topmost long non-price text at or below the main price's bottom edge (at or below
// `top_without_main` when there is no main price), cleaned; promotional lines
// (DEWU_PROMOTION_TEXTS) are never the title.
std::string _find_title(const NodeList& nodes, const NodePtr& main, int top_without_main = 0);
// Drops a final "+" (the fold control) with the blanks and "·" before it; trims.
std::string normalize_title(std::string_view value);
// "货号：ABC123", or "货号" followed by a neighbour on its row (tops at most `row_dy` apart).
std::optional<std::string> _find_article_number(const NodeList& nodes, int row_dy = ARTICLE_NUMBER_ROW_DY);
std::optional<std::int64_t> _find_sold_count(const NodeList& nodes);
// "out_of_stock" or "in_stock".
std::string _detect_stock_status(const NodeList& nodes);
// A short label (at most SOLD_OUT_LABEL_MAX_CHARS characters) holding a sold-out text; a review
// sentence that mentions one is no such label.
bool _has_sold_out_label(const NodeList& nodes);
// Title, price, market price, sold count, stock status, article number; raw = {"node_count": n}.
// The main price is the topmost own price candidate, preferring the detail band; nothing in a
// recommendation block or labelled as another amount is ever the main price. Stock status:
// with a main price, "out_of_stock" when a node above the recommendations holds a sold-out text;
// without one, "out_of_stock" only for a sold-out label, otherwise "unknown" (a page that shows
// no price says nothing about its stock; the flow decides from the quotes).
ProductSnapshot extract_product_detail(const std::filesystem::path& ui_file,
                                       const ScreenGeometry& geometry = {});
// The article number of a detail dump, as extract_product_detail reads it.
std::optional<std::string> extract_article_number(const std::filesystem::path& ui_file,
                                                  const ScreenGeometry& geometry = {});

// ---- Specification panel -------------------------------------------------------------------

// One specification tile of the panel.
struct SkuTile {
  std::string group;  // nearest group label above the tile, or ""
  std::string spec;   // the tile's value
  bool selected = false;
  std::optional<std::int64_t> ml_price;  // fen per unit, printed under the tile
  std::optional<std::int64_t> price;     // fen, printed under the tile
  std::array<int, 4> bounds{};
  Point center;
  bool sold_out = false;  // the tile's own text, or one printed under it, holds a sold-out text
  bool operator==(const SkuTile&) const = default;
};

// Every tile of the panel, sorted by (y1, x1).
std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path& ui_file,
                                       const ScreenGeometry& geometry = {});
// Tiles of a capacity group; failing any, tiles whose spec looks like a capacity. Input order.
std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>& tiles);
// The panel's main price (the selected specification's absolute price), in fen: the topmost own
// price candidate, preferring the panel band, never a price printed under a tile.
std::optional<std::int64_t> extract_panel_main_price(const std::filesystem::path& ui_file,
                                                     const ScreenGeometry& geometry = {});

// What a panel dump taken after tapping a tile says about that tile.
struct TileReading {
  bool panel_open = false;  // the dump shows the panel (dewu_sku_panel_open)
  bool selected = false;    // the tile is the selected one: its selected flag, or "已选…" names it
  bool sold_out = false;    // the tile is marked sold out (see read_tile_after_tap)
  std::optional<std::int64_t> price;  // the panel's main price; only meaningful when selected
};
// Finds `tile` (by its text, at its place when the text occurs twice) among the dump's tiles.
// Sold out: the tile's own text or a text under it, the "已选…" line naming it, or a text in the
// panel's price band (which shows the selected option) holds a sold-out text.
TileReading read_tile_after_tap(const std::filesystem::path& ui_file, const SkuTile& tile,
                                const ScreenGeometry& geometry = {});

// Quotes readable from one panel dump without tapping: one per capacity tile, the selected
// tile priced with the panel's main price, the others with their printed absolute price.
std::vector<SkuQuote> extract_sku_quotes(const std::filesystem::path& ui_file);
// Quotes of several dumps merged by spec: an incoming quote with a price replaces the quote of
// the same spec, one without a price only adds a spec not seen yet; order of first appearance.
std::vector<SkuQuote> merge_sku_quotes(const std::vector<SkuQuote>& existing,
                                       const std::vector<SkuQuote>& incoming);

}  // namespace qox::scraper
