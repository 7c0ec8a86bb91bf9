#pragma once
// What the readers of the target app's pages share: the part of a dump that is one page (its own
// window, never a dialog over it), node lists, and the wording of proofs. Internal to the
// extractors; their interface is dewu.hpp.
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/extractors/dewu.hpp"

namespace qox::scraper::reading {

// A node that is laid out: four bounds numbers and an area (uiautomator writes [0,0][0,0] for
// hidden views, which hold no value the user sees).
bool laid_out(const UiNode& node);
// Nodes with a value, in order (a record of collect_ui_nodes keeps its identity).
NodeList valued(const NodeList& nodes);
// Laid-out nodes with one of the ids, in order.
NodeList with_ids(const NodeList& nodes, const std::vector<std::string>& ids);
// The nodes of one window, laid out, in order.
NodeList in_window(const NodeList& nodes, int window);
// The window that shows the app's own page of a dump: the first window holding a node with one of
// `ids` (or, with `texts`, a value holding one of them); failing that, the window of the target app
// with the most nodes. Dialogs, toasts and the system's bars are other windows.
int page_window(const NodeList& nodes, const std::vector<std::string>& ids,
                const std::vector<std::string>& texts = {});

// The window's root (its first element) has bounds narrower than most of the screen: a dialog drawn
// over the page, never a page (a page's root spans the screen). A root without bounds tells nothing.
bool dialog_window(const DumpReading& dump, int window, int screen_width);

NodePtr topmost(const NodeList& nodes);
NodePtr topmost_leftmost(const NodeList& nodes);
// The topmost, then leftmost node whose top lies in the band; without one, of all nodes.
NodePtr first_preferring(const NodeList& nodes, const Band& band);
// `inner` lies inside `outer` (edges included).
bool inside(const UiNode& inner, const UiNode& outer);

// Lower-cased, with full-width ASCII forms (U+FF01..U+FF5E) and the ideographic space taken as
// their ASCII forms, so that "ＤＩＯＲ　９９９" reads like "dior 999".
std::string fold_for_match(std::string_view text);

// “text”, shortened for a proof.
std::string quoted(const std::string& value);
std::string band_text(const Band& band);
Proof taken(Json value, NodePtr node, std::string rule);
Proof left_out(std::string why, NodePtr place = nullptr);

// A text that says the product or an option is sold out ("已售罄", "已抢光", "到货通知"), not one that
// speaks of some options or of a stock running low ("部分规格已售罄", "即将售罄").
bool says_sold_out(const std::string& text);

}  // namespace qox::scraper::reading
