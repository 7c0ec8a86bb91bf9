#include "agent/scraper/extractors/dewu.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <utility>

#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

// "[¥￥]\\s*\\d": a yen sign (half- or full-width), optional blanks, a digit (Unicode \\d, \\s).
const support::Regex kPriceLike{"[¥￥]\\s*\\d"};
// "/\\s*(?:ml|ML|g|G|克|片)": a price per unit.
const support::Regex kUnitPrice{"/\\s*(?:ml|ML|g|G|克|片)"};
// A capacity or packaging: "50ml", "100 g", "套装", "小样", ...
const support::Regex kSpecLike{"\\d+(?:\\.\\d+)?\\s*(?:ml|ML|g|G|克|片|支|条)|套装|礼盒|正装|小样|原盒"};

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
    card.title = node_value(*title);
    if (const NodePtr price = topmost(matching)) card.price = parse_price(node_value(*price));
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
    const std::string& value = node_value(*node);
    if (!looks_like_price(value) || is_unit_price(value)) continue;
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
      card.title = node_value(*anchor);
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

// Hyphens and dashes, which titles and article numbers write one way or another ("DD1391-100").
bool is_hyphen(char32_t c) { return c == U'-' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212; }

// The words of a text, folded, each without its hyphens; empty words dropped.
std::vector<std::string> match_words(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& word : support::split_whitespace(fold_for_match(text))) {
    std::u32string wide = support::to_u32(word);
    std::erase_if(wide, is_hyphen);
    if (!wide.empty()) out.push_back(support::to_utf8(wide));
  }
  return out;
}

// The text folded, without blanks or hyphens.
std::string squeezed_for_match(std::string_view text) {
  std::string out;
  for (const std::string& word : match_words(text)) out += word;
  return out;
}

// Shares a row with `anchor`: tops above the other's bottom both ways (touching spans do not).
bool same_row(const UiNode& node, const UiNode& anchor) {
  return node.y1() < anchor.y2() && node.y2() > anchor.y1();
}

// The value is labelled as another amount: a label word in it, or in the nearest text left of it
// on its row.
bool labelled_as_other_amount(const NodePtr& node, const NodeList& nodes) {
  if (support::contains_any(node_value(*node), app_tables().DEWU_PRICE_OTHER_LABELS)) return true;
  NodePtr left;
  for (const NodePtr& other : nodes) {
    if (other.get() == node.get() || !same_row(*other, *node) || other->x2() > node->x1()) continue;
    if (!left || other->x2() > left->x2()) left = other;
  }
  return left && !looks_like_price(node_value(*left)) &&
         support::contains_any(node_value(*left), app_tables().DEWU_PRICE_OTHER_LABELS);
}

// Nodes whose value is price-like, no unit price, at most 12 characters and parses; in order.
NodeList price_nodes(const NodeList& nodes) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    if (looks_like_price(value) && !is_unit_price(value) &&
        support::char_count(value) <= PRICE_TEXT_MAX_CHARS && parse_price(value)) {
      out.push_back(node);
    }
  }
  return out;
}

// The nodes above the first recommendation heading (all nodes without one). Input order.
NodeList outside_recommendations(const NodeList& nodes) {
  std::optional<int> block_top;
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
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

// ---- Places of values ---------------------------------------------------------------------------

// Nodes with a value, in order (a record of collect_ui_nodes keeps its identity).
NodeList valued(const NodeList& nodes) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    if (!node_value(*node).empty()) out.push_back(node);
  }
  return out;
}

// A node that is laid out: four bounds numbers and an area (uiautomator writes [0,0][0,0] for
// hidden views, which hold no value the user sees).
bool laid_out(const UiNode& node) { return node.bounds.size() == 4 && node_area(node) > 0; }

// Laid-out nodes with one of the ids, in order.
NodeList with_ids(const NodeList& nodes, const std::vector<std::string>& ids) {
  NodeList out;
  for (const NodePtr& node : find_nodes_by_resource_ids(nodes, ids)) {
    if (laid_out(*node)) out.push_back(node);
  }
  return out;
}

