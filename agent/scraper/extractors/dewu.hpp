#pragma once
// Reading the target app's pages out of UI dumps: the search-results page (product cards and
// the best match for a query), the product detail page (a product snapshot) and the
// specification panel (tiles, capacity tiles and the panel's price). All reading is geometric
// and textual over the nodes with a value; resource ids, bands and texts come from the target
// app's tables (app_tables.hpp).
// Nothing here raises on a well-formed dump; missing facts come back absent or empty.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/scraper/snapshot.hpp"
#include "agent/support/json.hpp"

namespace qox::scraper {

inline constexpr int DEFAULT_COLUMN_SPLIT_X = 540;  // x between the waterfall's two columns
inline constexpr int DEFAULT_SCREEN_WIDTH = 1080;   // right edge of the right column
inline constexpr int DEFAULT_SCREEN_BOTTOM = 2400;  // lower limit of a column's last card
inline constexpr int SEARCH_RESULT_MIN_Y = 320;     // waterfall titles above (search bar, tabs) are ignored
inline constexpr int TILE_PAIR_MAX_DY = 90;         // prices lie at most this far below their tile

// Fixed sizes of the readings. Pixel sizes are those of the reference screen (screen_geometry.hpp) and
// are scaled to the phone's screen through ScreenGeometry.
inline constexpr int CARD_PRICE_MAX_DX = 40;        // an accurate card's price starts this close to its title
inline constexpr int CARD_REGION_MAX_HEIGHT = 400;  // a waterfall card never reaches further down
inline constexpr int CARD_PICTURE_MAX_HEIGHT = 600;  // a card's picture, above its title, is never taller
inline constexpr std::size_t FALLBACK_TITLE_MIN_CHARS = 8;
inline constexpr std::size_t PRICE_TEXT_MAX_CHARS = 12;  // longer texts are sentences mentioning an amount
inline constexpr std::size_t DETAIL_TITLE_MIN_CHARS = 10;
inline constexpr int ARTICLE_NUMBER_ROW_DY = 30;             // a neighbour's top lies this close to the key's
inline constexpr int TILE_PAIR_MAX_DX = 40;                  // a tile price may overhang its tile this far
inline constexpr std::size_t SOLD_OUT_LABEL_MAX_CHARS = 12;  // a longer text mentioning 缺货 is a sentence
inline constexpr std::size_t ARTICLE_NUMBER_MAX_CHARS = 40;  // a longer text after "货号" is no code

// A yen sign (half- or full-width), optional blanks, then a digit: "¥309", "￥ 59".
bool looks_like_price(std::string_view value);
// A price per unit: a slash, optional blanks, a unit ("¥3.2/ml").
bool is_unit_price(std::string_view value);
// A capacity or a packaging: "50ml", "100 g", "套装", "小样", ...
bool looks_like_spec(std::string_view value);

// One product card of the results page.
struct SearchResult {
  std::string title;                  // the title node's value
  std::optional<std::int64_t> price;  // fen
  std::string kind;                   // "accurate" or "waterfall"
  std::optional<std::string> column;  // "left" or "right"; waterfall cards only
  std::array<int, 4> bounds{};        // the title node's x1, y1, x2, y2
  Point center;                       // tap point: centre of the title node
  bool ad = false;                    // a promoted card (DEWU_SEARCH_AD_MARKS on it)
  bool used = false;                  // a used listing (DEWU_SEARCH_SECOND_HAND_TEXTS on it)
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
// shows neither, a generic reading of long texts as waterfall titles. Cards at or below a notice
// that nothing matched or a recommendation heading are left out. DumpError on a bad dump.
std::vector<SearchResult> extract_search_results(const std::filesystem::path& ui_file,
                                                 const SearchLayout& layout = {});
std::vector<SearchResult> extract_search_results(const std::filesystem::path& ui_file, int column_split_x,
                                                 int screen_width, int screen_bottom = DEFAULT_SCREEN_BOTTOM);
// The card whose title holds every query word (a capacity in the query, "100ml", names an option
// and need not be in the title); among those, the one whose title is the query, then one that is
// no set or sample the query does not ask for (DEWU_SEARCH_SET_AND_SAMPLE_TEXTS), then an ordinary
// card before a promoted one; then the card whose title holds most query words, accurate before
// waterfall, topmost, leftmost; first in the list among equals. For an article number the cards go
// by their place alone. Words are compared as title_matches_query does. Nothing for an empty list.
std::optional<SearchResult> pick_best_match(const std::vector<SearchResult>& products,
                                            std::string_view query);

// Evidence that a page belongs to the product searched for. All compare without case, with
// full-width letters, digits and blanks taken as their ASCII forms, and without blanks or hyphens
// (a query typed without the blanks of the title still matches it).
// Every word of the query but its capacities occurs in the title; false for a query without words.
bool title_matches_query(std::string_view title, std::string_view query);
// A query that is an article number ("C099600459", "DD1391-100"): letters, digits and hyphens, with
// a digit. No title holds one: its cards are ranked by their place only.
bool article_number_query(std::string_view query);
// The title is of a set or a sample of a product (DEWU_SEARCH_SET_AND_SAMPLE_TEXTS: "礼盒", "小样"),
// of another edition (DEWU_SEARCH_EDITION_TEXTS: "限量版") or a used one (DEWU_SEARCH_SECOND_HAND_TEXTS:
// "【二手】", its tag included), and the query does not ask for one: never the product searched for.
bool set_or_sample_not_asked(std::string_view title, std::string_view query);
// The card is one set_or_sample_not_asked names by its title, or a used listing by a mark on it
// (SearchResult::used) while the query asks for none.
bool card_not_asked(const SearchResult& card, std::string_view query);
// The results page's notice that nothing matched the query ("没有找到相关商品，换个词试试吧"), or
// nothing.
std::optional<std::string> search_no_results_notice(const std::filesystem::path& ui_file);
// The article number equals the query; false when either is empty.
bool article_number_matches(std::string_view article_number, std::string_view query);
// The page opened is the card tapped: every word of the card's title occurs in the page's title
// (the last word of a card title cut short with "…" or "..." is left out); false for an empty page
// title.
bool card_matches_page(std::string_view card_title, std::string_view page_title);

// ---- What a page proves ------------------------------------------------------------------------

// One value and its proof: the node it was read from and the rule that took it; or, for a value
// left out, why, with the node that held its place when there was one. As JSON:
// {"value": 30900, "rule": "…", "dump": "detail_snapshot.xml", "node": {"id", "bounds", "text"}} or
// {"value": null, "left_out": "…", "dump": …, "node": …}.
struct Proof {
  Json value;  // null: left out
  NodePtr node;
  std::string rule;      // how the value was taken
  std::string left_out;  // why there is no value

