#include "agent/scraper/extractors/amounts.hpp"

#include <algorithm>
#include <string>

#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

// The digits of an amount: groups of three after a thousands separator, which pages write as a
// comma of either width or as a blank of any width ("1,199", "1，199", "1 199"; a blank group
// followed by a letter, a word or a "+" is none: "¥299 100ml", "¥99 300+人付款"), and a fraction.
const std::string kDigits =
    "(?:\\d{1,3}(?:[\\x{0020}\\x{00A0}\\x{2009}\\x{202F}]\\d{3})+(?![\\d\\p{L}+])|\\d[\\d,，]*)(?:\\.\\d+)?";
// A yen sign (half- or full-width), blanks, then the digits, or a placeholder where the digits
// will be; or digits followed by "元" ("89.9元"), without a sign.
const support::Regex kAmount{"[¥￥]\\s*(?:(" + kDigits + ")|(-+|—+|\\?+|？+|\\*+))|(?<![\\d.,，])(" + kDigits +
                             ")\\s*元"};
// A node ending in the sign alone ("¥", "到手价 ¥"): the digits are drawn in the node beside it.
const support::Regex kSignAtEnd{"^(.*?)\\s*[¥￥]\\s*$"};
const support::Regex kLeadingNumber{"^\\s*(" + kDigits + ")"};
// The fraction of an amount drawn in a node of its own (".9" after "198").
const support::Regex kFraction{"^\\s*\\.\\d+\\s*$"};
// The other end of a range after a dash, written without its sign ("¥309-460").
const support::Regex kRangeAfter{"^\\s*(?:-|~|～|—|–|至|到)\\s*[¥￥]?\\s*\\d"};
// A text that is only a range's dash, drawn in a node between its two ends.
const support::Regex kDashOnly{"^\\s*(?:-|~|～|—|–|至|到)\\s*$"};
// Chinese words in a caption.
const support::Regex kHanWord{"\\p{Han}"};
const support::Regex kUnitAfter{"^\\s*/\\s*(?:ml|ML|g|G|克|片|支|条)"};
// "起" right after an amount: the lowest price of several options.
const support::Regex kStartingAfter{"^\\s*起"};
// An amount in tens of thousands or thousands ("¥1.29万", "¥2.6w") is a rounded figure, no price.
const support::Regex kRoundedAfter{"^\\s*(?:万|千|[wWkK](?![A-Za-z]))"};
// A date ("11月11日", "11.11") or a clock time ("20:00") beside a price announces when a sale starts.
const support::Regex kDate{"\\d{1,2}\\s*月\\s*\\d{1,2}\\s*日"};
const support::Regex kClock{"\\d{1,2}\\s*[:：]\\s*\\d{2}"};
// A caption naming some price ("会员价", "新人价").
const support::Regex kSomePrice{"\\p{Han}+价"};

// Longer texts beside an amount are sentences, not its caption; an amount inside a longer text is
// one a sentence mentions, not a price shown ("¥1 优惠满百可用…").
constexpr std::size_t CAPTION_MAX_CHARS = 12;
constexpr std::size_t PRICE_TEXT_MAX_CHARS = 12;
// A sign drawn apart stands at most its own width and this many pixels before its digits.
constexpr std::int64_t SIGN_GAP_MAX = 40;
// A caption stacked on an amount lies at most this far above it.
constexpr std::int64_t STACKED_GAP_MAX = 16;
// Between two amounts of one text: a range ("¥309-¥699"), no single price.
const support::Regex kRangeJoin{"^\\s*(?:-|~|～|—|–|至|到)\\s*$"};

bool has_any(const std::string& text, const std::vector<std::string>& words) {
  return support::contains_any(text, words);
}

// A clock time that counts down to the end of a sale ("距结束 02:13:45") says the sale is on.
bool announces_start(const std::string& text) {
  if (kDate.contains(text) || has_any(text, app_tables().DEWU_FUTURE_PRICE_TEXTS)) return true;
  return shows_clock_time(text) && !has_any(text, app_tables().DEWU_COUNTDOWN_TEXTS);
}

struct Caption {
  bool sentence = false;    // the amount's own text is a sentence
  bool range_part = false;  // the amount is one end of a range
  std::string before;       // own text before the amount, after any earlier amount of the node
  std::string after;        // own text after it, before any later amount of the node
  std::string left;         // the short text left of it on its row, when no amount lies between
  std::string right;        // the same on its right
  std::string next;         // the text right after it on its row (within a sign's gap), amount or not
  std::string next_word;    // that text when it holds no amount
  std::string above;        // a short text right above it, over it, holding no amount
};