NodePtr topmost_leftmost(const NodeList& nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    if (!best || std::make_pair(node->y1(), node->x1()) < std::make_pair(best->y1(), best->x1())) best = node;
  }
  return best;
}

// The topmost, then leftmost node whose top lies in the band; without one, of all nodes.
NodePtr first_preferring(const NodeList& nodes, const Band& band) {
  NodeList inside;
  for (const NodePtr& node : nodes) {
    if (band.contains(node->y1())) inside.push_back(node);
  }
  return topmost_leftmost(inside.empty() ? nodes : inside);
}

// A short text showing a price sign: an amount, or a placeholder ("¥--") where one will be. A
// longer text is a sentence that mentions an amount, never a price's place.
bool shows_price_sign(const std::string& value) {
  const std::string& sign = app_tables().DEWU_DETAIL_PRICE_SIGN;
  const bool sign_shown = value.find("¥") != std::string::npos || value.find("￥") != std::string::npos ||
                          value.find(sign) != std::string::npos;
  return sign_shown && support::char_count(value) <= PRICE_TEXT_MAX_CHARS;
}

std::string quoted(const std::string& value) { return "“" + for_display(value, 40) + "”"; }

std::string band_text(const Band& band) {
  return "y " + std::to_string(band.top) + "–" + std::to_string(band.bottom);
}

// The amount a price's place shows, or (in `why`) why it shows none: an empty place, a
// placeholder, a unit price, a sentence, two amounts, or an amount labelled as another.
std::optional<std::int64_t> amount_at(const UiNode& place, std::string& why) {
  const std::string& value = node_value(place);
  if (value.empty()) {
    why = "是空的";
    return std::nullopt;
  }
  if (!looks_like_price(value)) {
    why = "显示" + quoted(value) + "，不是价格";
    return std::nullopt;
  }
  if (is_unit_price(value)) {
    why = "显示的是单价" + quoted(value) + "，不是价格";
    return std::nullopt;
  }
  if (support::char_count(value) > PRICE_TEXT_MAX_CHARS) {
    why = "显示" + quoted(value) + "，是一句话，不是价格";
    return std::nullopt;
  }
  if (kPriceLike.find_all(value).size() > 1) {
    why = "显示" + quoted(value) + "，不止一个金额，分不清";
    return std::nullopt;
  }
  if (support::contains_any(value, app_tables().DEWU_PRICE_OTHER_LABELS)) {
    why = "显示" + quoted(value) + "，标明是别的金额";
    return std::nullopt;
  }
  const std::optional<std::int64_t> amount = parse_price(value);
  if (!amount) why = "显示" + quoted(value) + "，读不出金额";
  return amount;
}

Proof taken(Json value, NodePtr node, std::string rule) {
  Proof proof;
  proof.value = std::move(value);
  proof.node = std::move(node);
  proof.rule = std::move(rule);
  return proof;
}

Proof left_out(std::string why, NodePtr place = nullptr) {
  Proof proof;
  proof.left_out = std::move(why);
  proof.node = std::move(place);
  return proof;
}

// ---- Detail page ----------------------------------------------------------------------------------

// What the detail reading works on: every node with bounds, those with a value, and the part of
// each above the recommendations (nothing at or below a recommendation heading is the product's).
struct DetailPage {
  NodeList all;
  NodeList nodes;
  NodeList product_all;
  NodeList product;
  Band band;
  int row_dy = ARTICLE_NUMBER_ROW_DY;
};

