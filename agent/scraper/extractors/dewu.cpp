#include "agent/scraper/extractors/dewu.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "agent/scraper/extractors/common.hpp"
#include "agent/scraper/parsing.hpp"

namespace qox::scraper {

const support::Regex _PRICE_LIKE{"[¥￥]\\s*\\d"};
const support::Regex _UNIT_PRICE{"/\\s*(?:ml|ML|g|G|克|片)"};
const support::Regex _SPEC_LIKE{"\\d+(?:\\.\\d+)?\\s*(?:ml|ML|g|G|克|片|支|条)|套装|礼盒|正装|小样|原盒"};

namespace {

// Records of nodes_with_value carry `value`; anything else falls back to text, then description.
const std::string& value_of(const UiNode& node) {
  if (node.value) return *node.value;
  return node.text.empty() ? node.content_desc : node.text;
}

bool has_value_in(const UiNode& node, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), value_of(node)) != texts.end();
}

bool contains_any(const std::string& value, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return value.find(k) != std::string::npos; });
}

std::array<int, 4> bounds_of(const UiNode& node) { return {node.x1(), node.y1(), node.x2(), node.y2()}; }

Point center_of(const UiNode& node) { return *center_from_node(&node); }

// The node with the smallest top edge; the first in list order among equal ones.
NodePtr topmost(const NodeList& nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    if (!best || node->y1() < best->y1()) best = node;
  }
  return best;
}

// ---- Search results -------------------------------------------------------------------------

// A horizontal row of cards: each title takes the highest price node that starts at or below its
// top and within 40 px of its horizontal span.
std::vector<SearchResult> read_card_group(const NodeList& nodes, const std::vector<std::string>& title_ids,
                                          const std::vector<std::string>& price_ids, const std::string& kind,
                                          const ScreenGeometry& geometry) {
  const NodeList titles = dedupe_by_signature(find_nodes_by_resource_ids(nodes, title_ids));
  const NodeList prices = find_nodes_by_resource_ids(nodes, price_ids);
  const std::int64_t max_dx = geometry.length(CARD_PRICE_MAX_DX);
  std::vector<SearchResult> cards;
  for (const NodePtr& title : titles) {
    NodeList matching;
    for (const NodePtr& price : prices) {
      // 64-bit sums: an edge at the int limit plus a tolerance must not overflow.
      if (price->x1() >= title->x1() - max_dx && price->x1() <= std::int64_t{title->x2()} + max_dx &&
          price->y1() >= title->y1()) {
        matching.push_back(price);
      }
    }
    SearchResult card;
    card.title = value_of(*title);
    if (const NodePtr price = topmost(matching)) card.price = parse_price(value_of(*price));
    card.kind = kind;
    card.bounds = bounds_of(*title);
    card.center = center_of(*title);
    cards.push_back(std::move(card));
  }
  std::stable_sort(cards.begin(), cards.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.bounds[0] < b.bounds[0]; });
  return cards;
}

std::optional<std::int64_t> waterfall_card_price(const NodeList& card_nodes) {
  NodeList candidates = find_nodes_by_resource_ids(card_nodes, app_tables().DEWU_SEARCH_ITEM_PRICE_IDS);
  // Only a card without any price-id node falls back to its other texts: a card whose price
  // node holds a unit price has no absolute price to show.
  if (candidates.empty()) candidates = card_nodes;
  for (const NodePtr& node : candidates) {
    const std::string& value = value_of(*node);
    if (!_looks_like_price(value) || _is_unit_price(value)) continue;
    if (auto price = parse_price(value)) return price;
  }
  return std::nullopt;
}