// What a caption makes of an amount, and the words that decided it.
std::pair<AmountKind, std::string> classify(const Caption& c) {
  if (kUnitAfter.contains(c.after)) return {AmountKind::unit, c.after};
  if (kRoundedAfter.contains(c.after)) return {AmountKind::other, "约数（" + support::trim(c.after) + "）"};
  // A range's end drawn in the node after it ("¥299" "~¥399", "¥299" "-399"), or the upper end whose
  // node begins with the dash, is one end of a range as well.
  if (c.range_part || kRangeAfter.contains(c.after) || kDashOnly.contains(c.left) || kDashOnly.contains(c.right) ||
      kRangeAfter.contains(c.next) || kDashOnly.contains(c.before))
    return {AmountKind::other, "价格区间"};
  for (const std::string* text : {&c.before, &c.after, &c.left, &c.right}) {
    if (announces_start(*text)) return {AmountKind::future, *text};
  }
  const auto& tables = app_tables();
  // A coupon or deposit written after the amount ("¥1,199券后") captions it as well.
  for (const std::string* text : {&c.before, &c.left, &c.after}) {
    if (!has_any(*text, tables.DEWU_PRICE_OTHER_LABELS)) continue;
    const bool market_only = text != &c.after && has_any(*text, tables.DEWU_MARKET_PRICE_LABELS);
    return {market_only ? AmountKind::market : AmountKind::other, *text};
  }
  // The same caption drawn small in the node right after the amount ("¥279" "券后", "¥279" "会员价"):
  // which price it is cannot be told, so it is none.
  if (kRoundedAfter.contains(c.next_word)) return {AmountKind::other, "约数（" + support::trim(c.next_word) + "）"};
  if (has_any(c.next_word, tables.DEWU_PRICE_OTHER_LABELS)) return {AmountKind::other, c.next_word};
  if (has_any(c.next_word, tables.DEWU_PRICE_LABELS)) return {AmountKind::price, c.next_word};
  if (kSomePrice.contains(c.next_word)) return {AmountKind::other, c.next_word};
  // Or stacked small right above it ("券后价" over "¥279").
  if (has_any(c.above, tables.DEWU_PRICE_OTHER_LABELS) ||
      (kSomePrice.contains(c.above) && !has_any(c.above, tables.DEWU_PRICE_LABELS)))
    return {AmountKind::other, c.above};
  for (const std::string* text : {&c.before, &c.left}) {
    if (has_any(*text, tables.DEWU_PRICE_LABELS)) return {AmountKind::price, *text};
  }
  for (const std::string* text : {&c.before, &c.left}) {
    if (kSomePrice.contains(*text)) return {AmountKind::other, *text};
  }
  if (c.sentence) return {AmountKind::other, "一句话里提到的金额"};
  // Words in an amount's own text before it that name no known price ("最近成交¥945") make it some
  // other amount: when in doubt, it is no price. (A chip beside it, "直播中", is no caption.)
  if (kHanWord.contains(c.before)) return {AmountKind::other, c.before};
  return {AmountKind::plain, ""};
}

// The nearest node beside `box` on its row, to the left or to the right; null when an amount lies
// nearer or the nearest text is a sentence.
NodePtr beside(const NodeList& nodes, const UiNode& box, const std::vector<const UiNode*>& own, bool left,
               const std::vector<const UiNode*>& amount_nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    if (std::find(own.begin(), own.end(), node.get()) != own.end() || !same_row(*node, box)) continue;
    if (left ? node->x2() > box.x1() : node->x1() < box.x2()) continue;
    if (!best || (left ? node->x2() > best->x2() : node->x1() < best->x1())) best = node;
  }
  if (!best) return nullptr;
  if (std::find(amount_nodes.begin(), amount_nodes.end(), best.get()) != amount_nodes.end()) return nullptr;
  if (support::char_count(node_value(*best)) > CAPTION_MAX_CHARS) return nullptr;
  return best;
}

// The node right after `box` on its row, at most a sign's gap away, whatever it shows.
NodePtr right_after(const NodeList& nodes, const UiNode& box, const std::vector<const UiNode*>& own) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    if (std::find(own.begin(), own.end(), node.get()) != own.end() || !same_row(*node, box)) continue;
    if (node->x1() < std::int64_t{box.x2()} - 2 || std::int64_t{node->x1()} - box.x2() > SIGN_GAP_MAX) continue;
    if (!best || node->x1() < best->x1()) best = node;
  }
  if (best && support::char_count(node_value(*best)) > CAPTION_MAX_CHARS) return nullptr;
  return best;
}