DetailPage detail_page(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  DetailPage page;
  page.all = collect_ui_nodes(ui_file);
  page.nodes = valued(page.all);
  page.product = outside_recommendations(page.nodes);
  std::optional<int> block_top;
  if (page.product.size() != page.nodes.size()) {
    for (const NodePtr& node : page.nodes) {
      if (std::find(page.product.begin(), page.product.end(), node) == page.product.end() &&
          (!block_top || node->y1() < *block_top))
        block_top = node->y1();
    }
  }
  for (const NodePtr& node : page.all) {
    if (laid_out(*node) && (!block_top || node->y1() < *block_top)) page.product_all.push_back(node);
  }
  page.band = geometry.band(app_tables().DEWU_DETAIL_PRICE_BAND);
  page.row_dy = geometry.length(ARTICLE_NUMBER_ROW_DY);
  return page;
}

// The place of the main price without an id: the topmost, then leftmost text in the band that
// shows a price sign and is no strike-through, unit or labelled amount. An empty text before it
// on its row is the main price's own place, still loading: then that empty place is answered.
NodePtr band_price_place(const DetailPage& page) {
  NodeList candidates;
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    if (!page.band.contains(node->y1()) || !shows_price_sign(value) || is_unit_price(value)) continue;
    if (match_any_resource_id(*node, app_tables().DEWU_DETAIL_MARKET_PRICE_IDS)) continue;
    if (labelled_as_other_amount(node, page.nodes)) continue;
    candidates.push_back(node);
  }
  const NodePtr first = topmost_leftmost(candidates);
  if (!first) return nullptr;
  for (const NodePtr& node : page.product_all) {
    if (node.get() == first.get() || !node_value(*node).empty() || !node->class_name.ends_with("TextView"))
      continue;
    if (same_row(*node, *first) && node->x2() <= first->x1()) return node;
  }
  return first;
}

// The main price: its place, and the amount that place shows.
Proof read_main_price(const DetailPage& page, NodePtr& main) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_PRICE_IDS);
  NodePtr place;
  std::string how;
  if (!by_id.empty()) {
    place = first_preferring(by_id, page.band);
    how = "主价的资源 id " + place->resource_id;
  } else {
    place = band_price_place(page);
    how = "价格带（" + band_text(page.band) + "）里最上、最左的金额";
    if (!place) return left_out("价格带（" + band_text(page.band) + "）里没有价格");
  }
  std::string why;
  const std::optional<std::int64_t> amount = amount_at(*place, why);
  if (!amount) return left_out("主价的位置（" + how + "）" + why, place);
  main = place;
  return taken(*amount, place, how);
}

// The first larger amount right of the main price on its row, no labelled amount.
Proof market_price_by_row(const DetailPage& page, const NodePtr& main, std::int64_t main_price) {
  for (const NodePtr& node : price_nodes(page.product)) {
    // The very main node is skipped, not an equal one: a second node showing the same amount is
    // simply no larger.
    if (node.get() == main.get() || !same_row(*node, *main) || node->x1() < main->x2()) continue;
    if (labelled_as_other_amount(node, page.nodes)) continue;
    const std::optional<std::int64_t> price = parse_price(node_value(*node));
    if (price && *price > main_price) return taken(*price, node, "主价右边同一行、比主价高的金额");
  }
  return left_out("主价那一行右边没有更高的金额");
}

Proof read_market_price(const DetailPage& page, const NodePtr& main,
                        const std::optional<std::int64_t>& price) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_MARKET_PRICE_IDS);
  if (by_id.empty()) {
    if (!main || !price) return left_out("没有主价，认不出划线价");
    return market_price_by_row(page, main, *price);
  }
  const NodePtr place = first_preferring(by_id, page.band);
  std::string why;
  const std::optional<std::int64_t> amount = amount_at(*place, why);
  if (!amount) return left_out("划线价的位置（资源 id " + place->resource_id + "）" + why, place);
  if (price && *amount <= *price)
    return left_out("划线价" + quoted(node_value(*place)) + "不高于主价", place);
  return taken(*amount, place, "划线价的资源 id " + place->resource_id);
}