// Two columns of cards; each title anchors a card that reaches down to the next title of its
// column, to the screen bottom, or 400 px, whichever comes first.
std::vector<SearchResult> read_waterfall(const NodeList& nodes, const NodeList& titles,
                                         const SearchLayout& layout) {
  NodeList anchors;
  const int min_y = layout.geometry.length(SEARCH_RESULT_MIN_Y);
  for (const NodePtr& node : dedupe_by_signature(titles)) {
    if (node->y1() >= min_y) anchors.push_back(node);
  }
  const ColumnSplit split = split_columns(anchors, layout.column_split_x);
  struct Column {
    const NodeList* anchors;
    int left;
    int right;
    const char* name;
  };
  const Column columns[] = {{&split.left, 0, layout.column_split_x, "left"},
                            {&split.right, layout.column_split_x, layout.screen_width, "right"}};

  std::vector<SearchResult> cards;
  for (const Column& column : columns) {
    const NodeList& list = *column.anchors;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const NodePtr& anchor = list[i];
      const int next = i + 1 < list.size() ? list[i + 1]->y1() : layout.screen_bottom;
      const int region_end = static_cast<int>(std::min<std::int64_t>(
          next, std::int64_t{anchor->y1()} + layout.geometry.length(CARD_REGION_MAX_HEIGHT)));
      const NodeList card_nodes = nodes_within(nodes, column.left, column.right, anchor->y1(), region_end);
      SearchResult card;
      card.title = value_of(*anchor);
      card.price = waterfall_card_price(card_nodes);
      card.kind = "waterfall";
      card.column = column.name;
      card.bounds = bounds_of(*anchor);
      card.center = center_of(*anchor);
      cards.push_back(std::move(card));
    }
  }
  std::stable_sort(cards.begin(), cards.end(), [](const SearchResult& a, const SearchResult& b) {
    return std::tie(a.bounds[1], a.bounds[0]) < std::tie(b.bounds[1], b.bounds[0]);
  });
  return cards;
}

// Lower-cased, with full-width ASCII forms (U+FF01..U+FF5E) and the ideographic space taken as
// their ASCII forms, so that "ＤＩＯＲ　９９９" reads like "dior 999".
std::string fold_for_match(std::string_view text) {
  std::u32string wide = support::to_u32(support::drop_invalid_utf8(text));
  for (char32_t& c : wide) {
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
    if (c == 0x3000) c = U' ';
  }
  return support::to_lower(support::to_utf8(wide));
}

// Shares a row with `anchor`: tops above the other's bottom both ways (touching spans do not).
bool same_row(const UiNode& node, const UiNode& anchor) {
  return node.y1() < anchor.y2() && node.y2() > anchor.y1();
}

// The value is labelled as another amount: a label word in it, or in the nearest text left of it
// on its row.
bool labelled_as_other_amount(const NodePtr& node, const NodeList& nodes) {
  if (contains_any(value_of(*node), app_tables().DEWU_PRICE_OTHER_LABELS)) return true;
  NodePtr left;
  for (const NodePtr& other : nodes) {
    if (other.get() == node.get() || !same_row(*other, *node) || other->x2() > node->x1()) continue;
    if (!left || other->x2() > left->x2()) left = other;
  }
  return left && !_looks_like_price(value_of(*left)) &&
         contains_any(value_of(*left), app_tables().DEWU_PRICE_OTHER_LABELS);
}

// ---- Panel ----------------------------------------------------------------------------------

// The pairing zone under a tile: left edge from x1 - 40, right edge up to x2 + 40, top from the
// tile's top to 90 px below its bottom (reference pixels, scaled).
bool under_tile(const UiNode& node, const UiNode& tile, const ScreenGeometry& geometry) {
  const int dx = geometry.length(TILE_PAIR_MAX_DX);
  return node.x1() >= std::int64_t{tile.x1()} - dx && node.x2() <= std::int64_t{tile.x2()} + dx &&
         node.y1() >= tile.y1() && node.y1() <= std::int64_t{tile.y2()} + geometry.length(TILE_PAIR_MAX_DY);
}

// The highest node lying under the tile.
NodePtr paired_below(const NodeList& candidates, const UiNode& tile, const ScreenGeometry& geometry) {
  NodeList inside;
  for (const NodePtr& node : candidates) {
    if (under_tile(*node, tile, geometry)) inside.push_back(node);
  }
  return topmost(inside);
}

