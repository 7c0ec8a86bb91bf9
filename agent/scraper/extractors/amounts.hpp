#pragma once
// Amounts shown on a page and what their captions make of them. A yen amount on a shopping page is
// a price only when its caption says so: the same page shows the price to pay, a strike-through
// price, coupon and instalment amounts, a deposit, the price of a sale that has not started, prices
// per millilitre. The caption of an amount is the text around it in its own node ("券后¥1,199",
// "¥309起") and the nearest short text beside it on its row ("定金" | "¥100"). Words come from the
// target app's tables.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/dump_reader.hpp"

namespace qox::scraper {

// What an amount's caption makes of it.
enum class AmountKind {
  plain,       // no caption word: the price where it leads its row, else a strike-through price
  price,       // captioned as the price to pay now ("到手价", "预售价")
  market,      // captioned as a market price ("原价", "发售价")
  other,       // captioned as another amount: coupon, instalment, deposit, a price for some buyers
  future,      // the price of a sale that has not started ("11月11日 开抢")
  unit,        // a price per unit ("¥9.2/ml")
  placeholder  // the sign without digits ("¥--"): a price still loading or not shown
};

// How evidence names a kind ("券后价之类的别的金额").
std::string amount_kind_text(AmountKind kind);

struct Amount {
  NodePtr node;                     // the node holding the digits (or the placeholder)
  NodePtr sign;                     // the sign's own node, when the sign is drawn apart from the digits
  std::optional<std::int64_t> fen;  // nothing for a placeholder
  std::string shown;                // the amount as shown, sign included ("¥1,299")
  AmountKind kind = AmountKind::plain;
  std::string caption;                 // the caption that decided the kind; empty for plain
  bool starting_price = false;         // "起" after it: the lowest of several options' prices
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // the amount's box: its node(s)
};

// Tops above the other's bottom both ways (spans that only touch do not share a row).
bool same_row(const UiNode& a, const UiNode& b);

// A clock time in a text ("20:00", "02:13:45"): when a sale starts, or a countdown to its end.
bool shows_clock_time(const std::string& text);

// A node's text is an amount and nothing else ("¥309", "￥ 1,299.00", "¥--"): the place of a price.
bool is_bare_amount(const std::string& value);

// Every amount the nodes show, in document order (a node showing two amounts gives two), with its
// caption's kind. A node of the sign alone joins the digits right beside it on its row; a sign with
// no digits beside it is a placeholder. `nodes` are the laid-out nodes with a value of one part of
// one page (captions are looked for among them).
std::vector<Amount> find_amounts(const NodeList& nodes);

// Amounts sharing a row, left to right; rows top to bottom.
struct AmountRow {
  std::vector<const Amount*> amounts;
  int top = 0;
};
std::vector<AmountRow> amount_rows(const std::vector<const Amount*>& amounts);

// The price a row shows: its first amount captioned as the price, else its leftmost amount when
// that one carries no caption (a plain amount after another is a strike-through price); nothing
// when the row shows none (a coupon row, a strip announcing a sale, a deposit, unit prices).
const Amount* row_price(const AmountRow& row);

}  // namespace qox::scraper