Proof read_title(const DetailPage& page, const NodePtr& main) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_TITLE_IDS);
  if (!by_id.empty()) {
    const NodePtr place = topmost_leftmost(by_id);
    const std::string title = normalize_title(node_value(*place));
    if (title.empty()) return left_out("标题的位置（资源 id " + place->resource_id + "）是空的", place);
    return taken(title, place, "标题的资源 id " + place->resource_id);
  }
  // Without an id: the first long line below the price area, above the specification entry (the
  // reviews and service notes lie further down).
  const int baseline = main ? main->y2() : page.band.top;
  std::optional<int> limit;
  for (const NodePtr& node : page.product) {
    if (node_value_in(*node, app_tables().DEWU_DETAIL_SIZE_ENTRY_TEXTS) && (!limit || node->y1() < *limit))
      limit = node->y1();
  }
  NodeList candidates;
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    if (node->y1() >= baseline && (!limit || node->y1() < *limit) && !looks_like_price(value) &&
        support::char_count(value) >= DETAIL_TITLE_MIN_CHARS &&
        !support::contains_any(value, app_tables().DEWU_PROMOTION_TEXTS)) {
      candidates.push_back(node);
    }
  }
  const NodePtr title = topmost(candidates);
  if (!title) return left_out("主价下方没有够长的一行文字可作标题");
  return taken(normalize_title(node_value(*title)), title,
               main ? "主价下方第一行够长的文字" : "价格带下方第一行够长的文字");
}

Proof read_sold_count(const DetailPage& page) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_SOLD_COUNT_IDS);
  if (!by_id.empty()) {
    const NodePtr place = first_preferring(by_id, page.band);
    const std::optional<std::int64_t> count = parse_sold_count(node_value(*place));
    if (!count) {
      return left_out(
          "销量的位置（资源 id " + place->resource_id + "）显示" + quoted(node_value(*place)) + "，读不出数",
          place);
    }
    return taken(*count, place, "销量的资源 id " + place->resource_id);
  }
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    if (!page.band.contains(node->y1()) || support::char_count(value) > SOLD_OUT_LABEL_MAX_CHARS ||
        !support::contains_any(value, app_tables().DEWU_SOLD_COUNT_TEXTS))
      continue;
    if (const std::optional<std::int64_t> count = parse_sold_count(value))
      return taken(*count, node, "价格带里的销量标签");
  }
  return left_out("价格带（" + band_text(page.band) + "）里没有销量标签");
}

// An article number looks like one: a short code with a letter or digit, no sentence.
bool plausible_article_number(const std::string& value) {
  static const support::Regex kSentence{"[，。！？；、]"};
  const std::string folded = fold_for_match(value);
  return !value.empty() && support::char_count(value) <= ARTICLE_NUMBER_MAX_CHARS &&
         !kSentence.contains(value) && std::any_of(folded.begin(), folded.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
         });
}

Proof read_article_number(const DetailPage& page) {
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
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    for (const std::string& key : app_tables().DEWU_DETAIL_ARTICLE_NUMBER_KEYS) {
      if (value.compare(0, key.size(), key) != 0) continue;
      const std::string inline_value = strip(std::string_view(value).substr(key.size()));
      if (!inline_value.empty()) {
        if (plausible_article_number(inline_value))
          return taken(inline_value, node, "“" + key + "”后面的文字");
        continue;
      }
      // "货号" on its own: the number is the nearest text to its right on the same row.
      NodePtr neighbour;
      for (const NodePtr& other : page.product) {
        if (other.get() == node.get()) continue;
        if (std::abs(std::int64_t{other->y1()} - node->y1()) > page.row_dy || other->x1() < node->x1())
          continue;
        if (!neighbour || other->x1() < neighbour->x1()) neighbour = other;
      }
      if (neighbour && plausible_article_number(node_value(*neighbour)))
        return taken(node_value(*neighbour), neighbour, "“" + key + "”同一行右边的文字");
    }
  }
  return left_out("页面没有货号");
}