// The tile's own text or a text under it marks it sold out.
bool tile_marked_sold_out(const NodePtr& tile, const NodeList& nodes, const ScreenGeometry& geometry) {
  for (const NodePtr& node : nodes) {
    const bool own = node.get() == tile.get() || under_tile(*node, *tile, geometry);
    if (own && contains_any(value_of(*node), app_tables().DEWU_OUT_OF_STOCK_TEXTS)) return true;
  }
  return false;
}

std::vector<SkuTile> tiles_from_nodes(const NodeList& nodes, const ScreenGeometry& geometry) {
  NodeList labels;
  for (const NodePtr& node : nodes) {
    if (has_value_in(*node, app_tables().DEWU_SKU_GROUP_LABELS)) labels.push_back(node);
  }
  const NodeList tiles = find_nodes_by_resource_ids(nodes, app_tables().DEWU_SKU_ITEM_IDS);
  const NodeList ml_prices = find_nodes_by_resource_ids(nodes, app_tables().DEWU_SKU_ML_PRICE_IDS);
  const NodeList prices = find_nodes_by_resource_ids(nodes, app_tables().DEWU_SKU_PRICE_IDS);

  std::vector<SkuTile> records;
  for (const NodePtr& tile : dedupe_by_signature(tiles)) {
    SkuTile record;
    NodePtr label;
    for (const NodePtr& candidate : labels) {
      if (candidate->y1() <= tile->y1() && (!label || candidate->y1() > label->y1())) label = candidate;
    }
    if (label) record.group = value_of(*label);
    record.spec = value_of(*tile);
    record.selected = tile->selected;
    if (const NodePtr ml = paired_below(ml_prices, *tile, geometry))
      record.ml_price = parse_price(value_of(*ml));
    if (const NodePtr price = paired_below(prices, *tile, geometry))
      record.price = parse_price(value_of(*price));
    record.bounds = bounds_of(*tile);
    record.center = center_of(*tile);
    record.sold_out = tile_marked_sold_out(tile, nodes, geometry);
    records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](const SkuTile& a, const SkuTile& b) {
    return std::tie(a.bounds[1], a.bounds[0]) < std::tie(b.bounds[1], b.bounds[0]);
  });
  return records;
}

// Prices printed under the tiles belong to those tiles, never to the panel as a whole.
NodeList panel_price_candidates(const NodeList& nodes, const ScreenGeometry& geometry) {
  const NodeList tiles = find_nodes_by_resource_ids(nodes, app_tables().DEWU_SKU_ITEM_IDS);
  NodeList out;
  for (const NodePtr& node : _own_price_candidates(nodes)) {
    if (match_any_resource_id(*node, app_tables().DEWU_SKU_ITEM_IDS) ||
        match_any_resource_id(*node, app_tables().DEWU_SKU_PRICE_IDS) ||
        match_any_resource_id(*node, app_tables().DEWU_SKU_ML_PRICE_IDS)) {
      continue;
    }
    const bool tile_text = std::any_of(
        tiles.begin(), tiles.end(), [&](const NodePtr& tile) { return under_tile(*node, *tile, geometry); });
    if (!tile_text) out.push_back(node);
  }
  return out;
}

std::optional<std::int64_t> panel_price_from_nodes(const NodeList& nodes, const ScreenGeometry& geometry) {
  const NodePtr main = find_main_price(panel_price_candidates(nodes, geometry),
                                       geometry.band(app_tables().DEWU_PANEL_PRICE_BAND));
  if (!main) return std::nullopt;
  return parse_price(value_of(*main));
}

// The line "已选：…" with separators as blanks, padded with one blank on each side; nothing
// without such a line.
std::optional<std::string> selection_line(const NodeList& nodes) {
  static const support::Regex kSeparators{"[,，、;；/|：:]"};
  for (const NodePtr& node : nodes) {
    const std::string& value = value_of(*node);
    for (const std::string& prefix : app_tables().DEWU_SKU_SELECTED_PREFIXES) {
      if (value.compare(0, prefix.size(), prefix) != 0) continue;
      return " " + clean_text(kSeparators.replace_all(std::string_view(value).substr(prefix.size()), " ")) +
             " ";
    }
  }
  return std::nullopt;
}

}  // namespace

