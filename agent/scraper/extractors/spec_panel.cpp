// The specification panel: its tiles (each option with its group, the text it shows, whether it is
// selected or sold out) and the price of the selected option (dewu.hpp says the rules).
#include <algorithm>
#include <tuple>

#include "agent/scraper/extractors/amounts.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/extractors/reading.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

using namespace reading;

namespace {

const support::Regex kSpecLike{"\\d+(?:\\.\\d+)?\\s*(?:ml|ML|g|G|克|片|支|条)|套装|礼盒|正装|小样|原盒"};
const support::Regex kCapacity{"\\d+(?:\\.\\d+)?\\s*(?:ml|ML|мл|g|G|克|片|支|条)"};

// A sold-out mark in brackets in a tile's own name ("50ml(缺货)"), and an amount there ("30ml ¥309"):
// neither is part of the option.
const support::Regex kBracketed{"[(（][^()（）]*[)）]"};
const support::Regex kAmountInName{"[¥￥]\\s*\\d[\\d,]*(?:\\.\\d+)?"};

// A text of the panel that only marks an option as sold out is short ("缺货", "到货通知").
constexpr std::size_t SOLD_OUT_MARK_MAX_CHARS = 6;
// A second line of a tile starts at most this far above the name's bottom (reference pixels).
constexpr int SECOND_LINE_OVERLAP = 8;

// The part of a dump that is the panel: the window holding the sheet or its tiles, and within it
// the sheet's own rectangle when the sheet is drawn over the page in the same window.
struct Panel {
  NodeList all;    // laid out
  NodeList nodes;  // with a value
  std::optional<int> sheet_top;  // the top edge of the sheet, when the dump shows it
};

// The tables' panel band is drawn for a sheet whose top lies here (reference pixels). A taller or
// shorter sheet moves its header with its top: when the band shows no price sign at all, it is
// taken that far from the sheet's top instead.
constexpr int PANEL_SHEET_REFERENCE_TOP = 640;

Band header_band(const Panel& panel, const ScreenGeometry& geometry) {
  const Band band = geometry.band(app_tables().DEWU_PANEL_PRICE_BAND);
  const auto signed_within = [&](const Band& b) {
    return std::any_of(panel.nodes.begin(), panel.nodes.end(), [&](const NodePtr& node) {
      const std::string& value = node_value(*node);
      return b.contains(node->y1()) &&
             (value.find("¥") != std::string::npos || value.find("￥") != std::string::npos);
    });
  };
  if (!panel.sheet_top || signed_within(band)) return band;
  const int shift = *panel.sheet_top - geometry.length(PANEL_SHEET_REFERENCE_TOP);
  const Band moved{band.top + shift, band.bottom + shift};
  return signed_within(moved) ? moved : band;
}

Panel panel_of(const NodeList& every) {
  const auto& t = app_tables();
  std::vector<std::string> ids = t.DEWU_SKU_PANEL_IDS;
  ids.insert(ids.end(), t.DEWU_SKU_ITEM_IDS.begin(), t.DEWU_SKU_ITEM_IDS.end());
  const NodeList window = in_window(every, page_window(every, ids));
  NodePtr sheet;
  for (const NodePtr& node : with_ids(window, t.DEWU_SKU_PANEL_IDS)) {
    if (!match_any_resource_id(*node, {"Close"}) && (!sheet || node_area(*node) > node_area(*sheet)))
      sheet = node;
  }
  Panel panel;
  // The page under the sheet lies above its top edge. A view of the sheet may run past its side
  // ("暂时缺货" at the end of a long price row, cut off by the screen's edge): what starts within the
  // sheet's height is the sheet's.
  const auto starts_inside = [&](const UiNode& node) {
    return node.y1() >= sheet->y1() && node.y1() < sheet->y2();
  };
  for (const NodePtr& node : window) {
    if (sheet && !starts_inside(*node) && !match_any_resource_id(*node, t.DEWU_SKU_PANEL_IDS)) continue;
    panel.all.push_back(node);
  }
  panel.nodes = valued(panel.all);
  if (sheet) panel.sheet_top = sheet->y1();
  return panel;
}

Panel panel_of(const std::filesystem::path& ui_file) { return panel_of(collect_ui_nodes(ui_file)); }

// The group a label names: the label alone ("容量"), with a colon ("容量："), or with the choice
// after it ("容量：50ml").
std::optional<std::string> group_label(const std::string& value) {
  const std::string text = support::trim(value);
  for (const std::string& label : app_tables().DEWU_SKU_GROUP_LABELS) {
    if (text == label) return label;
    if (text.rfind(label, 0) != 0) continue;
    const std::string rest = support::trim(std::string_view(text).substr(label.size()));
    if (rest.rfind("：", 0) == 0 || rest.rfind(":", 0) == 0) return label;
  }
  return std::nullopt;
}

// The option a tile's name names: its text without a sold-out mark in brackets or an amount drawn
// in it, blanks collapsed.
std::string option_name(const std::string& value) {
  std::string text = kAmountInName.replace_all(value, " ");
  for (const support::Regex::Match& m : kBracketed.find_all(text)) {
    const std::string part = text.substr(m.begin, m.end - m.begin);
    if (says_sold_out(part))
      text.replace(m.begin, m.end - m.begin, std::string(m.end - m.begin, ' '));
  }
  return clean_text(text);
}

// A mark drawn in a tile to show it chosen: a short text or description beginning like the panel's
// "已选" line ("已选中" on a check mark image).
bool selection_mark(const std::string& value) {
  return support::char_count(value) <= SOLD_OUT_MARK_MAX_CHARS &&
         std::any_of(app_tables().DEWU_SKU_SELECTED_PREFIXES.begin(), app_tables().DEWU_SKU_SELECTED_PREFIXES.end(),
                     [&](const std::string& prefix) { return value.rfind(prefix, 0) == 0; });
}

// The pairing zone under a tile: left edge from x1 - 40, right edge up to x2 + 40, top from the
// tile's top to 90 px below its bottom (reference pixels, scaled).
bool under_tile(const UiNode& node, const UiNode& tile, const ScreenGeometry& geometry) {
  const int dx = geometry.length(TILE_PAIR_MAX_DX);
  return node.x1() >= std::int64_t{tile.x1()} - dx && node.x2() <= std::int64_t{tile.x2()} + dx &&
         node.y1() >= tile.y1() && node.y1() <= std::int64_t{tile.y2()} + geometry.length(TILE_PAIR_MAX_DY);
}

// The highest node lying under the tile.
NodePtr paired_below(const NodeList& candidates, const UiNode& tile, const ScreenGeometry& geometry) {
  NodeList inside_zone;
  for (const NodePtr& node : candidates) {
    if (under_tile(*node, tile, geometry)) inside_zone.push_back(node);
  }
  return topmost(inside_zone);
}

// The tile's own box: the smallest clickable view around its text that holds no other tile's text;
// the text itself when there is none (a tile drawn as one view).
NodePtr tile_box(const NodePtr& name, const Panel& panel, const NodeList& names) {
  NodePtr best;
  for (const NodePtr& node : panel.all) {
    if (node.get() == name.get() || !node->clickable || !inside(*name, *node)) continue;
    const bool shared = std::any_of(names.begin(), names.end(), [&](const NodePtr& other) {
      return other.get() != name.get() && inside(*other, *node);
    });
    if (!shared && (!best || node_area(*node) < node_area(*best))) best = node;
  }
  return best ? best : name;
}

bool sold_out_mark(const std::string& value) {
  return support::char_count(value) <= SOLD_OUT_MARK_MAX_CHARS &&
         says_sold_out(value);
}

// What a tile shows besides its name: second lines under the name (a packaging, "礼盒装"), which
// are part of the option; prices; marks. A badge on a corner of the tile (above the name's top, or
// beside the middle of the name) is neither.
struct TileTexts {
  std::vector<std::string> second_lines;
  bool sold_out = false;
  bool selection_mark = false;  // a check mark in the tile's own box
};

TileTexts tile_texts(const NodePtr& name, const NodePtr& box, const Panel& panel,
                     const ScreenGeometry& geometry) {
  TileTexts out;
  const auto& t = app_tables();
  if (says_sold_out(node_value(*name))) out.sold_out = true;
  for (const NodePtr& node : panel.nodes) {
    if (node.get() == name.get()) continue;
    const std::string& value = node_value(*node);
    const bool own = box.get() != name.get() && inside(*node, *box);
    if (own && selection_mark(value)) {
      out.selection_mark = true;
      continue;
    }
    const bool badge = node->y1() < name->y1() || (box.get() != name.get() && !own && same_row(*node, *box) &&
                                                   node->x1() < box->x2() && node->x2() > box->x2());
    if (badge) continue;
    const bool zone = own || under_tile(*node, *name, geometry);
    if (!zone) continue;
    if (sold_out_mark(value)) {
      out.sold_out = true;
      continue;
    }
    // Only a line inside the tile's own box names the option (the zone under a bare text may
    // belong to the row below), and a line runs under the name's middle: a badge sits in a corner.
    if (!own || node->y1() < std::int64_t{name->y2()} - geometry.length(SECOND_LINE_OVERLAP)) continue;
    const std::int64_t middle = (std::int64_t{name->x1()} + name->x2()) / 2;
    if (node->x1() > middle || node->x2() < middle) continue;
    if (looks_like_price(value) || is_unit_price(value) ||
        match_any_resource_id(*node, t.DEWU_SKU_PRICE_IDS) ||
        match_any_resource_id(*node, t.DEWU_SKU_ML_PRICE_IDS))
      continue;
    out.second_lines.push_back(value);
  }
  return out;
}

std::vector<SkuTile> tiles_of(const Panel& panel, const ScreenGeometry& geometry) {
  const auto& t = app_tables();
  NodeList labels;
  for (const NodePtr& node : panel.nodes) {
    if (group_label(node_value(*node))) labels.push_back(node);
  }
  NodeList scrollers;
  for (const NodePtr& node : panel.all) {
    if (node->scrollable) scrollers.push_back(node);
  }
  const NodeList names = dedupe_by_signature(find_nodes_by_resource_ids(panel.nodes, t.DEWU_SKU_ITEM_IDS));
  const NodeList ml_prices = find_nodes_by_resource_ids(panel.nodes, t.DEWU_SKU_ML_PRICE_IDS);
  const NodeList prices = find_nodes_by_resource_ids(panel.nodes, t.DEWU_SKU_PRICE_IDS);

  std::vector<SkuTile> records;
  for (const NodePtr& name : names) {
    SkuTile record;
    // The label above the tile's row, or beside it (its top below the row's top, above the name's
    // bottom).
    NodePtr label;
    for (const NodePtr& candidate : labels) {
      if (candidate->y1() <= name->y2() && (!label || candidate->y1() > label->y1())) label = candidate;
    }
    if (label) {
      record.group = *group_label(node_value(*label));
      record.group_y = label->y1();
    }
    const NodePtr box = tile_box(name, panel, names);
    const TileTexts texts = tile_texts(name, box, panel, geometry);
    record.spec = option_name(node_value(*name));
    record.shown = node_value(*name);
    for (const std::string& line : texts.second_lines) {
      record.spec += " " + line;
      record.shown += " " + line;
    }
    record.selected = name->selected || name->checked || box->selected || box->checked || texts.selection_mark;
    // The innermost scrolling view around the tile: a row that scrolls sideways, a list of groups.
    NodePtr scroller;
    for (const NodePtr& candidate : scrollers) {
      if (inside(*name, *candidate) && (!scroller || node_area(*candidate) < node_area(*scroller)))
        scroller = candidate;
    }
    if (scroller) record.scroller = {scroller->x1(), scroller->y1(), scroller->x2(), scroller->y2()};
    if (const NodePtr ml = paired_below(ml_prices, *name, geometry))
      record.ml_price = parse_price(node_value(*ml));
    if (const NodePtr price = paired_below(prices, *name, geometry))
      record.price = parse_price(node_value(*price));
    record.bounds = {name->x1(), name->y1(), name->x2(), name->y2()};
    // The name is inside its box: a tap there reaches the tile however the box is drawn.
    record.center = *center_from_node(name);
    record.sold_out = texts.sold_out;
    record.resource_id = name->resource_id;
    records.push_back(std::move(record));
  }
  std::stable_sort(records.begin(), records.end(), [](const SkuTile& a, const SkuTile& b) {
    return std::tie(a.bounds[1], a.bounds[0]) < std::tie(b.bounds[1], b.bounds[0]);
  });
  return records;
}

// A node the panel prints for one tile (the tile, its prices, anything in its pairing zone or its
// box): never the panel's price.
bool tile_text(const NodePtr& node, const Panel& panel, const NodeList& names,
               const ScreenGeometry& geometry) {
  const auto& t = app_tables();
  if (match_any_resource_id(*node, t.DEWU_SKU_ITEM_IDS) ||
      match_any_resource_id(*node, t.DEWU_SKU_PRICE_IDS) ||
      match_any_resource_id(*node, t.DEWU_SKU_ML_PRICE_IDS)) {
    return true;
  }
  return std::any_of(names.begin(), names.end(), [&](const NodePtr& name) {
    const NodePtr box = tile_box(name, panel, names);
    return under_tile(*node, *name, geometry) || (box.get() != name.get() && inside(*node, *box));
  });
}

// The panel's price and its proof: the panel-price id's node when the panel has one, else the
// first row of the panel band that shows a price (amounts printed for a tile aside).
Proof read_panel_price(const Panel& panel, const Band& band, const ScreenGeometry& geometry, NodePtr& place) {
  const NodeList names = find_nodes_by_resource_ids(panel.nodes, app_tables().DEWU_SKU_ITEM_IDS);
  NodeList header;
  for (const NodePtr& node : panel.nodes) {
    if (!tile_text(node, panel, names, geometry)) header.push_back(node);
  }
  const std::vector<Amount> amounts = find_amounts(header);
  const NodeList by_id = with_ids(panel.all, app_tables().DEWU_PANEL_PRICE_IDS);
  if (!by_id.empty()) {
    place = first_preferring(by_id, band);
    const std::string how = "面板价的资源 id " + place->resource_id;
    for (const Amount& amount : amounts) {
      if (amount.node != place) continue;
      if (amount.kind != AmountKind::plain && amount.kind != AmountKind::price)
        return left_out(
            "面板价的位置（" + how + "）：" + quoted(amount.shown) + "是" + amount_kind_text(amount.kind),
            place);
      if (amount.starting_price)
        return left_out("面板价的位置（" + how + "）：" + quoted(amount.shown) + "起，是几个规格里最低的价", place);
      return taken(*amount.fen, place, how);
    }
    return left_out("面板价的位置（" + how + "）显示" + quoted(node_value(*place)) + "，不是价格", place);
  }
  std::vector<const Amount*> in_band;
  for (const Amount& amount : amounts) {
    if (band.contains(amount.y1)) in_band.push_back(&amount);
  }
  std::string passed;
  for (const AmountRow& row : amount_rows(in_band)) {
    const Amount* price = row_price(row);
    if (!price) {
      for (const Amount* amount : row.amounts)
        passed +=
            (passed.empty() ? "" : "，") + quoted(amount->shown) + "是" + amount_kind_text(amount->kind);
      continue;
    }
    place = price->node;
    const std::string how = "面板价格带（" + band_text(band) + "）里第一行标着售价的金额";
    if (price->kind == AmountKind::placeholder)
      return left_out("面板价的位置（" + how + "）显示" + quoted(price->shown) + "，价格还没显示", place);
    // A header still showing the product's lowest price ("¥309起") names no option's price.
    if (price->starting_price)
      return left_out("面板价的位置（" + how + "）显示" + quoted(price->shown) + "起，是几个规格里最低的价，不是选中规格的价",
                      place);
    std::string rule = how;
    if (price->kind == AmountKind::price) rule += "（" + quoted(price->caption) + "）";
    return taken(*price->fen, place, rule);
  }
  if (!passed.empty()) return left_out("面板价格带（" + band_text(band) + "）里没有现在的售价：" + passed);
  return left_out("面板价格带（" + band_text(band) + "）里没有价格");
}

// The line "已选：…" with separators as blanks, padded with one blank on each side; nothing
// without such a line.
std::optional<std::string> selection_line(const NodeList& nodes) {
  static const support::Regex kSeparators{"[,，、;；/|：:“”\"‘’「」]"};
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

// The panel's buy button turned into a sold-out notice ("到货通知") for the selected option: a short
// sold-out text below every tile.
bool buy_button_sold_out(const Panel& panel, const std::vector<SkuTile>& tiles,
                         const ScreenGeometry& geometry) {
  int lowest = 0;
  for (const SkuTile& tile : tiles) lowest = std::max(lowest, tile.bounds[3]);
  const NodeList names = find_nodes_by_resource_ids(panel.nodes, app_tables().DEWU_SKU_ITEM_IDS);
  // A tile's own sold-out mark under its name is no buy button.
  return std::any_of(panel.nodes.begin(), panel.nodes.end(), [&](const NodePtr& node) {
    return node->y1() > lowest && sold_out_mark(node_value(*node)) &&
           !tile_text(node, panel, names, geometry);
  });
}

}  // namespace

std::vector<SkuTile> extract_sku_tiles(const std::filesystem::path& ui_file, const ScreenGeometry& geometry) {
  return tiles_of(panel_of(ui_file), geometry);
}

std::vector<SkuTile> capacity_tiles(const std::vector<SkuTile>& tiles) {
  std::vector<SkuTile> out;
  for (const std::vector<SkuTile>& group : capacity_groups(tiles))
    out.insert(out.end(), group.begin(), group.end());
  return out;
}

std::vector<std::vector<SkuTile>> capacity_groups(const std::vector<SkuTile>& tiles) {
  const auto& groups = app_tables().DEWU_SKU_CAPACITY_GROUPS;
  std::vector<std::vector<SkuTile>> out;
  std::vector<std::pair<std::string, int>> keys;
  for (const SkuTile& tile : tiles) {
    if (std::find(groups.begin(), groups.end(), tile.group) == groups.end()) continue;
    const std::pair<std::string, int> key{tile.group, tile.group_y};
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      keys.push_back(key);
      out.emplace_back();
      it = keys.end() - 1;
    }
    out[static_cast<std::size_t>(it - keys.begin())].push_back(tile);
  }
  if (!out.empty()) {
    // Panel order: the group higher on the panel first.
    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a].second < keys[b].second; });
    std::vector<std::vector<SkuTile>> sorted;
    for (std::size_t i : order) sorted.push_back(std::move(out[i]));
    return sorted;
  }
  // Panels without a capacity label: tiles that read like a capacity or a packaging. A tile of
  // another labelled group that only names the plain form (a "类型" group's one "正装" below
  // capacities whose label scrolled away) is no option of its own.
  const auto& plain = app_tables().DEWU_SKU_PLAIN_FORM_TEXTS;
  std::vector<SkuTile> like;
  for (const SkuTile& tile : tiles) {
    const bool plain_form_of_a_group =
        !tile.group.empty() && std::find(plain.begin(), plain.end(), support::trim(tile.spec)) != plain.end();
    if (kSpecLike.contains(tile.spec) && !plain_form_of_a_group) like.push_back(tile);
  }
  // Two of them chosen at once are choices of two groups the panel does not name ("包装: 正装 /
  // 礼盒装" beside the capacities): which tiles make one option cannot be told, so none is quoted.
  if (std::count_if(like.begin(), like.end(), [](const SkuTile& tile) { return tile.selected; }) > 1) return out;
  if (!like.empty()) out.push_back(std::move(like));
  return out;
}