// A sold-out text where the page states this product's stock: the main price's place, a short
// label in the price band, or the buy button.
Proof sold_out_signal(const DetailPage& page, const NodePtr& price_place) {
  const auto& sold_out = app_tables().DEWU_OUT_OF_STOCK_TEXTS;
  if (price_place && support::contains_any(node_value(*price_place), sold_out))
    return taken("out_of_stock", price_place, "主价的位置显示" + quoted(node_value(*price_place)));
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    if (page.band.contains(node->y1()) && support::char_count(value) <= SOLD_OUT_LABEL_MAX_CHARS &&
        support::contains_any(value, sold_out))
      return taken("out_of_stock", node, "价格带里的缺货标签" + quoted(value));
  }
  for (const NodePtr& button : with_ids(page.all, app_tables().DEWU_BUY_BUTTON_IDS)) {
    for (const NodePtr& node : page.nodes) {
      const bool inside =
          node.get() == button.get() || (node->x1() >= button->x1() && node->y1() >= button->y1() &&
                                         node->x2() <= button->x2() && node->y2() <= button->y2());
      if (inside && support::contains_any(node_value(*node), sold_out))
        return taken("out_of_stock", node, "购买按钮显示" + quoted(node_value(*node)));
    }
  }
  return {};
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
    if (own && support::contains_any(node_value(*node), app_tables().DEWU_OUT_OF_STOCK_TEXTS)) return true;
  }
  return false;
}

std::vector<SkuTile> tiles_from_nodes(const NodeList& nodes, const ScreenGeometry& geometry) {
  NodeList labels;
  for (const NodePtr& node : nodes) {
    if (node_value_in(*node, app_tables().DEWU_SKU_GROUP_LABELS)) labels.push_back(node);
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
    if (label) record.group = node_value(*label);
    record.spec = node_value(*tile);
    record.selected = tile->selected;
    if (const NodePtr ml = paired_below(ml_prices, *tile, geometry))
      record.ml_price = parse_price(node_value(*ml));
    if (const NodePtr price = paired_below(prices, *tile, geometry))
      record.price = parse_price(node_value(*price));
    record.bounds = bounds_of(*tile);
    record.center = center_of(*tile);
    record.sold_out = tile_marked_sold_out(tile, nodes, geometry);
    record.resource_id = tile->resource_id;
    records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](const SkuTile& a, const SkuTile& b) {
    return std::tie(a.bounds[1], a.bounds[0]) < std::tie(b.bounds[1], b.bounds[0]);
  });
  return records;
}

// A node the panel prints for one tile (the tile, its prices, anything in its pairing zone):
// never the panel's price.
bool tile_text(const NodePtr& node, const NodeList& tiles, const ScreenGeometry& geometry) {
  if (match_any_resource_id(*node, app_tables().DEWU_SKU_ITEM_IDS) ||
      match_any_resource_id(*node, app_tables().DEWU_SKU_PRICE_IDS) ||
      match_any_resource_id(*node, app_tables().DEWU_SKU_ML_PRICE_IDS)) {
    return true;
  }
  return std::any_of(tiles.begin(), tiles.end(),
                     [&](const NodePtr& tile) { return under_tile(*node, *tile, geometry); });
}