bool _looks_like_price(std::string_view value) { return _PRICE_LIKE.contains(value); }

bool _is_unit_price(std::string_view value) { return _UNIT_PRICE.contains(value); }

int _node_y(const UiNode& node) { return node.y1(); }

std::vector<SearchResult> extract_search_results(const std::filesystem::path& ui_file,
                                                 const SearchLayout& layout) {
  const NodeList nodes = nodes_with_value(ui_file);
  std::vector<SearchResult> accurate =
      read_card_group(nodes, app_tables().DEWU_SEARCH_ACCURATE_TITLE_IDS,
                      app_tables().DEWU_SEARCH_ACCURATE_PRICE_IDS, "accurate", layout.geometry);
  std::vector<SearchResult> waterfall = read_waterfall(
      nodes, find_nodes_by_resource_ids(nodes, app_tables().DEWU_SEARCH_WATERFALL_TITLE_IDS), layout);
  if (accurate.empty() && waterfall.empty()) {
    // A results page whose ids changed: long texts below the search bar that are no price.
    NodeList titles;
    for (const NodePtr& node : nodes) {
      const std::string& value = value_of(*node);
      if (support::char_count(value) >= FALLBACK_TITLE_MIN_CHARS && !_looks_like_price(value) &&
          node->y1() >= layout.geometry.length(SEARCH_RESULT_MIN_Y)) {
        titles.push_back(node);
      }
    }
    waterfall = read_waterfall(nodes, titles, layout);
  }
  accurate.insert(accurate.end(), std::make_move_iterator(waterfall.begin()),
                  std::make_move_iterator(waterfall.end()));
  return accurate;
}

std::vector<SearchResult> extract_search_results(const std::filesystem::path& ui_file, int column_split_x,
                                                 int screen_width, int screen_bottom) {
  SearchLayout layout;
  layout.column_split_x = column_split_x;
  layout.screen_width = screen_width;
  layout.screen_bottom = screen_bottom;
  return extract_search_results(ui_file, layout);
}

SearchLayout SearchLayout::for_screen(const ScreenGeometry& geometry) {
  SearchLayout layout;
  layout.column_split_x = geometry.width / 2;
  layout.screen_width = geometry.width;
  layout.screen_bottom = geometry.length(DEFAULT_SCREEN_BOTTOM);
  layout.geometry = geometry;
  return layout;
}

bool title_matches_query(std::string_view title, std::string_view query) {
  const std::vector<std::string> words = support::split_whitespace(fold_for_match(query));
  const std::string folded = fold_for_match(title);
  return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return folded.find(word) != std::string::npos;
  });
}

bool article_number_matches(std::string_view article_number, std::string_view query) {
  const auto squeeze = [](std::string_view text) {
    std::string out;
    for (const std::string& piece : support::split_whitespace(fold_for_match(text))) out += piece;
    return out;
  };
  const std::string a = squeeze(article_number);
  return !a.empty() && a == squeeze(query);
}

std::optional<SearchResult> pick_best_match(const std::vector<SearchResult>& products,
                                            std::string_view query) {
  if (products.empty()) return std::nullopt;
  const std::vector<std::string> tokens = support::split_whitespace(support::to_lower(support::trim(query)));
  using Rank = std::tuple<long, int, int, int>;
  const SearchResult* best = nullptr;
  Rank best_rank{};
  for (const SearchResult& product : products) {
    const std::string title = support::to_lower(product.title);
    long hits = 0;
    for (const std::string& token : tokens) {
      if (title.find(token) != std::string::npos) ++hits;
    }
    const Rank rank{-hits, product.kind == "accurate" ? 0 : 1, product.bounds[1], product.bounds[0]};
    if (!best || rank < best_rank) {
      best = &product;
      best_rank = rank;
    }
  }
  return *best;
}

