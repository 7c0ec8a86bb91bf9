// The product detail page read field by field, each value from its own place (dewu.hpp says the
// rules). The page carries no ids for its facts: they are found by band, row and caption.
#include <algorithm>
#include <cstdlib>

#include "agent/scraper/extractors/amounts.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/extractors/reading.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

using namespace reading;

namespace {

// A ranking chip ("销量榜 第3名") in a line.
const support::Regex kRankPlace{"第\\s*\\d+\\s*名"};
// A tag in brackets before or in a title ("【官方正品】"): no part of what the line is.
const support::Regex kBracketTag{"【[^】]*】|\\[[^\\]]*\\]|「[^」]*」"};
// One token of letters and digits: a code (an article number), never a title.
const support::Regex kCode{"[A-Za-z0-9\\-_./]+"};

// Short labels: a longer text in the price area is a sentence (a note, a review).
constexpr std::size_t SOLD_COUNT_LABEL_MAX_CHARS = 16;
// A notice that the product is off sale is a label ("商品已下架"), not a sentence that mentions it.
constexpr std::size_t DELISTED_NOTICE_MAX_CHARS = 12;
// A title above the price lies at most this far above it when the page shows no main image
// (reference pixels); a title wrapped into several views gives at most this many more lines.
constexpr int TITLE_REACH_ABOVE = 400;
constexpr int TITLE_MORE_LINES = 2;

// What the detail reading works on: the page's own window (a dialog over it gives no value), every
// laid-out node of it and those with a value, the part of each above the recommendations, and the
// amounts of that part with their captions.
struct DetailPage {
  std::size_t dump_values = 0;  // nodes with a value in the whole dump
  NodeList all;
  NodeList nodes;
  NodeList product_all;
  NodeList product;
  std::vector<Amount> amounts;
  Band band;
  int row_dy = ARTICLE_NUMBER_ROW_DY;
  int title_reach = TITLE_REACH_ABOVE;  // how far above the price a title may lie without a main image
  std::optional<int> entry_top;  // the top of the specification entry, below which the product's
                                 // facts give way to its options, reviews and notes
  std::optional<int> image_bottom;  // the main image's bottom: the product's facts lie below it
};

// Nothing at or below a recommendation heading is the product's.
std::optional<int> recommendations_top(const NodeList& nodes) {
  std::optional<int> top;
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    for (const std::string& heading : app_tables().DEWU_RECOMMENDATION_HEADINGS) {
      if (value.compare(0, heading.size(), heading) == 0 && (!top || node->y1() < *top)) top = node->y1();
    }
  }
  return top;
}

DetailPage detail_page(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  DetailPage page;
  page.band = geometry.band(app_tables().DEWU_DETAIL_PRICE_BAND);
  page.row_dy = geometry.length(ARTICLE_NUMBER_ROW_DY);
  page.title_reach = geometry.length(TITLE_REACH_ABOVE);
  const DumpReading dump = read_dump_once(ui_file);
  const NodeList& every = dump.bounded;
  page.dump_values = valued(every).size();
  const auto& tables = app_tables();
  const int window = page_window(every, tables.DEWU_BUY_BUTTON_IDS, tables.DEWU_BUY_BUTTON_TEXTS);
  const bool buy_button = std::any_of(every.begin(), every.end(), [&](const NodePtr& node) {
    return match_any_resource_id(*node, tables.DEWU_BUY_BUTTON_IDS) ||
           support::contains_any(node_value(*node), tables.DEWU_BUY_BUTTON_TEXTS);
  });
  // A dump of a dialog's window alone (some phones dump only the topmost window) shows no product.
  if (!buy_button && dialog_window(dump, window, geometry.width)) return page;
  page.all = in_window(every, window);
  page.nodes = valued(page.all);
  const std::optional<int> block_top = recommendations_top(page.nodes);
  for (const NodePtr& node : page.all) {
    if (block_top && node->y1() >= *block_top) continue;
    page.product_all.push_back(node);
    if (!node_value(*node).empty()) page.product.push_back(node);
  }
  page.amounts = find_amounts(page.product);
  for (const NodePtr& image : with_ids(page.all, tables.DEWU_DETAIL_MAIN_IMAGE_IDS)) {
    if (!page.image_bottom || image->y2() < *page.image_bottom) page.image_bottom = image->y2();
  }
  for (const NodePtr& node : page.product) {
    if (node_value_in(*node, tables.DEWU_DETAIL_SIZE_ENTRY_TEXTS) &&
        (!page.entry_top || node->y1() < *page.entry_top))
      page.entry_top = node->y1();
  }
  return page;
}

