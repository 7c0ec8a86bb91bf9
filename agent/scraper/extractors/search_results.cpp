// The results page of a search: product cards (the accurate row and the two-column waterfall) and
// the card that best matches the query.
#include <algorithm>
#include <tuple>

#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/extractors/reading.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

using namespace reading;

namespace {

std::array<int, 4> bounds_of(const UiNode& node) { return {node.x1(), node.y1(), node.x2(), node.y2()}; }

Point center_of(const UiNode& node) { return *center_from_node(&node); }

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

// A capacity ("100ml", "3.5g") names an option of the product, which its title need not say.
bool capacity_word(const std::string& word) {
  static const support::Regex kCapacity{"\\d+(?:\\.\\d+)?(?:ml|g|克|片|支|条|мл)"};
  return kCapacity.full_match(word).has_value();
}

// The query's words a title must hold: every word but its capacities (unless it is nothing else).
std::vector<std::string> title_words(std::string_view query) {
  std::vector<std::string> words = match_words(query);
  std::vector<std::string> named;
  for (const std::string& word : words) {
    if (!capacity_word(word)) named.push_back(word);
  }
  return named.empty() ? words : named;
}

}  // namespace

bool article_number_query(std::string_view query) {
  static const support::Regex kArticle{
      "[A-Za-z0-9Ａ-Ｚａ-ｚ０-９\\-－]*[0-9０-９][A-Za-z0-9Ａ-Ｚａ-ｚ０-９\\-－]*"};
  return kArticle.full_match(support::trim(query)).has_value();
}

bool set_or_sample_not_asked(std::string_view title, std::string_view query) {
  const AppTables& t = app_tables();
  for (const auto* table : {&t.DEWU_SEARCH_SET_AND_SAMPLE_TEXTS, &t.DEWU_SEARCH_EDITION_TEXTS, &t.DEWU_SEARCH_SECOND_HAND_TEXTS}) {
    for (const std::string& word : *table) {
      if (title.find(word) != std::string_view::npos && query.find(word) == std::string_view::npos) return true;
    }
  }
  return false;
}

bool card_not_asked(const SearchResult& card, std::string_view query) {
  return set_or_sample_not_asked(card.title, query) ||
         (card.used && !support::contains_any(query, app_tables().DEWU_SEARCH_SECOND_HAND_TEXTS));
}

std::optional<std::string> search_no_results_notice(const std::filesystem::path& ui_file) {
  for (const NodePtr& node : nodes_with_value(ui_file)) {
    const std::string& value = node_value(*node);
    if (support::contains_any(value, app_tables().DEWU_SEARCH_NO_RESULTS_TEXTS)) return value;
  }
  return std::nullopt;
}