NodeList _price_nodes(const NodeList& nodes) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    const std::string& value = value_of(*node);
    if (_looks_like_price(value) && !_is_unit_price(value) &&
        support::char_count(value) <= PRICE_TEXT_MAX_CHARS && parse_price(value)) {
      out.push_back(node);
    }
  }
  return out;
}

NodeList _outside_recommendations(const NodeList& nodes) {
  std::optional<int> block_top;
  for (const NodePtr& node : nodes) {
    const std::string& value = value_of(*node);
    for (const std::string& heading : app_tables().DEWU_RECOMMENDATION_HEADINGS) {
      if (value.compare(0, heading.size(), heading) != 0) continue;
      if (!block_top || node->y1() < *block_top) block_top = node->y1();
    }
  }
  if (!block_top) return nodes;
  NodeList out;
  for (const NodePtr& node : nodes) {
    if (node->y1() < *block_top) out.push_back(node);
  }
  return out;
}

NodeList _own_price_candidates(const NodeList& nodes) {
  NodeList out;
  for (const NodePtr& node : _outside_recommendations(nodes)) {
    // Only amounts can be labelled; other texts pass (they are no price nodes anyway).
    if (_looks_like_price(value_of(*node)) &&
        (match_any_resource_id(*node, app_tables().DEWU_DETAIL_MARKET_PRICE_IDS) ||
         labelled_as_other_amount(node, nodes))) {
      continue;
    }
    out.push_back(node);
  }
  return out;
}

NodePtr find_main_price(const NodeList& nodes, std::optional<Band> band) {
  NodeList candidates = _price_nodes(nodes);
  if (band) {
    NodeList in_band;
    for (const NodePtr& node : candidates) {
      if (band->contains(node->y1())) in_band.push_back(node);
    }
    if (!in_band.empty()) candidates = std::move(in_band);
  }
  NodePtr best;
  for (const NodePtr& node : candidates) {
    if (!best || std::make_pair(node->y1(), node->x1()) < std::make_pair(best->y1(), best->x1())) best = node;
  }
  return best;
}

std::optional<std::int64_t> _find_market_price(const NodeList& nodes, const NodePtr& main) {
  if (!main) return std::nullopt;
  const std::optional<std::int64_t> main_price = parse_price(value_of(*main));
  if (!main_price) return std::nullopt;
  for (const NodePtr& node : _price_nodes(nodes)) {
    // The very main node is skipped, not an equal one: a second node showing the same amount is
    // simply no larger.
    if (node.get() == main.get()) continue;
    const bool same_row = node->y1() < main->y2() && node->y2() > main->y1();
    if (!same_row || node->x1() < main->x2()) continue;
    const std::optional<std::int64_t> price = parse_price(value_of(*node));
    if (price && *price > *main_price) return price;
  }
  return std::nullopt;
}

std::string _find_title(const NodeList& nodes, const NodePtr& main, int top_without_main) {
  const int baseline = main ? main->y2() : top_without_main;
  NodeList candidates;
  for (const NodePtr& node : nodes) {
    const std::string& value = value_of(*node);
    if (node->y1() >= baseline && !_looks_like_price(value) &&
        support::char_count(value) >= DETAIL_TITLE_MIN_CHARS &&
        !contains_any(value, app_tables().DEWU_PROMOTION_TEXTS)) {
      candidates.push_back(node);
    }
  }
  const NodePtr title = topmost(candidates);
  return title ? normalize_title(value_of(*title)) : std::string();
}

std::string normalize_title(std::string_view value) {
  // The detail page folds long titles behind a trailing "+"; it is a control, not text.
  static const support::Regex kFoldMarker{"[\\s·]*\\+\\s*$"};
  return support::trim(kFoldMarker.replace_all(value, ""));
}