// A short text right above `box` and over it (a caption stacked on the amount), alone on its row.
NodePtr right_above(const NodeList& nodes, const UiNode& box, const std::vector<const UiNode*>& amount_nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    if (node->y2() > box.y1() || std::int64_t{box.y1()} - node->y2() > STACKED_GAP_MAX) continue;
    if (node->x1() >= box.x2() || node->x2() <= box.x1()) continue;
    if (!best || node->y2() > best->y2()) best = node;
  }
  if (!best || support::char_count(node_value(*best)) > CAPTION_MAX_CHARS) return nullptr;
  // A caption stands alone on its row; a row with amounts of its own is a strip of its own
  // ("11.11狂欢价" "¥934" "11月11日 开抢" above the price row).
  for (const UiNode* amount : amount_nodes) {
    if (amount == best.get() || same_row(*amount, *best)) return nullptr;
  }
  return best;
}

// A synthetic box spanning the sign's node and the digits' node, for the row tests.
UiNode span(const UiNode& a, const UiNode& b) {
  UiNode box;
  box.bounds = {std::min(a.x1(), b.x1()), std::min(a.y1(), b.y1()), std::max(a.x2(), b.x2()),
                std::max(a.y2(), b.y2())};
  return box;
}

// A piece of an amount found in a node's text.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string shown;
  bool placeholder = false;
};

std::vector<Piece> pieces_of(const std::string& value) {
  std::vector<Piece> out;
  for (const support::Regex::Match& m : kAmount.find_all(value)) {
    Piece piece;
    piece.begin = m.begin;
    piece.end = m.end;
    piece.shown = value.substr(m.begin, m.end - m.begin);
    piece.placeholder = !m.groups[1].has_value() && !m.groups[3].has_value();
    out.push_back(std::move(piece));
  }
  return out;
}

// The digits beside a sign drawn apart: right of it, close by, and level with it or a little below
// (a raised sign, a superscript, sits above the digits' row).
bool digits_beside_sign(const UiNode& digits, const UiNode& sign) {
  if (digits.x1() < std::int64_t{sign.x2()} - 2) return false;
  if (std::int64_t{digits.x1()} - sign.x2() > std::int64_t{sign.x2()} - sign.x1() + SIGN_GAP_MAX) return false;
  const std::int64_t half = (std::int64_t{digits.y2()} - digits.y1()) / 2;
  return sign.y1() < digits.y2() && std::int64_t{sign.y2()} >= std::int64_t{digits.y1()} - half;
}

// A fraction drawn in a node of its own right after the digits' node (".9"), level with it.
NodePtr fraction_beside(const NodeList& nodes, const UiNode& digits) {
  for (const NodePtr& node : nodes) {
    if (node.get() == &digits || !kFraction.full_match(node_value(*node))) continue;
    if (node->x1() < std::int64_t{digits.x2()} - 2 || std::int64_t{node->x1()} - digits.x2() > SIGN_GAP_MAX) continue;
    if (node->y1() < digits.y2() && node->y2() > digits.y1()) return node;
  }
  return nullptr;
}

}  // namespace

std::string amount_kind_text(AmountKind kind) {
  switch (kind) {
    case AmountKind::plain:
      return "没有说明的金额";
    case AmountKind::price:
      return "标明是售价的金额";
    case AmountKind::market:
      return "标明是原价一类的金额";
    case AmountKind::other:
      return "券后价、分期、定金之类的别的金额";
    case AmountKind::future:
      return "还没开始的活动价";
    case AmountKind::unit:
      return "单价";
    case AmountKind::placeholder:
      return "占位符（价格还没显示）";
  }
  return "";
}

bool shows_clock_time(const std::string& text) { return kClock.contains(text); }

bool same_row(const UiNode& a, const UiNode& b) { return a.y1() < b.y2() && a.y2() > b.y1(); }

bool is_bare_amount(const std::string& value) {
  const std::vector<Piece> pieces = pieces_of(value);
  if (pieces.size() != 1) return false;
  return support::trim(value.substr(0, pieces[0].begin)).empty() &&
         support::trim(value.substr(pieces[0].end)).empty();
}