// The panel's price and its proof: the panel-price id's node when the panel has one, else the
// topmost, then leftmost text in the panel band showing a price sign that is no unit price, no
// labelled amount and printed under no tile. Its place must show one plain amount.
Proof read_panel_price(const NodeList& all, const NodeList& nodes, const ScreenGeometry& geometry,
                       NodePtr& place) {
  const Band band = geometry.band(app_tables().DEWU_PANEL_PRICE_BAND);
  const NodeList by_id = with_ids(all, app_tables().DEWU_PANEL_PRICE_IDS);
  std::string how;
  if (!by_id.empty()) {
    place = first_preferring(by_id, band);
    how = "面板价的资源 id " + place->resource_id;
  } else {
    const NodeList tiles = find_nodes_by_resource_ids(nodes, app_tables().DEWU_SKU_ITEM_IDS);
    NodeList candidates;
    for (const NodePtr& node : nodes) {
      const std::string& value = node_value(*node);
      if (!band.contains(node->y1()) || !shows_price_sign(value) || is_unit_price(value)) continue;
      if (tile_text(node, tiles, geometry) || labelled_as_other_amount(node, nodes)) continue;
      candidates.push_back(node);
    }
    place = topmost_leftmost(candidates);
    how = "面板价格带（" + band_text(band) + "）里最上、最左的金额";
    if (!place) return left_out("面板价格带（" + band_text(band) + "）里没有价格");
  }
  std::string why;
  const std::optional<std::int64_t> amount = amount_at(*place, why);
  if (!amount) return left_out("面板价的位置（" + how + "）" + why, place);
  return taken(*amount, place, how);
}

// The line "已选：…" with separators as blanks, padded with one blank on each side; nothing
// without such a line.
std::optional<std::string> selection_line(const NodeList& nodes) {
  static const support::Regex kSeparators{"[,，、;；/|：:]"};
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    for (const std::string& prefix : app_tables().DEWU_SKU_SELECTED_PREFIXES) {
      if (value.compare(0, prefix.size(), prefix) != 0) continue;
      return " " + clean_text(kSeparators.replace_all(std::string_view(value).substr(prefix.size()), " ")) +
             " ";
    }
  }
  return std::nullopt;
}

// Cards of the results page carrying a promotion mark: a text equal to one of the marks lying in
// the card (its title column, from its title down to its region's end), or a title that starts
// with one.
void mark_promoted_cards(std::vector<SearchResult>& cards, const NodeList& nodes,
                         const ScreenGeometry& geometry) {
  const auto& marks = app_tables().DEWU_SEARCH_AD_MARKS;
  const int dx = geometry.length(CARD_PRICE_MAX_DX);
  const int height = geometry.length(CARD_REGION_MAX_HEIGHT);
  for (SearchResult& card : cards) {
    for (const std::string& mark : marks) {
      if (card.title.compare(0, mark.size(), mark) == 0) card.ad = true;
    }
  }
  for (const NodePtr& node : nodes) {
    if (!node_value_in(*node, marks)) continue;
    SearchResult* owner = nullptr;
    for (SearchResult& card : cards) {
      const auto [x1, y1, x2, y2] = card.bounds;
      const bool column = node->x1() >= std::int64_t{x1} - dx && node->x2() <= std::int64_t{x2} + dx;
      const bool below = node->y1() >= y1 && node->y1() < std::int64_t{y1} + height;
      // The nearest title above the mark owns it (the next card's title starts the next card).
      if (column && below && (!owner || y1 > owner->bounds[1])) owner = &card;
    }
    if (owner) owner->ad = true;
  }
}

}  // namespace

bool looks_like_price(std::string_view value) { return kPriceLike.contains(value); }

bool is_unit_price(std::string_view value) { return kUnitPrice.contains(value); }

bool looks_like_spec(std::string_view value) { return kSpecLike.contains(value); }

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
      const std::string& value = node_value(*node);
      if (support::char_count(value) >= FALLBACK_TITLE_MIN_CHARS && !looks_like_price(value) &&
          node->y1() >= layout.geometry.length(SEARCH_RESULT_MIN_Y)) {
        titles.push_back(node);
      }
    }
    waterfall = read_waterfall(nodes, titles, layout);
  }
  accurate.insert(accurate.end(), std::make_move_iterator(waterfall.begin()),
                  std::make_move_iterator(waterfall.end()));
  mark_promoted_cards(accurate, nodes, layout.geometry);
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
  const std::vector<std::string> words = match_words(query);
  const std::string folded = squeezed_for_match(title);
  return !words.empty() && std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return folded.find(word) != std::string::npos;
  });
}