// The amounts of the band, by row.
std::vector<AmountRow> band_rows(const DetailPage& page) {
  // A node with a strike-through id is never the main price.
  const auto& market_ids = app_tables().DEWU_DETAIL_MARKET_PRICE_IDS;
  std::vector<const Amount*> in_band;
  for (const Amount& amount : page.amounts) {
    if (page.band.contains(amount.y1) && !match_any_resource_id(*amount.node, market_ids))
      in_band.push_back(&amount);
  }
  return amount_rows(in_band);
}

std::string amount_said(const Amount& amount) {
  std::string text = quoted(amount.shown);
  if (!amount.caption.empty()) text += "（" + quoted(amount.caption) + "）";
  return text + "是" + amount_kind_text(amount.kind);
}

// An empty text view before the price on its row is the price's own place, still loading: the
// amount after it is another one already drawn (a strike-through price).
NodePtr empty_place_before(const DetailPage& page, const Amount& amount) {
  for (const NodePtr& node : page.product_all) {
    if (!node_value(*node).empty() || !node->class_name.ends_with("TextView")) continue;
    if (same_row(*node, *amount.node) && node->x2() <= amount.x1) return node;
  }
  return nullptr;
}

// The main price: the first row of the band that shows a price (its leftmost amount without a
// caption, or one captioned as the price to pay). Rows of other amounts are passed over.
Proof read_main_price(const DetailPage& page, const Amount*& main) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_PRICE_IDS);
  if (!by_id.empty()) {
    const NodePtr place = first_preferring(by_id, page.band);
    const std::string how = "主价的资源 id " + place->resource_id;
    for (const Amount& amount : page.amounts) {
      if (amount.node != place) continue;
      if (amount.kind != AmountKind::plain && amount.kind != AmountKind::price)
        return left_out("主价的位置（" + how + "）：" + amount_said(amount), place);
      main = &amount;
      return taken(*amount.fen, place, how);
    }
    return left_out("主价的位置（" + how + "）显示" + quoted(node_value(*place)) + "，不是价格", place);
  }
  std::vector<std::string> passed;
  for (const AmountRow& row : band_rows(page)) {
    const Amount* price = row_price(row);
    if (!price) {
      for (const Amount* amount : row.amounts) passed.push_back(amount_said(*amount));
      continue;
    }
    const std::string how = "价格带（" + band_text(page.band) + "）里第一行标着售价的金额";
    if (const NodePtr empty = empty_place_before(page, *price))
      return left_out("主价的位置（" + how + "）是空的，价格还没显示", empty);
    if (price->kind == AmountKind::placeholder)
      return left_out("主价的位置（" + how + "）显示" + quoted(price->shown) + "，价格还没显示", price->node);
    // The price is the row's largest amount: a plain one drawn much larger after it ("¥429" small,
    // then "¥309" big) leaves which is the price unknown.
    const std::int64_t height = std::int64_t{price->y2} - price->y1;
    for (const Amount* other : row.amounts) {
      if (other == price || other->kind != AmountKind::plain || other->x1 <= price->x1) continue;
      if ((std::int64_t{other->y2} - other->y1) * 2 > height * 3)
        return left_out("主价的位置（" + how + "）：" + quoted(price->shown) + "后面还有一个大得多的" +
                            quoted(other->shown) + "，分不清哪个是售价",
                        price->node);
    }
    main = price;
    std::string rule = how;
    if (price->kind == AmountKind::price) rule += "（" + quoted(price->caption) + "）";
    return taken(*price->fen, price->node, rule);
  }
  if (passed.empty()) return left_out("价格带（" + band_text(page.band) + "）里没有价格");
  std::string said;
  for (const std::string& text : passed) said += (said.empty() ? "" : "，") + text;
  return left_out("价格带（" + band_text(page.band) + "）里没有现在的售价：" + said);
}

