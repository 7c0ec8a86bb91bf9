#include "agent/scraper/sources/dewu.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/scraper/runtime.hpp"
#include "agent/scraper/utils.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/text.hpp"
#include "qox/build_config.hpp"

namespace qox::scraper {

namespace dewu {
namespace {

namespace fs = std::filesystem;

// Sleeps of the flow, in seconds before fast-mode scaling.
constexpr double SLEEP_AFTER_FORCE_STOP = 1.0;
constexpr double SLEEP_AFTER_LAUNCH = 6.0;
constexpr double SLEEP_AFTER_SEARCH_ENTRY = 1.5;
constexpr double SLEEP_AFTER_ENTER = 2.5;
constexpr double SLEEP_AFTER_DEEPLINK = 4.0;
constexpr double SLEEP_AFTER_RESULT_TAP = 3.0;
constexpr double SLEEP_AFTER_SPEC_ENTRY = 2.0;
constexpr double SLEEP_AFTER_TILE = 2.0;
constexpr double SLEEP_AFTER_CLOSE = 1.0;

// Pop-up passes right after a launch, and around the opening of the panel.
constexpr int LAUNCH_POPUP_ROUNDS = 3;
constexpr int PANEL_POPUP_ROUNDS = 2;
constexpr int SEARCH_INPUT_RETRIES = 3;
constexpr int PANEL_TRIES = 2;

// Attempts of the named waits.
constexpr int HOME_WAIT_ATTEMPTS = 8;
constexpr int SEARCH_PAGE_WAIT_ATTEMPTS = 6;
constexpr int DETAIL_WAIT_ATTEMPTS = 8;
constexpr int PANEL_WAIT_ATTEMPTS = 4;

// Of the panel ids, only the close button's carries this word; the other is the sheet itself.
constexpr std::string_view PANEL_CLOSE_ID_MARK = "Close";

void say(const ADBController& adb, std::string_view text) {
  std::string line = "[" + _device_label(adb) + "] ";
  line += text;
  support::narrate(line);
}

std::string price_text(const std::optional<std::int64_t>& price) {
  return price ? std::to_string(*price) : std::string(ABSENT_PRICE_TEXT);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<fs::path> wait(ADBController& adb, const fs::path& output_dir, const PagePredicate& predicate,
                             const std::string& name, int attempts, bool fast_mode) {
  WaitOptions options;
  options.name = name;
  options.attempts = attempts;
  options.fast_mode = fast_mode;
  return wait_for(adb, output_dir, predicate, options);
}

// 35 % into the search box from its left edge (truncated), at its middle height.
std::optional<Point> search_box_point(const fs::path& home_file) {
  for (const std::string& id : app_tables().DEWU_HOME_SEARCH_RESOURCE_IDS) {
    const std::optional<ResourceIdLookup> node = find_node_by_resource_id(home_file, id);
    if (!node || !node->bounds) continue;
    const std::vector<std::int64_t> b = parse_bounds(*node->bounds);
    if (b.size() < 4) continue;
    const auto x = static_cast<int>(static_cast<double>(b[0]) + static_cast<double>(b[2] - b[0]) *
                                                                    app_tables().DEWU_HOME_SEARCH_TAP_RATIO);
    const auto y = static_cast<int>((b[1] + b[3]) / 2);
    return Point{x, y};
  }
  return find_node_center_any_text(home_file, app_tables().DEWU_HOME_SEARCH_TEXTS);
}

std::string quoted_list(const std::vector<SkuTile>& tiles) {
  std::string out = "[";
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + tiles[i].spec + "'";
  }
  return out + "]";
}

std::string two_digits(int k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", k);
  return buf;
}

// The value as one URL query value: RFC 3986 unreserved characters stay, every other byte is
// written %XX, so "&", "#", "=", "?" and blanks cannot add parameters or cut the link.
std::string encode_query_value(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// What the search types and compares: trimmed, inner runs of blanks as one blank (the search
// field reads back cleaned text, so anything else would never verify).
std::string search_text(std::string_view query) { return clean_text(query); }

// The quote of a tile that could not be read: no price, and "out_of_stock" only for a tile marked
// sold out.
SkuQuote unread_quote(const std::string& spec, const SkuTile& tile, bool sold_out) {
  SkuQuote quote;
  quote.spec = spec;
  quote.stock_status = sold_out ? "out_of_stock" : "unknown";
  quote.raw_text = tile.spec;
  return quote;
}

}  // namespace

std::string _device_label(const ADBController& adb) {
  const std::optional<std::string>& serial = adb.device_id();
  return serial && !serial->empty() ? *serial : std::string("unknown");
}

void _sleep(double seconds, bool fast_mode) { scaled_sleep(seconds, fast_mode); }

std::string product_link(std::string_view entry_value) {
  // Blanks around a pasted id or link are no part of it.
  const std::string value = support::trim(entry_value);
  if (starts_with(value, "dewu://") || starts_with(value, "https://")) return value;
  std::string link(PRODUCT_LINK_SCHEME);
  link += build::DEWU_PRODUCT_LINK_HOST;
  link += PRODUCT_LINK_PATH;
  link += encode_query_value(value);
  return link;
}

std::optional<fs::path> launch_dewu(ADBController& adb, const fs::path& output_dir, bool fast_mode) {
  say(adb, "1. 重启并启动得物");
  adb.wake_and_unlock();
  adb.force_stop(app_tables().DEWU_PACKAGE);
  _sleep(SLEEP_AFTER_FORCE_STOP, fast_mode);
  adb.launch_package(app_tables().DEWU_PACKAGE);
  _sleep(SLEEP_AFTER_LAUNCH, fast_mode);
  dismiss_popups(adb, output_dir, LAUNCH_POPUP_ROUNDS, fast_mode);
  std::optional<fs::path> home =
      wait(adb, output_dir, dewu_home_ready, "home", HOME_WAIT_ATTEMPTS, fast_mode);
  if (!home) say(adb, "[WARN] 未能确认得物首页已就绪");
  return home;
}

std::optional<fs::path> open_search_page(ADBController& adb, const fs::path& output_dir, bool fast_mode) {
  say(adb, "2. 进入搜索页");
  const fs::path home_file = output_dir / "home_current.xml";
  if (!adb.dump_ui(home_file)) return std::nullopt;
  std::optional<Point> point = search_box_point(home_file);
  if (!point) {
    say(adb, "[WARN] 未找到搜索入口，使用兜底坐标");
    point = screen_geometry(adb).point(app_tables().DEWU_SEARCH_ENTRY_FALLBACK);
  }
  adb.tap(point->x, point->y);
  _sleep(SLEEP_AFTER_SEARCH_ENTRY, fast_mode);
  return wait(adb, output_dir, dewu_search_page_ready, "search_page", SEARCH_PAGE_WAIT_ATTEMPTS, fast_mode);
}

bool submit_search(ADBController& adb, const std::string& query, const fs::path& output_dir, bool fast_mode) {
  const std::string text = search_text(query);
  say(adb, "3. 搜索：" + for_display(text));
  if (!adb.fill_text_field(text, output_dir, app_tables().DEWU_SEARCH_INPUT_IDS, "search_input",
                           SEARCH_INPUT_RETRIES)) {
    say(adb, "[ERROR] 搜索词输入失败：" + for_display(text));
    return false;
  }
  adb.keyevent({"ENTER"});
  _sleep(SLEEP_AFTER_ENTER, fast_mode);
  return true;
}

bool search(ADBController& adb, const std::string& query, const fs::path& output_dir, bool fast_mode) {
  fs::create_directories(output_dir);
  // Typing needs the search page, and the search entry is only known on a confirmed home page.
  if (!launch_dewu(adb, output_dir, fast_mode)) return false;
  if (!open_search_page(adb, output_dir, fast_mode)) return false;
  return submit_search(adb, query, output_dir, fast_mode);
}

std::optional<fs::path> open_product_by_deeplink(ADBController& adb, const std::string& spu_id,
                                                 const fs::path& output_dir, bool fast_mode) {
  const std::string url = product_link(spu_id);
  say(adb, "2. deeplink 直达详情页：" + for_display(url, 200));
  adb.open_deeplink(url);
  _sleep(SLEEP_AFTER_DEEPLINK, fast_mode);
  return wait(adb, output_dir, dewu_detail_page_ready, "detail_open", DETAIL_WAIT_ATTEMPTS, fast_mode);
}

std::optional<fs::path> open_product_by_search(ADBController& adb, const std::string& query,
                                               const fs::path& output_dir, bool fast_mode) {
  const std::string text = search_text(query);
  const std::size_t length = support::char_count(support::drop_invalid_utf8(text));
  if (text.empty() || length > MAX_SEARCH_TEXT_CHARS) {
    // Reached after a failed deep link whose value is no search text (the driver refuses such
    // search tasks before any attempt).
    say(adb,
        "[ERROR] 搜索词" + std::string(text.empty() ? "为空" : "太长") + "，不搜索：" + for_display(text));
    return std::nullopt;
  }
  if (!search(adb, text, output_dir, fast_mode)) return std::nullopt;
  const fs::path results_file = output_dir / "search_results.xml";
  if (!adb.dump_ui(results_file)) {
    say(adb, "[ERROR] 搜索结果页 dump 失败");
    return std::nullopt;
  }
  const ScreenGeometry geometry = screen_geometry(adb);
  const std::vector<SearchResult> products =
      extract_search_results(results_file, SearchLayout::for_screen(geometry));
  say(adb, "搜索结果 " + std::to_string(products.size()) + " 条");
  const std::optional<SearchResult> best = pick_best_match(products, text);
  if (!best) {
    say(adb, "[ERROR] 搜索无结果：" + for_display(text));
    return std::nullopt;
  }
  say(adb, "4. 进入详情页：" + best->title);
  adb.tap(best->center.x, best->center.y);
  _sleep(SLEEP_AFTER_RESULT_TAP, fast_mode);
  std::optional<fs::path> detail =
      wait(adb, output_dir, dewu_detail_page_ready, "detail_open", DETAIL_WAIT_ATTEMPTS, fast_mode);
  if (!detail) return std::nullopt;
  // The best card is only the best of what the app showed: the product is the one sought only
  // when the card's title holds every word of the query, or the page's article number is the
  // query (titles seldom hold article numbers).
  if (title_matches_query(best->title, text)) return detail;
  const std::optional<std::string> article = extract_article_number(*detail, geometry);
  if (article && article_number_matches(*article, text)) return detail;
  const std::string message = "搜索结果里没有要采的商品：" + for_display(text);
  say(adb, "[ERROR] " + message + "（打开的是：" + best->title + "，货号 " + article.value_or("无") + "）");
  throw ProductNotFound(message);
}

std::optional<fs::path> open_product(ADBController& adb, const std::string& entry_type,
                                     const std::string& entry_value, const fs::path& output_dir,
                                     bool fast_mode) {
  fs::create_directories(output_dir);
  if (entry_type == "deeplink") {
    // A deep link does not need the home page, so an unconfirmed one does not stop it.
    launch_dewu(adb, output_dir, fast_mode);
    if (std::optional<fs::path> detail = open_product_by_deeplink(adb, entry_value, output_dir, fast_mode)) {
      return detail;
    }
    say(adb, "[WARN] deeplink 打开失败，退回搜索方式");
  }
  return open_product_by_search(adb, entry_value, output_dir, fast_mode);
}

std::optional<fs::path> open_sku_panel(ADBController& adb, const fs::path& output_dir, bool fast_mode) {
  dismiss_popups(adb, output_dir, PANEL_POPUP_ROUNDS, fast_mode);
  const fs::path detail_file = output_dir / "detail_current.xml";
  if (!adb.dump_ui(detail_file)) return std::nullopt;
  assert_page_usable(detail_file);
  std::optional<Point> entry =
      find_node_center_any_text(detail_file, app_tables().DEWU_DETAIL_SIZE_ENTRY_TEXTS);
  if (!entry) entry = find_node_center_any_text(detail_file, app_tables().DEWU_BUY_BUTTON_TEXTS);
  if (!entry) {
    say(adb, "[WARN] 未找到规格入口，按单规格商品处理");
    return std::nullopt;
  }
  for (int attempt = 1; attempt <= PANEL_TRIES; ++attempt) {
    adb.tap(entry->x, entry->y);
    _sleep(SLEEP_AFTER_SPEC_ENTRY, fast_mode);
    dismiss_popups(adb, output_dir, PANEL_POPUP_ROUNDS, fast_mode);
    std::optional<fs::path> panel =
        wait(adb, output_dir, dewu_sku_panel_open, "sku_panel_try" + std::to_string(attempt),
             PANEL_WAIT_ATTEMPTS, fast_mode);
    if (panel) return panel;
    say(adb, "[WARN] 规格面板未出现，重试 " + std::to_string(attempt) + "/" + std::to_string(PANEL_TRIES));
  }
  return std::nullopt;
}

std::vector<SkuQuote> collect_sku_quotes(ADBController& adb, const fs::path& output_dir, bool fast_mode) {
  const std::optional<fs::path> panel = open_sku_panel(adb, output_dir, fast_mode);
  if (!panel) return {};
  const ScreenGeometry geometry = screen_geometry(adb);
  const std::vector<SkuTile> tiles = capacity_tiles(extract_sku_tiles(*panel, geometry));
  if (tiles.empty()) {
    say(adb, "[WARN] 规格面板里没找到容量维度，按单规格处理");
    close_sku_panel(adb, panel, fast_mode);
    return {};
  }
  say(adb, "容量规格 " + std::to_string(tiles.size()) + " 个：" + quoted_list(tiles));

  std::vector<SkuQuote> quotes;
  bool panel_gone = false;  // a tap closed the panel: its tiles are no longer on screen
  int k = 0;
  for (const SkuTile& tile : tiles) {
    ++k;
    const std::optional<std::string> spec = normalize_spec(tile.spec);
    if (!spec) continue;
    if (panel_gone) {
      say(adb, "[WARN] 规格面板已关闭，" + *spec + " 不记录价格");
      quotes.push_back(unread_quote(*spec, tile, tile.sold_out));
      say(adb, *spec + " → " + price_text(std::nullopt) + " (" + quotes.back().stock_status + ")");
      continue;
    }
    // Tiles are tapped where the first panel dump showed them; the panel does not move on a tap.
    adb.tap(tile.center.x, tile.center.y);
    _sleep(SLEEP_AFTER_TILE, fast_mode);
    const fs::path selected_file = output_dir / ("sku_selected_" + two_digits(k) + ".xml");
    if (!adb.dump_ui(selected_file)) {
      say(adb, "[WARN] " + *spec + " 选中后 dump 失败");
      continue;
    }
    // A price belongs to a tile only when the panel is open and shows that very tile selected.
    TileReading reading = read_tile_after_tap(selected_file, tile, geometry);
    if (reading.panel_open && !reading.selected) {
      say(adb, "[WARN] " + *spec + " 点击后没有选中，再点一次");
      adb.tap(tile.center.x, tile.center.y);
      _sleep(SLEEP_AFTER_TILE, fast_mode);
      const fs::path retry_file = output_dir / ("sku_selected_" + two_digits(k) + "_retry.xml");
      if (adb.dump_ui(retry_file)) {
        reading = read_tile_after_tap(retry_file, tile, geometry);
      } else {
        say(adb, "[WARN] " + *spec + " 再次选中后 dump 失败");  // still not known to be selected
      }
    }
    if (!reading.panel_open) panel_gone = true;

    SkuQuote quote;
    if (!reading.panel_open || !reading.selected) {
      quote = unread_quote(*spec, tile, tile.sold_out || reading.sold_out);
      if (quote.stock_status == "unknown") {
        say(adb, "[WARN] " + *spec + (reading.panel_open ? " 没有选中" : " 点击后规格面板关闭了") +
                     "，不记录价格");
      }
    } else if (reading.sold_out) {
      // A sold-out option has no price to pay; whatever amount the panel still shows is not one.
      quote = unread_quote(*spec, tile, true);
    } else {
      std::optional<std::int64_t> price = reading.price;
      if (!price && tile.ml_price && *tile.ml_price != 0)
        price = _estimate_from_ml_price(*spec, *tile.ml_price);
      quote = unread_quote(*spec, tile, false);
      quote.price = price;
      if (price) {
        quote.stock_status = "in_stock";
      } else {
        say(adb, "[WARN] " + *spec + " 未解析到价格，且页面没有缺货标记");
      }
    }
    say(adb, *spec + " → " + price_text(quote.price) + " (" + quote.stock_status + ")");
    quotes.push_back(std::move(quote));
  }
  // A panel that a tap closed needs no closing (its close button is gone, BACK would leave the page).
  if (!panel_gone) close_sku_panel(adb, panel, fast_mode);
  return quotes;
}

void close_sku_panel(ADBController& adb, const std::optional<fs::path>& panel_file, bool fast_mode) {
  // BACK can leave the detail page as well, so the panel's own close button comes first.
  if (panel_file) {
    for (const std::string& id : app_tables().DEWU_SKU_PANEL_IDS) {
      const std::optional<ResourceIdLookup> node = find_node_by_resource_id(*panel_file, id);
      if (!node || !node->center || id.find(PANEL_CLOSE_ID_MARK) == std::string::npos) continue;
      adb.tap(node->center->x, node->center->y);
      _sleep(SLEEP_AFTER_CLOSE, fast_mode);
      return;
    }
  }
  adb.back();
  _sleep(SLEEP_AFTER_CLOSE, fast_mode);
}

std::optional<ProductSnapshot> collect(ADBController& adb, const fs::path& output_dir, bool collect_skus,
                                       bool fast_mode) {
  const fs::path detail_file = output_dir / "detail_snapshot.xml";
  if (!adb.dump_ui(detail_file)) {
    say(adb, "[ERROR] 详情页 dump 失败");
    return std::nullopt;
  }
  // The dump and this screenshot are the pair the thumbnail is cut from. The screenshot feeds
  // nothing else, so a failed one costs the thumbnail only.
  const fs::path screenshot = output_dir / "detail_snapshot.png";
  try {
    adb.screencap(screenshot);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(screenshot, ec);  // a half-pulled file is no screenshot
    say(adb, "[WARN] 详情页截图失败，本次没有商品图：" + for_display(e.what(), 200));
  }
  assert_page_usable(detail_file);
  ProductSnapshot snapshot = extract_product_detail(detail_file, screen_geometry(adb));

  if (collect_skus) {
    snapshot.skus = collect_sku_quotes(adb, output_dir, fast_mode);
    if (!snapshot.skus.empty()) {
      const bool main_price_shown = snapshot.price.has_value();
      // Only quotes of a selected, not sold-out tile carry a price, so this is an in-stock price.
      if (!snapshot.price) snapshot.price = snapshot.lowest_price();
      bool all_out = true;
      for (const SkuQuote& quote : snapshot.skus) all_out = all_out && quote.stock_status == "out_of_stock";
      if (all_out) {
        snapshot.stock_status = "out_of_stock";
      } else if (!main_price_shown && snapshot.stock_status != "out_of_stock" && snapshot.price) {
        // A page without a main price tells nothing about stock; its priced options do.
        snapshot.stock_status = "in_stock";
      }
    }
  }
  say(adb, "采集完成：" + snapshot.title + " 价格=" + price_text(snapshot.price) +
               " 规格数=" + std::to_string(snapshot.skus.size()) + " 库存=" + snapshot.stock_status);
  return snapshot;
}

std::optional<std::int64_t> _estimate_from_ml_price(std::string_view spec, std::int64_t ml_price) {
  static const support::Regex kLeadingNumber{"(\\d+(?:\\.\\d+)?)"};
  const std::optional<support::Regex::Match> m = kLeadingNumber.match_prefix(spec);
  if (!m) return std::nullopt;
  const std::string digits = support::ascii_digits(m->str(1));
  double capacity = 0.0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), capacity);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  // nearbyint under the default rounding mode: halves go to the even neighbour.
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(ml_price) * capacity));
}

}  // namespace dewu

bool DewuSource::open_product(ADBController& adb, const std::string& entry_type,
                              const std::string& entry_value, const std::filesystem::path& output_dir,
                              bool fast_mode) {
  return dewu::open_product(adb, entry_type, entry_value, output_dir, fast_mode).has_value();
}

std::optional<ProductSnapshot> DewuSource::collect(ADBController& adb,
                                                   const std::filesystem::path& output_dir, bool collect_skus,
                                                   bool fast_mode) {
  return dewu::collect(adb, output_dir, collect_skus, fast_mode);
}

bool DewuSource::search(ADBController& adb, const std::string& query, const std::filesystem::path& output_dir,
                        bool fast_mode) {
  return dewu::search(adb, query, output_dir, fast_mode);
}

}  // namespace qox::scraper