bool article_number_matches(std::string_view article_number, std::string_view query) {
  const std::string a = squeezed_for_match(article_number);
  return !a.empty() && a == squeezed_for_match(query);
}

bool card_matches_page(std::string_view card_title, std::string_view page_title) {
  std::string card = support::trim(support::drop_invalid_utf8(card_title));
  bool cut = false;
  for (const std::string_view ellipsis : {"…", "..."}) {
    if (card.size() >= ellipsis.size() &&
        card.compare(card.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      card.erase(card.size() - ellipsis.size());
      cut = true;
    }
  }
  std::vector<std::string> words = match_words(card);
  // The word the ellipsis cut is only the start of a word of the page's title.
  if (cut && !words.empty()) words.pop_back();
  const std::string page = squeezed_for_match(page_title);
  if (page.empty()) return false;
  return std::all_of(words.begin(), words.end(),
                     [&](const std::string& word) { return page.find(word) != std::string::npos; });
}

std::optional<SearchResult> pick_best_match(const std::vector<SearchResult>& products,
                                            std::string_view query) {
  if (products.empty()) return std::nullopt;
  const std::vector<std::string> tokens = match_words(query);
  // A promoted card is opened only when no ordinary card holds every word of the query.
  using Rank = std::tuple<int, int, long, int, int, int>;
  const SearchResult* best = nullptr;
  Rank best_rank{};
  for (const SearchResult& product : products) {
    const std::string title = squeezed_for_match(product.title);
    long hits = 0;
    for (const std::string& token : tokens) {
      if (title.find(token) != std::string::npos) ++hits;
    }
    const bool every_word = !tokens.empty() && hits == static_cast<long>(tokens.size());
    const Rank rank{every_word ? 0 : 1, product.ad ? 1 : 0, -hits, product.kind == "accurate" ? 0 : 1,
                    product.bounds[1],  product.bounds[0]};
    if (!best || rank < best_rank) {
      best = &product;
      best_rank = rank;
    }
  }
  return *best;
}

std::string normalize_title(std::string_view value) {
  // The detail page folds long titles behind a trailing "+"; it is a control, not text.
  static const support::Regex kFoldMarker{"[\\s·]*\\+\\s*$"};
  return support::trim(kFoldMarker.replace_all(value, ""));
}

Json node_json(const UiNode& node) {
  Json bounds = Json::array();
  for (const std::int64_t b : node.bounds) bounds.push_back(b);
  return Json{{"id", node.resource_id}, {"bounds", std::move(bounds)}, {"text", node_value(node)}};
}

Json Proof::to_json(const std::filesystem::path& dump) const {
  Json out = Json::object();
  out["value"] = value;
  if (value.is_null()) {
    out["left_out"] = left_out;
  } else {
    out["rule"] = rule;
  }
  if (node) {
    out["dump"] = dump.filename().string();
    out["node"] = node_json(*node);
  }
  return out;
}

Json DetailReading::evidence(const std::filesystem::path& dump) const {
  Json out = Json::object();
  for (const auto& [field, proof] : proofs) out[field] = proof.to_json(dump);
  return out;
}

DetailReading read_product_detail(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  const DetailPage page = detail_page(ui_file, geometry);
  DetailReading reading;
  ProductSnapshot& snapshot = reading.snapshot;

  NodePtr main;
  const Proof price = read_main_price(page, main);
  if (!price.value.is_null()) snapshot.price = price.value.get<std::int64_t>();
  const Proof market = read_market_price(page, main, snapshot.price);
  if (!market.value.is_null()) snapshot.market_price = market.value.get<std::int64_t>();
  const Proof title = read_title(page, main);
  snapshot.title = title.value.is_null() ? std::string() : title.value.get<std::string>();
  const Proof article = read_article_number(page);
  if (!article.value.is_null()) snapshot.article_number = article.value.get<std::string>();
  const Proof sold = read_sold_count(page);
  if (!sold.value.is_null()) snapshot.sold_count = sold.value.get<std::int64_t>();

  Proof stock = sold_out_signal(page, price.node);
  if (stock.value.is_null()) {
    stock = snapshot.price ? taken("in_stock", main, "有主价，主价、价格带和购买按钮都没有缺货字样")
                           : left_out("没有主价，价格带和购买按钮也没有缺货字样：库存不明");
  }
  snapshot.stock_status = stock.value.is_null() ? "unknown" : stock.value.get<std::string>();
  snapshot.raw = Json::object();
  snapshot.raw["node_count"] = page.nodes.size();

  reading.proofs = {{"title", title},         {"article_number", article}, {"price", price},
                    {"market_price", market}, {"sold_count", sold},        {"stock_status", stock}};
  return reading;
}

ProductSnapshot extract_product_detail(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  return read_product_detail(ui_file, geometry).snapshot;
}

std::optional<std::string> extract_article_number(const std::filesystem::path& ui_file,
                                                  const ScreenGeometry& geometry) {
  const Proof article = read_article_number(detail_page(ui_file, geometry));
  if (article.value.is_null()) return std::nullopt;
  return article.value.get<std::string>();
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
    if (kSpecLike.contains(tile.spec)) out.push_back(tile);
  }
  return out;
}

