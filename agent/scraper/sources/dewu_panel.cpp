// The specification panel of the target app's detail page: opening it, quoting every option (one
// tile of each capacity group) at the price the panel settles on after its taps, with each quote's
// proof in the attempt's evidence, and closing it again.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/attempt_files.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/evidence.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/scraper/sources/dewu.hpp"
#include "agent/scraper/sources/dewu_steps.hpp"
#include "agent/scraper/sources/panel_scroll.hpp"

namespace qox::scraper::dewu {

using namespace steps;

namespace {

namespace fs = std::filesystem;

// Pop-up passes around the opening of the panel, and taps on its entry.
constexpr int PANEL_POPUP_ROUNDS = 2;
constexpr int PANEL_TRIES = 2;
constexpr WaitLimit PANEL_WAIT{4, 12.0};  // per tap on the specification entry
// Dumps after a tile's first dump, to see the panel's price settle for that tile, and the pauses
// (each with its look) through which a header that still shows the previous option's, or no price,
// must stay so before it counts: about four seconds on a phone.
constexpr int SETTLE_DUMPS = 5;
constexpr int STALE_HEADER_PAUSES = 2;

// Of the panel ids, only the close button's carries this word; the other is the sheet itself.
constexpr std::string_view PANEL_CLOSE_ID_MARK = "Close";

std::string quoted_list(const std::vector<SkuTile>& tiles) {
  std::string out = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + tiles[i].spec + "'";
  }
  return out + "]";
}

// The quote of an option without a price: "out_of_stock" for one marked sold out, else "unknown".
SkuQuote unpriced_quote(const std::string& spec, const std::string& raw_text, bool sold_out) {
  SkuQuote quote;
  quote.spec = spec;
  quote.stock_status = sold_out ? "out_of_stock" : "unknown";
  quote.raw_text = raw_text;
  return quote;
}

// Reads the panel after one tile's tap until its price has settled for that tile: the tile
// selected, and the same price (and sold-out state) in two dumps in a row, the "已选…" line (when
// the panel has one) naming the tile. A price that equals the one shown before the tap, for a
// tile that was not selected then, may be the old option's, and no price may be one still loading:
// either counts only once a pause has passed.
struct TileTap {
  std::vector<fs::path> dumps;  // every dump taken for the tile, in order
  TileReading reading;          // of the last dump
  bool settled = false;
  std::string why;  // why no price was taken
};

// The dump after a tap when the panel is gone: a login wall or risk control there ends the attempt
// (assert_page_usable throws); any other page only means the panel closed.
TileReading read_after_tap(const fs::path& dump, const SkuTile& tile, const ScreenGeometry& geometry) {
  TileReading reading = read_tile_after_tap(dump, tile, geometry);
  if (!reading.panel_open) assert_page_usable(dump);
  return reading;
}

// Where the tile is now: the tile of the same text in the latest dump (nearest to where the panel
// first showed it, for a text shown twice), so a panel that moved while it loaded is tapped where
// the tile really is; the first panel dump's place when the latest dump does not show it.
Point tile_point(const SkuTile& tile, const fs::path& latest, const ScreenGeometry& geometry) {
  std::optional<Point> best;
  std::int64_t best_distance = 0;
  for (const SkuTile& now : extract_sku_tiles(latest, geometry)) {
    if (now.spec != tile.spec) continue;
    const std::int64_t dx = std::int64_t{now.center.x} - tile.center.x;
    const std::int64_t dy = std::int64_t{now.center.y} - tile.center.y;
    if (!best || dx * dx + dy * dy < best_distance) {
      best = now.center;
      best_distance = dx * dx + dy * dy;
    }
  }
  return best.value_or(tile.center);
}

// Taps `tile` and reads the panel until its price has settled (see TileTap). `stem` names the
// dumps; `before` is the panel as the latest dump showed it. `option_changed`: an earlier tap of
// this option already changed the panel, so the price before this tap is the previous option's too.
TileTap tap_and_read_tile(ADBController& adb, const fs::path& output_dir, const SkuTile& tile,
                          const std::string& spec, const std::string& stem, const fs::path& before_file,
                          const ScreenGeometry& geometry, const TileReading& previous_option,
                          bool option_changed, bool& late_panel) {
  TileTap result;
  const TileReading before = read_tile_after_tap(before_file, tile, geometry);
  const Point point = tile_point(tile, before_file, geometry);
  adb.tap(point.x, point.y);
  const fs::path first = output_dir / (stem + ".xml");
  if (!adb.look(first)) return result;
  result.dumps.push_back(first);
  result.reading = read_after_tap(first, tile, geometry);
  if (result.reading.panel_open && !result.reading.selected) {
    say(adb, "[WARN] " + spec + " 点击后没有选中，再点一次");
    adb.tap(point.x, point.y);
    const fs::path retry = output_dir / (stem + "_retry.xml");
    if (!adb.look(retry)) {
      say(adb, "[WARN] " + spec + " 再次选中后 dump 失败");  // still not known to be selected
      result.why = "点了两次，第二次点后 dump 失败，不知道有没有选中";
      return result;
    }
    result.dumps.push_back(retry);
    result.reading = read_after_tap(retry, tile, geometry);
  }
  if (!result.reading.panel_open) {
    result.why = "点击后规格面板关闭了";
    return result;
  }
  if (!result.reading.selected) {
    result.why = "点了两次都没有选中";
    return result;
  }
  const TileReading& stale = option_changed ? previous_option : before;
  const bool may_be_stale = stale.panel_open && (option_changed || !before.selected);
  // The tile was selected already, yet the header changed with the tap: the panel redraws late.
  if (!option_changed && before.panel_open && before.selected && !result.reading.same_header(before))
    late_panel = true;
  int pauses = 0;
  std::optional<TileReading> previous;
  for (int check = 1;; ++check) {
    const TileReading& now = result.reading;
    // A header equal to the old option's, or without a price, may only be still on its way: it
    // counts once it has stayed so through STALE_HEADER_PAUSES pauses (the "已选" line may well
    // follow a tap at once while the price comes later). Counted in looks, not seconds, so that a
    // replay of the kept looks decides the same.
    // On a panel seen to follow its taps late, any header may still be an earlier option's: every
    // price there waits as long.
    const bool unchanged_or_empty =
        late_panel || (may_be_stale && now.same_header(stale)) || (!now.price && !now.sold_out);
    const bool waited = pauses >= STALE_HEADER_PAUSES;
    if (previous && !now.same_header(*previous)) late_panel = true;
    if (previous && previous->selected && now.selected && now.same_header(*previous) &&
        (!now.selection_line || (now.named && previous->named)) && (!unchanged_or_empty || waited)) {
      result.settled = true;
      return result;
    }
    if (check > SETTLE_DUMPS) break;
    // The first look again comes at once; a panel that is still changing gets a pause.
    if (previous) {
      adb.pause(SLEEP_BEFORE_LOOKING_AGAIN);
      ++pauses;
    }
    const fs::path again = output_dir / (stem + "_check_" + two_digits(check) + ".xml");
    if (!adb.look(again)) break;
    result.dumps.push_back(again);
    previous = result.reading;
    result.reading = read_after_tap(again, tile, geometry);
    if (!result.reading.panel_open) {
      result.why = "点击后规格面板关闭了";
      return result;
    }
  }
  // A header that kept showing no price at all is what the panel shows for this option: no price
  // (never the old option's, which a header equal to it may still be).
  if (previous && result.reading.selected && result.reading.same_header(*previous) && !result.reading.price &&
      !result.reading.sold_out) {
    result.settled = true;
    return result;
  }
  result.why = result.reading.selected
                   ? "面板价一直没有稳定下来（连续两次 dump 不一致，或已选行没写这个规格）"
                   : "选中后又变成没选中";
  return result;
}

// One option the product is quoted for: a tile of each capacity group, in panel order (one tile
// when the panel has one such group).
struct PanelOption {
  std::vector<const SkuTile*> tiles;
  std::optional<std::string> spec;
  std::string raw_text;  // the tiles' texts as shown, in panel order
};

// Every combination of one tile per group, the upper group's tile changing slowest.
std::vector<PanelOption> panel_options(const std::vector<std::vector<SkuTile>>& groups) {
  std::vector<PanelOption> options{PanelOption{}};
  for (const std::vector<SkuTile>& group : groups) {
    std::vector<PanelOption> next;
    for (const PanelOption& base : options) {
      for (const SkuTile& tile : group) {
        PanelOption option = base;
        option.tiles.push_back(&tile);
        next.push_back(std::move(option));
      }
    }
    options = std::move(next);
  }
  for (PanelOption& option : options) {
    option.spec = option.tiles.size() == 1 ? tile_spec(*option.tiles[0]) : option_spec(option.tiles);
    for (const SkuTile* tile : option.tiles)
      option.raw_text += (option.raw_text.empty() ? "" : " ") + tile->shown;
  }
  return options;
}

// Selects every tile of the option and reads its price: the upper groups' tiles are tapped when the
// latest dump shows them not selected, then the option's last tile is tapped and its price read
// as it settles. The price counts only when the last dump shows every tile of the option selected.
TileTap select_option(ADBController& adb, const fs::path& output_dir, const PanelSurvey& survey,
                      const PanelOption& option, int k, const fs::path& before_file, const ScreenGeometry& geometry,
                      bool& late_panel) {
  const std::string stem = "sku_selected_" + two_digits(k);
  fs::path latest = before_file;
  const TileReading previous_option = read_tile_after_tap(before_file, *option.tiles.back(), geometry);
  std::vector<fs::path> earlier;
  bool changed = false;
  // A tile a scrolling view hides is scrolled into view before its tap.
  const auto into_view = [&](const SkuTile& tile, const std::string& name, TileTap& failed) {
    const std::optional<fs::path> view = bring_into_view(adb, output_dir, survey, tile, latest, name, geometry);
    if (!view) {
      failed.dumps = earlier;
      failed.why = tile.spec + " 滚动后仍不在屏幕上，没有点";
      return false;
    }
    if (*view != latest) earlier.push_back(*view);
    latest = *view;
    return true;
  };
  for (std::size_t g = 0; g + 1 < option.tiles.size(); ++g) {
    const SkuTile& tile = *option.tiles[g];
    TileTap failed;
    if (!into_view(tile, stem + "_group" + std::to_string(g + 1), failed)) return failed;
    if (read_tile_after_tap(latest, tile, geometry).selected) continue;
    const Point point = tile_point(tile, latest, geometry);
    adb.tap(point.x, point.y);
    changed = true;
    const fs::path look = output_dir / (stem + "_group" + std::to_string(g + 1) + ".xml");
    if (!adb.look(look)) {
      failed.why = "选 " + tile.spec + " 后 dump 失败，不知道选中了什么";
      return failed;
    }
    earlier.push_back(look);
    latest = look;
    const TileReading reading = read_after_tap(look, tile, geometry);
    if (!reading.panel_open) {
      failed.dumps = earlier;
      failed.reading = reading;
      failed.why = "点击后规格面板关闭了";
      return failed;
    }
  }
  {
    TileTap failed;
    if (!into_view(*option.tiles.back(), stem, failed)) return failed;
  }
  TileTap tap =
      tap_and_read_tile(adb, output_dir, *option.tiles.back(), option.spec.value_or(option.raw_text), stem,
                        latest, geometry, previous_option, changed, late_panel);
  // An option selected but whose price never settled leaves the header unknown for the next one.
  if (!tap.settled && tap.reading.panel_open && tap.reading.selected) late_panel = true;
  tap.dumps.insert(tap.dumps.begin(), earlier.begin(), earlier.end());
  if (!tap.settled || option.tiles.size() == 1 || tap.dumps.empty()) return tap;
  // Each tile as the latest of the option's looks that shows it (a scrolling view may hide one).
  const auto latest_reading = [&](const SkuTile& tile) {
    TileReading reading = read_tile_after_tap(tap.dumps.back(), tile, geometry);
    for (auto dump = tap.dumps.rbegin(); !reading.shown && dump != tap.dumps.rend(); ++dump)
      reading = read_tile_after_tap(*dump, tile, geometry);
    return reading;
  };
  for (const SkuTile* tile : option.tiles) {
    const TileReading reading = latest_reading(*tile);
    if (!reading.selected) {
      tap.settled = false;
      tap.why = tile->spec + " 没有保持选中，价格不一定是这个组合的";
      return tap;
    }
    // A sold-out mark on any of the option's tiles marks the option.
    if (reading.tile_marked) tap.reading.sold_out = true;
  }
  return tap;
}

Json dumps_json(const std::vector<fs::path>& dumps) {
  Json out = Json::array();
  for (const fs::path& dump : dumps) out.push_back(file_name(dump));
  return out;
}

}  // namespace