// The first larger amount right of the main price on its row, plain or captioned as a market price.
Proof read_market_price(const DetailPage& page, const Amount* main) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_MARKET_PRICE_IDS);
  if (!by_id.empty()) {
    const NodePtr place = first_preferring(by_id, page.band);
    for (const Amount& amount : page.amounts) {
      if (amount.node != place || !amount.fen) continue;
      if (main && *amount.fen <= *main->fen)
        return left_out("划线价" + quoted(amount.shown) + "不高于主价", place);
      return taken(*amount.fen, place, "划线价的资源 id " + place->resource_id);
    }
    return left_out(
        "划线价的位置（资源 id " + place->resource_id + "）显示" + quoted(node_value(*place)) + "，不是价格",
        place);
  }
  if (!main) return left_out("没有主价，认不出划线价");
  const Amount* best = nullptr;
  for (const Amount& amount : page.amounts) {
    if (&amount == main || !amount.fen || amount.x1 < main->x2) continue;
    if (!(amount.y1 < main->y2 && amount.y2 > main->y1)) continue;
    if (amount.kind != AmountKind::plain && amount.kind != AmountKind::market) continue;
    if (*amount.fen <= *main->fen) continue;
    if (!best || amount.x1 < best->x1) best = &amount;
  }
  if (!best) return left_out("主价那一行右边没有更高的金额");
  return taken(*best->fen, best->node, "主价右边同一行、比主价高的金额");
}

// Words that mark a line as a note about the product, never its name: an offer, a countdown, a
// ranking, a service, delivery or shop note, a count.
bool has_note_words(const std::string& text) {
  const auto& t = app_tables();
  return support::contains_any(text, t.DEWU_PROMOTION_TEXTS) || support::contains_any(text, t.DEWU_COUNTDOWN_TEXTS) ||
         shows_clock_time(text) || support::contains_any(text, t.DEWU_RANKING_TEXTS) || kRankPlace.contains(text) ||
         support::contains_any(text, t.DEWU_SERVICE_TEXTS) || support::contains_any(text, t.DEWU_SOLD_COUNT_TEXTS) ||
         support::contains_any(text, t.DEWU_NON_SALES_COUNT_TEXTS);
}

// A line with a note's words is a name with an aside only from this length on (a shop's name,
// "Dior迪奥官方旗舰店", or a countdown, "12月12日 00:00 开售", is shorter).
constexpr std::size_t NAME_WITH_ASIDE_MIN_CHARS = 20;

// Lines that are never the title: an article number line, a lone code, an amount, a gift line, and
// a note: a line with a note's words that is short, has parts set apart by "·" or "|"
// ("正品保障 · 先鉴别 后发货"), or starts with such a word. A long name that only ends with one
// ("Dior迪奥 真我香水 … EDP 顺丰包邮 含赠品") stays a title.
bool not_a_title(const std::string& shown) {
  const auto& t = app_tables();
  // A tag's words ("【官方正品】") say nothing of what the line is, nor does the fold marker ("·+").
  const std::string value = normalize_title(kBracketTag.replace_all(shown, " "));
  for (const std::string& key : t.DEWU_DETAIL_ARTICLE_NUMBER_KEYS) {
    if (support::trim(value).rfind(key, 0) == 0) return true;
  }
  // A gift line ("赠 小样1ml×2 + 礼袋") lists what comes with the product.
  static const support::Regex kGiftLine{"^\\s*赠[\\s:：]"};
  if (kCode.full_match(support::trim(value)).has_value() || looks_like_price(value) || kGiftLine.contains(value))
    return true;
  if (!has_note_words(value)) return false;
  static const support::Regex kSeparator{"[·•|｜丨]"};
  if (support::char_count(support::trim(value)) < NAME_WITH_ASIDE_MIN_CHARS || kSeparator.contains(value)) return true;
  const std::vector<std::string> parts = support::split_whitespace(value);
  return parts.size() < 2 || has_note_words(parts.front());
}