std::optional<std::int64_t> extract_panel_main_price(const std::filesystem::path& ui_file,
                                                     const ScreenGeometry& geometry) {
  NodePtr place;
  const Panel panel = panel_of(ui_file);
  const Proof price = read_panel_price(panel, header_band(panel, geometry), geometry, place);
  if (price.value.is_null()) return std::nullopt;
  return price.value.get<std::int64_t>();
}

TileReading read_tile_after_tap(const std::filesystem::path& ui_file, const SkuTile& tile,
                                const ScreenGeometry& geometry) {
  TileReading reading;
  reading.panel_open = dewu_sku_panel_open(ui_file);
  if (!reading.panel_open) return reading;
  const Panel panel = panel_of(ui_file);
  const std::vector<SkuTile> tiles = tiles_of(panel, geometry);
  // The same tile in this dump: its text, at its place when the text occurs more than once.
  const SkuTile* same = nullptr;
  for (const SkuTile& candidate : tiles) {
    if (candidate.spec != tile.spec) continue;
    if (!same || candidate.center == tile.center) same = &candidate;
  }
  reading.shown = same != nullptr;
  const NodeList names = find_nodes_by_resource_ids(panel.nodes, app_tables().DEWU_SKU_ITEM_IDS);
  // A check mark in a tile ("已选中") is no selection line.
  NodeList outside_tiles;
  for (const NodePtr& node : panel.nodes) {
    if (!tile_text(node, panel, names, geometry)) outside_tiles.push_back(node);
  }
  const std::optional<std::string> line = selection_line(outside_tiles);
  reading.selection_line = line.has_value();
  reading.named = line && line->find(" " + tile.spec + " ") != std::string::npos;
  reading.selected = (same && same->selected) || reading.named;
  NodePtr place;
  const Band band = header_band(panel, geometry);
  reading.price_proof = read_panel_price(panel, band, geometry, place);
  if (!reading.price_proof.value.is_null()) reading.price = reading.price_proof.value.get<std::int64_t>();
  // The panel's header (its price band, its price's place, the "已选…" line) and its buy button show
  // the selected option only.
  const bool header_sold_out = (reading.named && says_sold_out(*line)) ||
                               (place && says_sold_out(node_value(*place))) ||
                               buy_button_sold_out(panel, tiles, geometry) ||
                               std::any_of(panel.nodes.begin(), panel.nodes.end(), [&](const NodePtr& node) {
                                 return band.contains(node->y1()) &&
                                        !tile_text(node, panel, names, geometry) &&
                                        says_sold_out(node_value(*node));
                               });
  reading.tile_marked = same && same->sold_out;
  reading.header_sold_out = header_sold_out;
  reading.sold_out = reading.tile_marked || (reading.selected && header_sold_out);
  return reading;
}