  Json to_json(const std::filesystem::path& dump) const;
};
// A node as evidence names it: {"id", "bounds": [x1, y1, x2, y2], "text"}.
Json node_json(const UiNode& node);

// ---- Detail page ---------------------------------------------------------------------------

// Drops a final "+" (the fold control) with the blanks and "·" before it; trims.
std::string normalize_title(std::string_view value);

// A detail dump read field by field, each value from its own place on the page. Only the page's own
// window is read (a dialog over it, a coupon pop-up in its own window, gives no value), and nothing
// at or below a recommendation heading. The page carries no ids for its facts (the tables' id lists
// are empty; an override that names one is honoured).
// - main price: the first row of the detail band that shows a price: its leftmost amount when that
//   carries no caption, or one captioned as the price to pay ("到手价", "预售价"). Rows of other
//   amounts are passed over: a coupon row ("券后 ¥1,199" with the strike-through beside it), a
//   strip announcing a coming sale ("11月11日 开抢"), a deposit, unit prices, prices for some
//   buyers ("会员价"). An empty text before it on its row, or a placeholder ("¥--"), is the price
//   still loading: no value. The yen sign may be drawn apart from the digits, and half- or
//   full-width.
// - market price: the first larger amount right of the main price on its row, plain or captioned
//   as a market price.
// - title: the first line of at least 10 characters below the main price and above the
//   specification entry that is no amount, coupon or instalment offer, countdown, ranking, service
//   note or count.
// - sold count: a short label holding a sold keyword, read as the whole count phrase
//   (parse_sold_count), no ranking chip ("销量榜 第3名") and no count of wishes or reviews; in the
//   band first, then between the band and the specification entry.
// - article number: "货号…" and its value, or the key and the text right of it on its row;
// - stock: "out_of_stock" for a sold-out text at the main price's place, a short sold-out label in
//   the band or a sold-out text on the buy button; "in_stock" with a main price otherwise;
//   "unknown" without one.
// The page's notice that the product is no longer sold ("商品已下架", DEWU_DELISTED_TEXTS, in a
// short text of the page's own window), or nothing.
std::optional<std::string> delisted_notice(const std::filesystem::path& ui_file);

struct DetailReading {
  ProductSnapshot snapshot;  // raw = {"node_count": n}
  // Each field's proof, in the snapshot's order: title, article_number, price, market_price,
  // sold_count, stock_status.
  std::vector<std::pair<std::string, Proof>> proofs;
  // {"title": {...}, ...} naming `dump` as where every node was read.
  Json evidence(const std::filesystem::path& dump) const;
};
DetailReading read_product_detail(const std::filesystem::path& ui_file, const ScreenGeometry& geometry = {});
// read_product_detail's snapshot.
ProductSnapshot extract_product_detail(const std::filesystem::path& ui_file,
                                       const ScreenGeometry& geometry = {});
// The article number of a detail dump, as read_product_detail reads it.
std::optional<std::string> extract_article_number(const std::filesystem::path& ui_file,
                                                  const ScreenGeometry& geometry = {});

// ---- Specification panel -------------------------------------------------------------------

// One specification tile of the panel: its name (the node with a tile id) and the clickable box
// around it, when the panel draws one.
struct SkuTile {
  std::string group;  // nearest group label above the tile, or ""
  int group_y = -1;   // that label's top (two groups may carry the same label); -1 without one
  // What the tile shows as its option: the name, and the second lines under it in its box
  // ("100ml 礼盒装"); never a badge on its corner, a price or a sold-out mark.
  // A sold-out mark in brackets or an amount in the name's own text is left out ("50ml(缺货)" is
  // "50ml"); `shown` keeps the texts as drawn.
  std::string spec;
  std::string shown;
  bool selected = false;                 // selected or checked, on the name or on its box, or a check
                                         // mark ("已选中") in the box
  std::optional<std::int64_t> ml_price;  // fen per unit, printed under the tile
  std::optional<std::int64_t> price;     // fen, printed under the tile
  std::array<int, 4> bounds{};
  Point center;
  bool sold_out = false;    // the tile's name, or a short mark in its box or under it, says sold out
  std::string resource_id;  // the tile node's id
  // The innermost scrolling view the tile lies in (a row scrolling sideways, a list of groups).
  std::optional<std::array<int, 4>> scroller;
  bool operator==(const SkuTile&) const = default;
};

// Every tile of the panel, sorted by (y1, x1). The panel is the window holding the sheet or the
// tiles, within the sheet's rectangle.
std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path& ui_file,
                                       const ScreenGeometry& geometry = {});
// The tiles of the capacity groups (DEWU_SKU_CAPACITY_GROUPS), one list per group in panel order
// (top first); failing any, the tiles whose spec looks like a capacity, as one group. The options a
// product is quoted for are the combinations of one tile of each group.
std::vector<std::vector<SkuTile>> capacity_groups(const std::vector<SkuTile>& tiles);
// capacity_groups, one after the other. Input order within each.
std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>& tiles);
// The panel's price (the selected specification's absolute price), in fen: the node with the
// panel-price id (DEWU_PANEL_PRICE_IDS) when the panel has one, else the first row of the panel band
// that shows a price by the main price's rules ("定金¥100 / 预售价¥1,099" shows 109900), amounts
// printed for a tile aside. A placeholder there gives nothing.
std::optional<std::int64_t> extract_panel_main_price(const std::filesystem::path& ui_file,
                                                     const ScreenGeometry& geometry = {});