std::optional<fs::path> open_sku_panel(ADBController& adb, const fs::path& output_dir) {
  dismiss_popups(adb, output_dir, PANEL_POPUP_ROUNDS);
  const std::optional<fs::path> detail_file = adb.look(output_dir / "detail_current.xml", /*fresh=*/false);
  if (!detail_file) return std::nullopt;
  assert_page_usable(*detail_file);
  // The panel is open already (a pop-up's close tap that landed on the page's entry): it is used as
  // it is; a buy text on it would buy.
  if (dewu_sku_panel_open(*detail_file) && !extract_sku_tiles(*detail_file, screen_geometry(adb)).empty())
    return detail_file;
  std::optional<Point> entry =
      find_node_center_any_text(*detail_file, app_tables().DEWU_DETAIL_SIZE_ENTRY_TEXTS);
  if (!entry) entry = find_node_center_any_text(*detail_file, app_tables().DEWU_BUY_BUTTON_TEXTS);
  if (!entry) {
    say(adb, "[WARN] 未找到规格入口，按单规格商品处理");
    return std::nullopt;
  }
  const ScreenGeometry geometry = screen_geometry(adb);
  for (int attempt = 1; attempt <= PANEL_TRIES; ++attempt) {
    adb.tap(entry->x, entry->y);
    WaitOptions options = wait_options("sku_panel_try" + std::to_string(attempt), PANEL_WAIT);
    options.popup_taps = PANEL_POPUP_ROUNDS;
    // The panel's own close control ("关闭") is no pop-up's: once the panel is open nothing is closed.
    options.popups_over = [](const fs::path& ui_file) { return !dewu_sku_panel_open(ui_file); };
    // The panel is drawn when its tiles are: the first look reads where every tile is.
    options.complete = [geometry](const fs::path& ui_file) {
      return !extract_sku_tiles(ui_file, geometry).empty();
    };
    std::optional<fs::path> panel = wait_for(adb, output_dir, dewu_sku_panel_open, options);
    if (panel) return panel;
    say(adb, "[WARN] 规格面板未出现，重试 " + std::to_string(attempt) + "/" + std::to_string(PANEL_TRIES));
  }
  return std::nullopt;
}