std::optional<std::string> tile_spec(const SkuTile& tile) {
  return quote_spec(tile.spec, app_tables().DEWU_SKU_PLAIN_FORM_TEXTS);
}

std::optional<std::string> option_spec(const std::vector<const SkuTile*>& tiles) {
  // The capacity first: "50ml 礼盒装" whichever group is higher on the panel.
  std::vector<const SkuTile*> ordered = tiles;
  const auto capacity = [](const SkuTile* tile) { return kCapacity.contains(tile->spec); };
  std::stable_partition(ordered.begin(), ordered.end(), capacity);
  // Without a capacity among them ("50mL" is none) a plain form ("单瓶装") is dropped as it is beside
  // a capacity, so long as another tile names the option.
  const auto& plain = app_tables().DEWU_SKU_PLAIN_FORM_TEXTS;
  const auto is_plain = [&](const SkuTile* tile) {
    return std::find(plain.begin(), plain.end(), tile->spec) != plain.end();
  };
  if (std::none_of(ordered.begin(), ordered.end(), capacity) && !std::all_of(ordered.begin(), ordered.end(), is_plain))
    std::erase_if(ordered, is_plain);
  std::string text;
  for (const SkuTile* tile : ordered) text += (text.empty() ? "" : " ") + tile->spec;
  return quote_spec(text, app_tables().DEWU_SKU_PLAIN_FORM_TEXTS);
}

}  // namespace qox::scraper