std::optional<std::int64_t> extract_panel_main_price(const std::filesystem::path& ui_file,
                                                     const ScreenGeometry& geometry) {
  const NodeList all = collect_ui_nodes(ui_file);
  NodePtr place;
  const Proof price = read_panel_price(all, valued(all), geometry, place);
  if (price.value.is_null()) return std::nullopt;
  return price.value.get<std::int64_t>();
}

TileReading read_tile_after_tap(const std::filesystem::path& ui_file, const SkuTile& tile,
                                const ScreenGeometry& geometry) {
  TileReading reading;
  reading.panel_open = dewu_sku_panel_open(ui_file);
  if (!reading.panel_open) return reading;
  const NodeList all = collect_ui_nodes(ui_file);
  const NodeList nodes = valued(all);
  const std::vector<SkuTile> tiles = tiles_from_nodes(nodes, geometry);
  // The same tile in this dump: its text, at its place when the text occurs more than once.
  const SkuTile* same = nullptr;
  for (const SkuTile& candidate : tiles) {
    if (candidate.spec != tile.spec) continue;
    if (!same || candidate.center == tile.center) same = &candidate;
  }
  const std::optional<std::string> line = selection_line(nodes);
  reading.selection_line = line.has_value();
  reading.named = line && line->find(" " + tile.spec + " ") != std::string::npos;
  reading.selected = (same && same->selected) || reading.named;
  NodePtr place;
  reading.price_proof = read_panel_price(all, nodes, geometry, place);
  if (!reading.price_proof.value.is_null()) reading.price = reading.price_proof.value.get<std::int64_t>();
  // The panel's header (its price band, its price's place, the "已选…" line) shows the selected
  // option only.
  const Band band = geometry.band(app_tables().DEWU_PANEL_PRICE_BAND);
  const auto& sold_out = app_tables().DEWU_OUT_OF_STOCK_TEXTS;
  const bool header_sold_out = (reading.named && support::contains_any(*line, sold_out)) ||
                               (place && support::contains_any(node_value(*place), sold_out)) ||
                               std::any_of(nodes.begin(), nodes.end(), [&](const NodePtr& node) {
                                 return band.contains(node->y1()) &&
                                        !match_any_resource_id(*node, app_tables().DEWU_SKU_ITEM_IDS) &&
                                        support::contains_any(node_value(*node), sold_out);
                               });
  reading.tile_marked = same && same->sold_out;
  reading.sold_out = reading.tile_marked || (reading.selected && header_sold_out);
  return reading;
}

std::optional<std::string> tile_spec(const SkuTile& tile) {
  return quote_spec(tile.spec, app_tables().DEWU_SKU_PLAIN_FORM_TEXTS);
}

}  // namespace qox::scraper