std::optional<std::string> _find_article_number(const NodeList& nodes, int row_dy) {
  const auto strip = [](std::string_view s) {
    static const std::string_view kStripped[] = {" ", "：", ":"};
    for (bool changed = true; changed;) {
      changed = false;
      for (std::string_view c : kStripped) {
        if (s.size() >= c.size() && s.substr(0, c.size()) == c) s.remove_prefix(c.size()), changed = true;
        if (s.size() >= c.size() && s.substr(s.size() - c.size()) == c)
          s.remove_suffix(c.size()), changed = true;
      }
    }
    return std::string(s);
  };
  for (const NodePtr& node : nodes) {
    const std::string& value = value_of(*node);
    for (const std::string& key : app_tables().DEWU_DETAIL_ARTICLE_NUMBER_KEYS) {
      if (value.compare(0, key.size(), key) != 0) continue;
      std::string inline_value = strip(std::string_view(value).substr(key.size()));
      if (!inline_value.empty()) return inline_value;
      // "货号" on its own: the number is the nearest text to its right on the same row.
      NodePtr neighbour;
      for (const NodePtr& other : nodes) {
        if (other.get() == node.get()) continue;
        if (std::abs(std::int64_t{other->y1()} - node->y1()) > row_dy || other->x1() < node->x1()) continue;
        if (!neighbour || other->x1() < neighbour->x1()) neighbour = other;
      }
      if (neighbour) return value_of(*neighbour);
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> _find_sold_count(const NodeList& nodes) {
  for (const NodePtr& node : nodes) {
    const std::string& value = value_of(*node);
    if (!contains_any(value, app_tables().DEWU_SOLD_COUNT_TEXTS)) continue;
    if (auto count = parse_sold_count(value)) return count;
  }
  return std::nullopt;
}

std::string _detect_stock_status(const NodeList& nodes) {
  const bool out = std::any_of(nodes.begin(), nodes.end(), [](const NodePtr& n) {
    return contains_any(value_of(*n), app_tables().DEWU_OUT_OF_STOCK_TEXTS);
  });
  return out ? "out_of_stock" : "in_stock";
}

bool _has_sold_out_label(const NodeList& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [](const NodePtr& n) {
    const std::string& value = value_of(*n);
    return support::char_count(value) <= SOLD_OUT_LABEL_MAX_CHARS &&
           contains_any(value, app_tables().DEWU_OUT_OF_STOCK_TEXTS);
  });
}

ProductSnapshot extract_product_detail(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  const NodeList nodes = nodes_with_value(ui_file);
  const Band band = geometry.band(app_tables().DEWU_DETAIL_PRICE_BAND);
  const NodePtr main = find_main_price(_own_price_candidates(nodes), band);
  const NodeList product = _outside_recommendations(nodes);
  ProductSnapshot snapshot;
  if (main) snapshot.price = parse_price(value_of(*main));
  // Without a main price the title still lies below the price area, never in the banners above.
  snapshot.title = _find_title(nodes, main, band.top);
  snapshot.article_number = _find_article_number(nodes, geometry.length(ARTICLE_NUMBER_ROW_DY));
  snapshot.market_price = _find_market_price(nodes, main);
  snapshot.sold_count = _find_sold_count(nodes);
  if (snapshot.price) {
    snapshot.stock_status = _detect_stock_status(product);
  } else {
    snapshot.stock_status = _has_sold_out_label(product) ? "out_of_stock" : "unknown";
  }
  snapshot.raw = Json::object();
  snapshot.raw["node_count"] = nodes.size();
  return snapshot;
}

std::optional<std::string> extract_article_number(const std::filesystem::path& ui_file,
                                                  const ScreenGeometry& geometry) {
  return _find_article_number(nodes_with_value(ui_file), geometry.length(ARTICLE_NUMBER_ROW_DY));
}

std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  return tiles_from_nodes(nodes_with_value(ui_file), geometry);
}

std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>& tiles) {
  std::vector<SkuTile> out;
  for (const SkuTile& tile : tiles) {
    if (std::find(app_tables().DEWU_SKU_CAPACITY_GROUPS.begin(), app_tables().DEWU_SKU_CAPACITY_GROUPS.end(),
                  tile.group) != app_tables().DEWU_SKU_CAPACITY_GROUPS.end()) {
      out.push_back(tile);
    }
  }
  if (!out.empty()) return out;
  // Panels without a capacity label: tiles that read like a capacity or a packaging.
  for (const SkuTile& tile : tiles) {
    if (_SPEC_LIKE.contains(tile.spec)) out.push_back(tile);
  }
  return out;
}