Proof read_title(const DetailPage& page, const Amount* main) {
  const NodeList by_id = with_ids(page.product_all, app_tables().DEWU_DETAIL_TITLE_IDS);
  if (!by_id.empty()) {
    const NodePtr place = topmost_leftmost(by_id);
    const std::string title = normalize_title(node_value(*place));
    if (title.empty()) return left_out("标题的位置（资源 id " + place->resource_id + "）是空的", place);
    return taken(title, place, "标题的资源 id " + place->resource_id);
  }
  // The long line nearest the price, below it (the usual place) or above it, between the main image
  // and the specification entry (the options, reviews and service notes lie further down); a line
  // right under it, level with it, is the rest of a title wrapped into two views.
  const int top = main ? main->y1 : page.band.top;
  const int bottom = main ? main->y2 : page.band.top;
  const int highest = page.image_bottom.value_or(top - page.title_reach);
  NodePtr title;
  std::int64_t best = 0;
  // A line holding an amount is no title, unless the amount sits in a tag of the title
  // ("… 100ml【到手¥699】").
  static const support::Regex kSign{"[¥￥]"};
  const auto amount_in_tag_only = [&](const std::string& value) {
    const std::vector<support::Regex::Match> tags = kBracketTag.find_all(value);
    return std::any_of(tags.begin(), tags.end(),
                       [&](const support::Regex::Match& m) { return kSign.contains(value.substr(m.begin, m.end - m.begin)); }) &&
           !kSign.contains(kBracketTag.replace_all(value, " "));
  };
  const auto line_of_text = [&](const NodePtr& node) {
    const std::string& value = node_value(*node);
    const bool holds_amount =
        std::any_of(page.amounts.begin(), page.amounts.end(), [&](const Amount& a) { return a.node == node; });
    return !not_a_title(value) && (!holds_amount || amount_in_tag_only(value));
  };
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    if ((page.entry_top && node->y1() >= *page.entry_top) || support::char_count(value) < DETAIL_TITLE_MIN_CHARS ||
        !line_of_text(node))
      continue;
    std::int64_t distance = 0;
    if (node->y1() >= bottom) {
      distance = std::int64_t{node->y1()} - bottom;
    } else if (node->y2() <= top && node->y1() >= highest) {
      distance = std::int64_t{top} - node->y2() + 1;  // below wins a tie
    } else {
      continue;
    }
    if (!title || distance < best) title = node, best = distance;
  }
  if (!title) return left_out("主价上下没有够长的一行文字可作标题");
  std::string text = node_value(*title);
  NodePtr last = title;
  const std::int64_t line_height = std::int64_t{title->y2()} - title->y1();
  // A line of the title's own size right under the last one, starting where it starts, above the
  // specification entry; a title folded behind its marker goes on no further.
  const auto continues_title = [&](const NodePtr& node) {
    const std::int64_t height = std::int64_t{node->y2()} - node->y1();
    return node.get() != last.get() && line_of_text(node) &&
           !node_value_in(*node, app_tables().DEWU_DETAIL_SIZE_ENTRY_TEXTS) &&
           (!page.entry_top || node->y1() < *page.entry_top) &&
           node->y1() >= std::int64_t{last->y2()} - page.row_dy / 2 &&
           node->y1() <= std::int64_t{last->y2()} + line_height / 2 &&
           std::abs(height - line_height) <= line_height / 4 &&
           std::abs(std::int64_t{node->x1()} - title->x1()) <= page.row_dy;
  };
  for (int more = 0; more < TITLE_MORE_LINES && normalize_title(text) == support::trim(text); ++more) {
    NodePtr next;
    for (const NodePtr& node : page.product) {
      if (continues_title(node) && (!next || node->y1() < next->y1())) next = node;
    }
    if (!next) break;
    text += " " + node_value(*next);
    last = next;
  }
  return taken(normalize_title(text), title,
               main ? "主价上下最近的一行够长、不是价格、倒计时、榜单、服务、销量或货号的文字"
                    : "价格带上下最近的一行够长、不是价格、倒计时、榜单、服务、销量或货号的文字");
}

// A sold count: a short label with a sold keyword, no ranking and no count of another kind; in the
// band first, then between the band and the specification entry (a page without the entry has no
// known end of the product's facts: the band only).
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
  const auto& t = app_tables();
  const auto label = [&](const NodePtr& node) {
    const std::string& value = node_value(*node);
    return support::char_count(value) <= SOLD_COUNT_LABEL_MAX_CHARS &&
           support::contains_any(value, t.DEWU_SOLD_COUNT_TEXTS) &&
           !support::contains_any(value, t.DEWU_RANKING_TEXTS) && !kRankPlace.contains(value) &&
           !support::contains_any(value, t.DEWU_NON_SALES_COUNT_TEXTS);
  };
  for (const bool in_band : {true, false}) {
    for (const NodePtr& node : page.product) {
      const bool band = page.band.contains(node->y1());
      if (band != in_band) continue;
      if (!band && (!page.entry_top || node->y1() < page.band.top || node->y1() >= *page.entry_top)) continue;
      if (!label(node)) continue;
      if (const std::optional<std::int64_t> count = parse_sold_count(node_value(*node)))
        return taken(*count, node, band ? "价格带里的销量标签" : "价格带下方、规格入口上方的销量标签");
    }
  }
  return left_out("价格带和标题一带没有销量标签");
}