std::vector<Amount> find_amounts(const NodeList& nodes) {
  struct Found {
    Amount amount;
    Caption caption;
    std::vector<const UiNode*> own;
    // Only an amount at an edge of its node has a neighbour there: another amount of the node lies
    // between otherwise.
    bool first_in_node = true;
    bool last_in_node = true;
  };
  std::vector<Found> found;
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    if (const std::optional<support::Regex::Match> sign_at_end = kSignAtEnd.full_match(value);
        sign_at_end && !kAmount.contains(value)) {
      // The sign drawn apart: the digits are the node right beside it on its row.
      NodePtr digits;
      for (const NodePtr& other : nodes) {
        if (other.get() == node.get() || !digits_beside_sign(*other, *node)) continue;
        if (!digits || other->x1() < digits->x1()) digits = other;
      }
      Found f;
      f.amount.sign = node;
      f.own = {node.get()};
      f.caption.before = sign_at_end->str(1);
      const std::optional<support::Regex::Match> number =
          digits ? kLeadingNumber.match_prefix(node_value(*digits)) : std::nullopt;
      if (digits && number) {
        const std::string& text = node_value(*digits);
        f.amount.node = digits;
        std::string number_text = number->str(1);
        f.caption.after = text.substr(number->end);
        UiNode box = span(*node, *digits);
        if (f.caption.after.empty() && number_text.find('.') == std::string::npos) {
          if (const NodePtr fraction = fraction_beside(nodes, *digits)) {
            number_text += support::trim(node_value(*fraction));
            f.own.push_back(fraction.get());
            box = span(box, *fraction);
          }
        }
        f.amount.shown = (support::trim(value).ends_with("￥") ? "￥" : "¥") + number_text;
        f.amount.fen = parse_price(number_text);
        f.own.push_back(digits.get());
        f.amount.x1 = box.x1(), f.amount.y1 = box.y1(), f.amount.x2 = box.x2(), f.amount.y2 = box.y2();
      } else {
        f.amount.node = node;
        f.amount.shown = support::trim(value);
        f.amount.kind = AmountKind::placeholder;
        f.amount.x1 = node->x1(), f.amount.y1 = node->y1(), f.amount.x2 = node->x2(),
        f.amount.y2 = node->y2();
      }
      found.push_back(std::move(f));
      continue;
    }
    // Digits with "元" in a node of its own right after them ("89.9" "元").
    if (const std::optional<support::Regex::Match> number = kLeadingNumber.full_match(value)) {
      NodePtr yuan;
      for (const NodePtr& other : nodes) {
        if (other.get() == node.get() || support::trim(node_value(*other)) != "元") continue;
        if (other->x1() >= std::int64_t{node->x2()} - 2 && std::int64_t{other->x1()} - node->x2() <= SIGN_GAP_MAX &&
            other->y1() < node->y2() && other->y2() > node->y1())
          yuan = other;
      }
      if (yuan) {
        Found f;
        f.amount.node = node;
        f.amount.shown = number->str(1) + "元";
        f.amount.fen = parse_price(number->str(1));
        f.own = {node.get(), yuan.get()};
        const UiNode box = span(*node, *yuan);
        f.amount.x1 = box.x1(), f.amount.y1 = box.y1(), f.amount.x2 = box.x2(), f.amount.y2 = box.y2();
        found.push_back(std::move(f));
        continue;
      }
    }
    const std::vector<Piece> pieces = pieces_of(value);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const Piece& piece = pieces[i];
      Found f;
      f.amount.node = node;
      f.amount.shown = piece.shown;
      UiNode box = *node;
      if (piece.placeholder) {
        f.amount.kind = AmountKind::placeholder;
      } else {
        std::string shown = piece.shown;
        // A fraction in a node of its own completes an amount that ends its node ("¥198" ".9").
        if (i + 1 == pieces.size() && support::trim(value.substr(piece.end)).empty() &&
            shown.find('.') == std::string::npos) {
          if (const NodePtr fraction = fraction_beside(nodes, *node)) {
            shown += support::trim(node_value(*fraction));
            f.own.push_back(fraction.get());
            box = span(box, *fraction);
          }
        }
        f.amount.shown = shown;
        f.amount.fen = parse_price(shown);
      }
      const std::size_t from = i == 0 ? 0 : pieces[i - 1].end;
      const std::size_t to = i + 1 < pieces.size() ? pieces[i + 1].begin : value.size();
      f.caption.before = value.substr(from, piece.begin - from);
      f.caption.after = value.substr(piece.end, to - piece.end);
      f.caption.sentence = support::char_count(value) > PRICE_TEXT_MAX_CHARS;
      f.caption.range_part = (i > 0 && kRangeJoin.contains(f.caption.before)) ||
                             (i + 1 < pieces.size() && kRangeJoin.contains(f.caption.after));
      f.own.push_back(node.get());
      f.first_in_node = i == 0;
      f.last_in_node = i + 1 == pieces.size();
      f.amount.x1 = box.x1(), f.amount.y1 = box.y1(), f.amount.x2 = box.x2(), f.amount.y2 = box.y2();
      found.push_back(std::move(f));
    }
  }
  // The digits and fractions a sign took are no caption of anything.
  std::vector<const UiNode*> amount_nodes;
  for (const Found& f : found) amount_nodes.insert(amount_nodes.end(), f.own.begin(), f.own.end());

  const auto box_of = [](const Found& f) {
    UiNode box;
    box.bounds = {f.amount.x1, f.amount.y1, f.amount.x2, f.amount.y2};
    return box;
  };
  // A word drawn right after an amount is that amount's caption, never the next amount's
  // ("¥309" "到手价" "¥429": the price is 309).
  // A word between two amounts is the nearer one's ("¥429" "到手价" "¥309", closer to 309).
  const auto nearer_to_a_later_amount = [&](const UiNode& word, std::int64_t gap) {
    return std::any_of(found.begin(), found.end(), [&](const Found& other) {
      const UiNode box = box_of(other);
      const std::int64_t other_gap = std::int64_t{box.x1()} - word.x2();
      return other.first_in_node && same_row(box, word) && other_gap >= -2 && other_gap < gap;
    });
  };
  std::vector<const UiNode*> captions_after;
  for (Found& f : found) {
    if (!f.last_in_node) continue;
    const UiNode box = box_of(f);
    if (const NodePtr next = right_after(nodes, box, f.own)) {
      f.caption.next = node_value(*next);
      if (std::find(amount_nodes.begin(), amount_nodes.end(), next.get()) == amount_nodes.end() &&
          !nearer_to_a_later_amount(*next, std::int64_t{next->x1()} - box.x2())) {
        f.caption.next_word = f.caption.next;
        captions_after.push_back(next.get());
      }
    }
  }
  std::vector<Amount> out;
  for (Found& f : found) {
    const UiNode box = box_of(f);
    if (f.first_in_node) {
      const NodePtr left = beside(nodes, box, f.own, true, amount_nodes);
      if (left && std::find(captions_after.begin(), captions_after.end(), left.get()) == captions_after.end())
        f.caption.left = node_value(*left);
      if (const NodePtr above = right_above(nodes, box, amount_nodes)) f.caption.above = node_value(*above);
    }
    if (f.last_in_node) {
      if (const NodePtr right = beside(nodes, box, f.own, false, amount_nodes))
        f.caption.right = node_value(*right);
    }
    f.amount.starting_price = kStartingAfter.contains(f.caption.after) ||
                              (support::trim(f.caption.after).empty() && kStartingAfter.contains(f.caption.next_word));
    if (f.amount.kind != AmountKind::placeholder) {
      auto [kind, caption] = classify(f.caption);
      f.amount.kind = kind;
      f.amount.caption = support::trim(caption);
      if (!f.amount.fen) f.amount.kind = AmountKind::placeholder;
    }
    out.push_back(std::move(f.amount));
  }
  return out;
}