namespace {

// The card a mark on the results page belongs to: a text under a title (down to its region's end)
// is that card's; a mark above every such title, on a card's picture (a badge described as
// "广告", a chip "95新 · 已验货" along its bottom), is the card's whose title is the nearest below.
SearchResult* card_of_mark(std::vector<SearchResult>& cards, const UiNode& node, const ScreenGeometry& geometry) {
  const int dx = geometry.length(CARD_PRICE_MAX_DX);
  const int height = geometry.length(CARD_REGION_MAX_HEIGHT);
  const int picture = geometry.length(CARD_PICTURE_MAX_HEIGHT);
  SearchResult* above = nullptr;  // the nearest title above the mark
  SearchResult* below = nullptr;  // the nearest title below it
  for (SearchResult& card : cards) {
    const auto [x1, y1, x2, y2] = card.bounds;
    if (node.x1() < std::int64_t{x1} - dx || node.x2() > std::int64_t{x2} + dx) continue;
    if (node.y1() >= y1 && node.y1() < std::int64_t{y1} + height && (!above || y1 > above->bounds[1])) above = &card;
    if (node.y1() < y1 && std::int64_t{y1} - node.y1() < picture && (!below || y1 < below->bounds[1])) below = &card;
  }
  // A badge drawn on a picture (no text, only a description) is never a text under a title.
  if (node.text.empty()) return below;
  return above ? above : below;
}

// Promoted cards: a title that starts with one of the marks, or a node equal to one on the card.
// Used listings: a node holding one of the used-listing words on the card (its title is read for
// them when the card is ranked).
void mark_cards(std::vector<SearchResult>& cards, const NodeList& nodes, const ScreenGeometry& geometry) {
  const auto& marks = app_tables().DEWU_SEARCH_AD_MARKS;
  for (SearchResult& card : cards) {
    for (const std::string& mark : marks) {
      if (card.title.compare(0, mark.size(), mark) == 0) card.ad = true;
    }
  }
  for (const NodePtr& node : nodes) {
    const bool ad = node_value_in(*node, marks);
    const bool used = support::contains_any(node_value(*node), app_tables().DEWU_SEARCH_SECOND_HAND_TEXTS);
    if (!ad && !used) continue;
    if (SearchResult* owner = card_of_mark(cards, *node, geometry)) {
      owner->ad = owner->ad || ad;
      owner->used = owner->used || used;
    }
  }
}

}  // namespace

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
    // A card shows its price; long texts without one are suggestions, history or notes (a list
    // still loading shows the search page's suggestions).
    std::erase_if(waterfall, [](const SearchResult& card) { return !card.price; });
  }
  accurate.insert(accurate.end(), std::make_move_iterator(waterfall.begin()),
                  std::make_move_iterator(waterfall.end()));
  mark_cards(accurate, nodes, layout.geometry);
  // A notice that nothing matched, or a recommendation heading: the cards from there on are the
  // app's suggestions, no results.
  std::optional<int> end;
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    const bool heading = std::any_of(app_tables().DEWU_RECOMMENDATION_HEADINGS.begin(),
                                     app_tables().DEWU_RECOMMENDATION_HEADINGS.end(),
                                     [&](const std::string& h) { return value.rfind(h, 0) == 0; });
    if ((heading || support::contains_any(value, app_tables().DEWU_SEARCH_NO_RESULTS_TEXTS)) &&
        (!end || node->y1() < *end))
      end = node->y1();
  }
  if (end) std::erase_if(accurate, [&](const SearchResult& card) { return card.bounds[1] >= *end; });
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
  const std::vector<std::string> words = title_words(query);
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
  // A tag the card adds to the title ("【情人节礼物】") is the listing's, not the product's.
  static const support::Regex kTag{"【[^】]*】"};
  std::string card = support::trim(kTag.replace_all(support::drop_invalid_utf8(card_title), " "));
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
  const std::vector<std::string> tokens = title_words(query);
  std::string wanted;
  for (const std::string& token : tokens) wanted += token;
  // The card whose title is the query beats one that merely holds it (a gift set of the product
  // holds the whole query too); a set or a sample, and a promoted card, come after the others.
  using Rank = std::tuple<int, int, int, int, long, int, int, int>;
  const SearchResult* best = nullptr;
  Rank best_rank{};
  for (const SearchResult& product : products) {
    static const support::Regex kTag{"【[^】]*】"};
    const std::string title = squeezed_for_match(kTag.replace_all(normalize_title(product.title), " "));
    long hits = 0;
    for (const std::string& token : tokens) {
      if (title.find(token) != std::string::npos) ++hits;
    }
    const bool every_word = !tokens.empty() && hits == static_cast<long>(tokens.size());
    const bool exact = !wanted.empty() && title == wanted;
    // An article number is in no title: the app lists the product it names first, promoted or not.
    const bool by_place = article_number_query(query);
    const Rank rank{every_word ? 0 : 1,
                    exact ? 0 : 1,
                    !by_place && card_not_asked(product, query) ? 1 : 0,
                    !by_place && product.ad ? 1 : 0,
                    -hits,
                    product.kind == "accurate" ? 0 : 1,
                    product.bounds[1],
                    product.bounds[0]};
    if (!best || rank < best_rank) {
      best = &product;
      best_rank = rank;
    }
  }
  return *best;
}

}  // namespace qox::scraper