std::vector<SkuQuote> collect_sku_quotes(ADBController& adb, const fs::path& output_dir) {
  const std::optional<fs::path> panel = open_sku_panel(adb, output_dir);
  if (!panel) return {};
  const ScreenGeometry geometry = screen_geometry(adb);
  const PanelSurvey survey = survey_panel(adb, output_dir, *panel, geometry);
  std::vector<SkuTile> surveyed_tiles;
  for (const SurveyedTile& entry : survey.tiles) surveyed_tiles.push_back(entry.tile);
  if (survey.scrolls > 0)
    say(adb, "规格面板可以滚动：滑动 " + std::to_string(survey.scrolls) + " 次，共看到 " +
                 std::to_string(surveyed_tiles.size()) + " 个规格格子");
  const std::vector<std::vector<SkuTile>> groups = capacity_groups(surveyed_tiles);
  if (groups.empty()) {
    say(adb, "[WARN] 规格面板里没找到容量维度，按单规格处理");
    record_evidence(output_dir, "skus", Json{{"panel", file_name(*panel)}, {"quotes", Json::array()}});
    close_sku_panel(adb, panel);
    return {};
  }
  std::vector<SkuTile> tiles;
  for (const std::vector<SkuTile>& group : groups) tiles.insert(tiles.end(), group.begin(), group.end());
  say(adb, "容量规格 " + std::to_string(tiles.size()) + " 个：" + quoted_list(tiles));
  const std::vector<PanelOption> options = panel_options(groups);
  if (groups.size() > 1)
    say(adb, "规格组合 " + std::to_string(options.size()) + " 个（" + std::to_string(groups.size()) +
                 " 组容量维度相乘）");

  std::vector<SkuQuote> quotes;
  Json proofs = Json::array();
  bool panel_gone = false;  // a tap closed the panel: its tiles are no longer on screen
  bool late_panel = false;  // the panel was seen to follow a tap late (see tap_and_read_tile)
  fs::path last_dump = survey.latest;
  // The look that showed each tile first (a scrolled one, for a tile the panel hid at first).
  const auto tile_dump = [&](const SkuTile& tile) {
    const SurveyedTile* entry = surveyed(survey, tile);
    return file_name(entry ? entry->dump : *panel);
  };
  int k = 0;
  for (const PanelOption& option : options) {
    ++k;
    if (!option.spec) continue;
    const std::string& spec = *option.spec;
    Json tile_nodes = Json::array();
    std::vector<std::string> dumps;  // the look that showed each tile
    bool marked = false;
    for (const SkuTile* tile : option.tiles) {
      tile_nodes.push_back(
          Json{{"id", tile->resource_id},
               {"bounds", Json::array({tile->bounds[0], tile->bounds[1], tile->bounds[2], tile->bounds[3]})},
               {"text", tile->spec}});
      dumps.push_back(tile_dump(*tile));
      // With one group a tile's mark is its own; with several it may hold only beside the other
      // groups' tiles selected when the panel opened, so the option's own dump decides.
      marked = marked || (option.tiles.size() == 1 && tile->sold_out);
    }
    Json proof{{"spec", spec}, {"raw_text", option.raw_text}};
    if (option.tiles.size() == 1) {
      proof["tile"] = Json{{"dump", dumps[0]}, {"node", tile_nodes[0]}};
    } else if (std::all_of(dumps.begin(), dumps.end(), [&](const std::string& d) { return d == dumps[0]; })) {
      proof["tiles"] = Json{{"dump", dumps[0]}, {"nodes", tile_nodes}};
    } else {
      proof["tiles"] = Json{{"dumps", dumps}, {"nodes", tile_nodes}};
    }
    SkuQuote quote;
    Json price_proof;
    std::string stock_rule;
    if (panel_gone) {
      say(adb, "[WARN] 规格面板已关闭，" + spec + " 不记录价格");
      quote = unpriced_quote(spec, option.raw_text, marked);
      price_proof = Json{{"value", nullptr}, {"left_out", "前面一次点击关掉了规格面板，这个规格没有点"}};
    } else {
      const TileTap tap = select_option(adb, output_dir, survey, option, k, last_dump, geometry, late_panel);
      if (tap.dumps.empty()) {
        say(adb, "[WARN] " + spec + " 选中后 dump 失败");
        continue;
      }
      last_dump = tap.dumps.back();
      proof["dumps"] = dumps_json(tap.dumps);
      const TileReading& reading = tap.reading;
      if (!reading.panel_open) panel_gone = true;
      if (marked || (tap.settled && reading.sold_out)) {
        // A sold-out option has no price to pay; whatever amount the panel still shows is not one.
        quote = unpriced_quote(spec, option.raw_text, true);
        price_proof = Json{{"value", nullptr}, {"left_out", "这个规格标着缺货"}};
        stock_rule = marked ? "规格格子上标着缺货"
                            : (reading.tile_marked ? "选中这个规格后，规格格子上标着缺货"
                                                   : "选中这个规格后，面板或购买按钮标着缺货");
      } else if (!tap.settled) {
        quote = unpriced_quote(spec, option.raw_text, reading.tile_marked);
        price_proof = Json{{"value", nullptr}, {"left_out", tap.why}};
        say(adb, "[WARN] " + spec + " " + tap.why + "，不记录价格");
      } else {
        quote = unpriced_quote(spec, option.raw_text, false);
        quote.price = reading.price;
        price_proof = reading.price_proof.to_json(last_dump);
        if (quote.price) {
          quote.stock_status = "in_stock";
          price_proof["rule"] = price_proof["rule"].get<std::string>() +
                                "；选中这个规格后，连续两次 dump 的面板价一致" +
                                (reading.selection_line ? "，已选行写着 " + option.raw_text : std::string());
          stock_rule = "选中后读到了价格";
        } else {
          say(adb, "[WARN] " + spec + " 未解析到价格，且页面没有缺货标记");
        }
      }
    }
    say(adb, spec + " → " + price_text(quote.price) + " (" + quote.stock_status + ")");
    proof["price"] = price_proof;
    proof["stock_status"] = stock_rule.empty() ? Json{{"value", quote.stock_status},
                                                      {"left_out", "没有价格，也没有缺货标记：库存不明"}}
                                               : Json{{"value", quote.stock_status}, {"rule", stock_rule}};
    if (quote.stock_status == "out_of_stock" && stock_rule.empty())
      proof["stock_status"] = Json{{"value", quote.stock_status}, {"rule", "规格格子上标着缺货"}};
    proofs.push_back(std::move(proof));
    quotes.push_back(std::move(quote));
  }
  record_evidence(output_dir, "skus", Json{{"panel", file_name(*panel)}, {"quotes", std::move(proofs)}});
  // A panel that a tap closed needs no closing (its close button is gone, BACK would leave the page).
  if (!panel_gone) close_sku_panel(adb, panel);
  return quotes;
}

void close_sku_panel(ADBController& adb, const std::optional<fs::path>& panel_file) {
  // BACK can leave the detail page as well, so the panel's own close button comes first.
  if (panel_file) {
    for (const std::string& id : app_tables().DEWU_SKU_PANEL_IDS) {
      const std::optional<ResourceIdLookup> node = find_node_by_resource_id(*panel_file, id);
      if (!node || !node->center || id.find(PANEL_CLOSE_ID_MARK) == std::string::npos) continue;
      adb.tap(node->center->x, node->center->y);
      return;
    }
  }
  adb.back();
}

}  // namespace qox::scraper::dewu
