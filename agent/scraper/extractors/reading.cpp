/*
 * Narrows the flat node list of a dump to one page and words what was found there. A caller picks
 * a window number with page_window, cuts the list down with in_window, then selects by id, value
 * or position. The list filters keep input order and pass on the same shared records, so nodes can
 * later be compared by pointer. The position pickers return null for an empty list, which callers
 * must check before dereferencing.
 */
#include "agent/scraper/extractors/reading.hpp"

#include <map>

#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper::reading {

// The count is tested first, so the area is only asked of a node with four bounds numbers.
bool laid_out(const UiNode& node) { return node.bounds.size() == 4 && node_area(node) > 0; }

NodeList valued(const NodeList& nodes) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    if (!node_value(*node).empty()) out.push_back(node);
  }
  return out;
}

NodeList with_ids(const NodeList& nodes, const std::vector<std::string>& ids) {
  NodeList out;
  for (const NodePtr& node : find_nodes_by_resource_ids(nodes, ids)) {
    if (laid_out(*node)) out.push_back(node);
  }
  return out;
}

NodeList in_window(const NodeList& nodes, int window) {
  NodeList out;
  for (const NodePtr& node : nodes) {
    if (node->window == window && laid_out(*node)) out.push_back(node);
  }
  return out;
}

// Ids and texts are tested together on each node, so a text match on an earlier node beats an id
// match on a later one.
int page_window(const NodeList& nodes, const std::vector<std::string>& ids,
                const std::vector<std::string>& texts) {
  for (const NodePtr& node : nodes) {
    if (match_any_resource_id(*node, ids) ||
        (!texts.empty() && support::contains_any(node_value(*node), texts)))
      return node->window;
  }
  // The system draws its bars in windows of their own; a page is the app's.
  const std::string& package = app_tables().DEWU_PACKAGE;
  // Keys ascend and the comparison below is strict, so a tie goes to the lowest window number:
  // five nodes each in windows 2 and 7 give 2.
  std::map<int, std::size_t> counts;
  for (const NodePtr& node : nodes) {
    if (node->package.empty() || node->package == package) ++counts[node->window];
  }
  // Stands when no node passes the package test; an empty list gives 0.
  int best = nodes.empty() ? 0 : nodes.front()->window;
  std::size_t most = 0;
  for (const auto& [window, count] : counts) {
    if (count > most) best = window, most = count;
  }
  return best;
}

// Only the window's first element decides. On a 1080 px screen the limit is 972, so a root 960
// wide is a dialog and one 1000 wide is not. Malformed or reversed bounds give false.
bool dialog_window(const DumpReading& dump, int window, int screen_width) {
  for (const DumpReading::Element& element : dump.elements) {
    if (element.window != window) continue;
    if (!element.bounds) return false;
    const std::vector<std::int64_t> b = parse_bounds(*element.bounds);
    // Nine tenths: a page's root spans the whole width, a dialog leaves margins on both sides.
    return b.size() == 4 && b[2] >= b[0] && static_cast<double>(b[2] - b[0]) < 0.9 * screen_width;
  }
  return false;
}

NodePtr topmost(const NodeList& nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    // Strict comparison: among equal tops the earliest in the list stays.
    if (!best || node->y1() < best->y1()) best = node;
  }
  return best;
}

NodePtr topmost_leftmost(const NodeList& nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    if (!best || std::make_pair(node->y1(), node->x1()) < std::make_pair(best->y1(), best->x1())) best = node;
  }
  return best;
}

NodePtr first_preferring(const NodeList& nodes, const Band& band) {
  NodeList in_band;
  for (const NodePtr& node : nodes) {
    if (band.contains(node->y1())) in_band.push_back(node);
  }
  return topmost_leftmost(in_band.empty() ? nodes : in_band);
}

bool inside(const UiNode& inner, const UiNode& outer) {
  return inner.x1() >= outer.x1() && inner.y1() >= outer.y1() && inner.x2() <= outer.x2() &&
         inner.y2() <= outer.y2();
}

// Widths are folded before lower-casing, so "Ａ" (U+FF21) becomes 0x41 "A" and then "a".
std::string fold_for_match(std::string_view text) {
  std::u32string wide = support::to_u32(support::drop_invalid_utf8(text));
  for (char32_t& c : wide) {
    if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;
    if (c == 0x3000) c = U' ';
  }
  return support::to_lower(support::to_utf8(wide));
}

std::string quoted(const std::string& value) { return "“" + for_display(value, 40) + "”"; }

std::string band_text(const Band& band) {
  return "y " + std::to_string(band.top) + "–" + std::to_string(band.bottom);
}

Proof taken(Json value, NodePtr node, std::string rule) {
  Proof proof;
  proof.value = std::move(value);
  proof.node = std::move(node);
  proof.rule = std::move(rule);
  return proof;
}

// The value stays unset, and callers tell a refusal from a price by its being null.
Proof left_out(std::string why, NodePtr place) {
  Proof proof;
  proof.left_out = std::move(why);
  proof.node = std::move(place);
  return proof;
}

// One partial-stock phrase vetoes the whole text, even beside a full sold-out phrase.
bool says_sold_out(const std::string& text) {
  const AppTables& t = app_tables();
  return support::contains_any(text, t.DEWU_OUT_OF_STOCK_TEXTS) && !support::contains_any(text, t.DEWU_PARTIAL_STOCK_TEXTS);
}

}  // namespace qox::scraper::reading