std::vector<AmountRow> amount_rows(const std::vector<const Amount*>& amounts) {
  std::vector<const Amount*> sorted = amounts;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Amount* a, const Amount* b) { return a->y1 < b->y1; });
  std::vector<AmountRow> rows;
  std::vector<bool> taken(sorted.size(), false);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (taken[i]) continue;
    AmountRow row;
    row.top = sorted[i]->y1;
    const Amount& first = *sorted[i];
    for (std::size_t j = i; j < sorted.size(); ++j) {
      const Amount& other = *sorted[j];
      if (taken[j] || !(other.y1 < first.y2 && other.y2 > first.y1)) continue;
      taken[j] = true;
      row.amounts.push_back(&other);
    }
    std::stable_sort(row.amounts.begin(), row.amounts.end(),
                     [](const Amount* a, const Amount* b) { return a->x1 < b->x1; });
    rows.push_back(std::move(row));
  }
  return rows;
}

const Amount* row_price(const AmountRow& row) {
  for (const Amount* amount : row.amounts) {
    if (amount->kind == AmountKind::price) return amount;
  }
  if (row.amounts.empty()) return nullptr;
  const Amount* first = row.amounts.front();
  return first->kind == AmountKind::plain || first->kind == AmountKind::placeholder ? first : nullptr;
}

}  // namespace qox::scraper