// An article number looks like one: a short code with a letter or digit, no sentence and no
// Chinese word (a code is never one: "C0996 发售日期…" is two facts run together).
bool plausible_article_number(const std::string& value) {
  static const support::Regex kSentence{"[，。！？；、]|\\p{Han}"};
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
      // Facts written in one line after it ("货号：C0996 | 发售日期：2019.09") end at a bar.
      std::string_view after_key = std::string_view(value).substr(key.size());
      after_key = after_key.substr(0, std::min(after_key.find('|'), after_key.find("｜")));
      const std::string inline_value = strip(after_key);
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

// The buy button's texts: the button's own and those of the views inside it.
NodeList buy_button_texts(const DetailPage& page) {
  NodeList out;
  for (const NodePtr& button : with_ids(page.all, app_tables().DEWU_BUY_BUTTON_IDS)) {
    for (const NodePtr& node : page.nodes) {
      if (node.get() == button.get() || inside(*node, *button)) out.push_back(node);
    }
  }
  return out;
}

// A sold-out text where the page states this product's stock: the main price's place, a short
// label in the price band, or the buy button.
Proof sold_out_signal(const DetailPage& page, const NodePtr& price_place) {
  if (price_place && says_sold_out(node_value(*price_place)))
    return taken("out_of_stock", price_place, "主价的位置显示" + quoted(node_value(*price_place)));
  for (const NodePtr& node : page.product) {
    const std::string& value = node_value(*node);
    // "部分规格缺货" speaks of some options only: the panel tells which.
    if (page.band.contains(node->y1()) && support::char_count(value) <= SOLD_OUT_LABEL_MAX_CHARS &&
        says_sold_out(value))
      return taken("out_of_stock", node, "价格带里的缺货标签" + quoted(value));
  }
  for (const NodePtr& node : buy_button_texts(page)) {
    if (says_sold_out(node_value(*node))) return taken("out_of_stock", node, "购买按钮显示" + quoted(node_value(*node)));
  }
  return {};
}

}  // namespace

DetailReading read_product_detail(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  const DetailPage page = detail_page(ui_file, geometry);
  DetailReading reading;
  ProductSnapshot& snapshot = reading.snapshot;

  const Amount* main = nullptr;
  const Proof price = read_main_price(page, main);
  if (!price.value.is_null()) snapshot.price = price.value.get<std::int64_t>();
  const Proof market = read_market_price(page, main);
  if (!market.value.is_null()) snapshot.market_price = market.value.get<std::int64_t>();
  const Proof title = read_title(page, main);
  snapshot.title = title.value.is_null() ? std::string() : title.value.get<std::string>();
  const Proof article = read_article_number(page);
  if (!article.value.is_null()) snapshot.article_number = article.value.get<std::string>();
  const Proof sold = read_sold_count(page);
  if (!sold.value.is_null()) snapshot.sold_count = sold.value.get<std::int64_t>();

  Proof stock = sold_out_signal(page, price.node);
  if (stock.value.is_null()) {
    // A buy button that announces a sale to come ("即将开售") sells nothing yet: its stock is not known.
    const NodeList button = buy_button_texts(page);
    const auto announcing = std::find_if(button.begin(), button.end(), [](const NodePtr& node) {
      return support::contains_any(node_value(*node), app_tables().DEWU_FUTURE_PRICE_TEXTS);
    });
    if (announcing != button.end())
      stock = left_out("购买按钮显示" + quoted(node_value(**announcing)) + "，还没开卖：库存不明");
    else
      stock = snapshot.price ? taken("in_stock", price.node, "有主价，主价、价格带和购买按钮都没有缺货字样")
                             : left_out("没有主价，价格带和购买按钮也没有缺货字样：库存不明");
  }
  snapshot.stock_status = stock.value.is_null() ? "unknown" : stock.value.get<std::string>();
  snapshot.raw = Json::object();
  snapshot.raw["node_count"] = page.dump_values;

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

std::optional<std::string> delisted_notice(const std::filesystem::path& ui_file) {
  const DumpReading dump = read_dump_once(ui_file);
  const auto& t = app_tables();
  const NodeList page = in_window(dump.bounded, page_window(dump.bounded, t.DEWU_BUY_BUTTON_IDS, t.DEWU_BUY_BUTTON_TEXTS));
  for (const NodePtr& node : page) {
    const std::string& value = node_value(*node);
    if (support::char_count(value) <= DELISTED_NOTICE_MAX_CHARS && support::contains_any(value, t.DEWU_DELISTED_TEXTS))
      return value;
  }
  return std::nullopt;
}

}  // namespace qox::scraper