std::optional<std::int64_t> extract_panel_main_price(const std::filesystem::path& ui_file,
                                                     const ScreenGeometry& geometry) {
  return panel_price_from_nodes(nodes_with_value(ui_file), geometry);
}

TileReading read_tile_after_tap(const std::filesystem::path& ui_file, const SkuTile& tile,
                                const ScreenGeometry& geometry) {
  TileReading reading;
  reading.panel_open = dewu_sku_panel_open(ui_file);
  if (!reading.panel_open) return reading;
  const NodeList nodes = nodes_with_value(ui_file);
  const std::vector<SkuTile> tiles = tiles_from_nodes(nodes, geometry);
  // The same tile in this dump: its text, at its place when the text occurs more than once.
  const SkuTile* same = nullptr;
  for (const SkuTile& candidate : tiles) {
    if (candidate.spec != tile.spec) continue;
    if (!same || candidate.center == tile.center) same = &candidate;
  }
  const std::optional<std::string> line = selection_line(nodes);
  const bool named = line && line->find(" " + tile.spec + " ") != std::string::npos;
  reading.selected = (same && same->selected) || named;
  // The panel's header (its price band, and the "已选…" line) shows the selected option only.
  const Band band = geometry.band(app_tables().DEWU_PANEL_PRICE_BAND);
  const bool header_sold_out = (named && contains_any(*line, app_tables().DEWU_OUT_OF_STOCK_TEXTS)) ||
                               std::any_of(nodes.begin(), nodes.end(), [&](const NodePtr& node) {
                                 return band.contains(node->y1()) &&
                                        !match_any_resource_id(*node, app_tables().DEWU_SKU_ITEM_IDS) &&
                                        contains_any(value_of(*node), app_tables().DEWU_OUT_OF_STOCK_TEXTS);
                               });
  reading.sold_out = (same && same->sold_out) || (reading.selected && header_sold_out);
  reading.price = panel_price_from_nodes(nodes, geometry);
  return reading;
}

std::vector<SkuQuote> extract_sku_quotes(const std::filesystem::path& ui_file) {
  const NodeList nodes = nodes_with_value(ui_file);
  const ScreenGeometry geometry;
  const std::optional<std::int64_t> panel_price = panel_price_from_nodes(nodes, geometry);
  std::vector<SkuQuote> quotes;
  for (const SkuTile& tile : capacity_tiles(tiles_from_nodes(nodes, geometry))) {
    SkuQuote quote;
    quote.spec = normalize_spec(tile.spec).value_or(tile.spec);
    // The panel's main price belongs to the selected tile; the others show only what is printed
    // under them (often nothing but a unit price, which is no absolute price).
    quote.price = tile.selected && panel_price ? panel_price : tile.price;
    quote.stock_status = quote.price ? "in_stock" : "unknown";
    quote.raw_text = tile.spec;
    quotes.push_back(std::move(quote));
  }
  return quotes;
}

std::vector<SkuQuote> merge_sku_quotes(const std::vector<SkuQuote>& existing,
                                       const std::vector<SkuQuote>& incoming) {
  std::vector<SkuQuote> merged = existing;
  for (const SkuQuote& quote : incoming) {
    auto same =
        std::find_if(merged.begin(), merged.end(), [&](const SkuQuote& q) { return q.spec == quote.spec; });
    if (same == merged.end()) {
      merged.push_back(quote);
    } else if (quote.price) {
      *same = quote;
    }
  }
  return merged;
}

}  // namespace qox::scraper