// What a panel dump taken after tapping a tile says about that tile.
struct TileReading {
  bool panel_open = false;       // the dump shows the panel (dewu_sku_panel_open)
  bool shown = false;            // the dump shows the tile (a scrolling view may hide it)
  bool selected = false;         // the tile is the selected one: its selected flag, or "已选…" names it
  bool sold_out = false;         // the tile is marked sold out (see read_tile_after_tap)
  bool tile_marked = false;      // ... by its own text or a text under it (the panel's header aside)
  bool header_sold_out = false;  // the header or the buy button says the selected option is sold out
  bool selection_line = false;   // the panel shows an "已选…" line
  bool named = false;            // that line names the tile
  std::optional<std::int64_t> price;  // the panel's price; only meaningful when selected
  Proof price_proof;                  // where that price was read, or why there is none

  // The panel's header (its price and whether it says sold out) reads the same in both dumps,
  // whichever tile each was read for.
  bool same_header(const TileReading& other) const {
    return price == other.price && header_sold_out == other.header_sold_out;
  }
};
// Finds `tile` (by its text, at its place when the text occurs twice) among the dump's tiles.
// Sold out: the tile's own text or a mark under it, the "已选…" line naming it, a text in the
// panel's price band (which shows the selected option), or the buy button turned into a sold-out
// notice ("到货通知").
TileReading read_tile_after_tap(const std::filesystem::path& ui_file, const SkuTile& tile,
                                const ScreenGeometry& geometry = {});

// The spec each tile is quoted under (quote_spec with the tables' plain-form words); nothing for a
// tile whose text gives none.
std::optional<std::string> tile_spec(const SkuTile& tile);
// The spec of one option made of a tile of each capacity group: their texts, the capacity first,
// through quote_spec ("50ml 礼盒装" -> "50ml礼盒装"; "单瓶装" and "50ml" -> "50ml").
std::optional<std::string> option_spec(const std::vector<const SkuTile*>& tiles);

}  // namespace qox::scraper
