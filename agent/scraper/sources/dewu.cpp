#include "agent/scraper/sources/dewu.hpp"

#include <system_error>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/attempt_files.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/evidence.hpp"
#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/parsing.hpp"
#include "agent/scraper/screen_geometry.hpp"
#include "agent/scraper/screens.hpp"
#include "agent/scraper/sources/dewu_steps.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/percent_encoding.hpp"
#include "agent/support/text.hpp"
#include "qox/build_config.hpp"

namespace qox::scraper {

namespace dewu {

using namespace steps;

namespace {

namespace fs = std::filesystem;

// Pop-up closes while waiting for the home page after a launch, and over the detail page.
constexpr int LAUNCH_POPUP_TAPS = 3;
constexpr int DETAIL_POPUP_TAPS = 2;
// Scrolls down the detail page to find an article number below its first screen, and how long each
// swipe takes (a slow swipe moves the page by its own length and no further).
constexpr int ARTICLE_SCROLLS = 2;
constexpr int SCROLL_MILLISECONDS = 600;
// Cards opened in turn for a query that is an article number, until a page shows it.
constexpr int ARTICLE_CARD_TRIES = 3;
constexpr int SEARCH_INPUT_RETRIES = 3;
// Taps on the home page's search entry (the second after a pop-up took the first), and the pop-ups
// closed while waiting for the search page.
constexpr int SEARCH_ENTRY_TRIES = 2;
constexpr int SEARCH_POPUP_TAPS = 2;
// Looks at the results page after the first one: until the list is there, then until the chosen card
// stays where it was read.
constexpr int RESULTS_LOOKS = 6;

constexpr WaitLimit HOME_WAIT{8, 30.0};  // a cold start, with its pop-ups
constexpr WaitLimit SEARCH_PAGE_WAIT{6, 15.0};
constexpr WaitLimit RESULTS_WAIT{RESULTS_LOOKS, 20.0};
constexpr WaitLimit DETAIL_WAIT{8, 30.0};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A detail page is drawn when it shows a main price (or says sold out) and a title; a page that
// lacks one of them is taken once a second look finds it unchanged.
bool detail_page_complete(const fs::path& ui_file, const ScreenGeometry& geometry) {
  const ProductSnapshot page = read_product_detail(ui_file, geometry).snapshot;
  return (page.price || page.stock_status == "out_of_stock") && !page.title.empty();
}

std::optional<fs::path> wait_for_detail(ADBController& adb, const fs::path& output_dir,
                                        const std::string& name) {
  WaitOptions options = wait_options(name, DETAIL_WAIT);
  // A dialog over the product page (a coupon, a notice) is closed before the page is read: it
  // would hide the page from the screenshot and the panel from the taps.
  options.popup_taps = DETAIL_POPUP_TAPS;
  options.popups_over = dewu_detail_page_ready;
  const ScreenGeometry geometry = screen_geometry(adb);
  options.complete = [geometry](const fs::path& ui_file) { return detail_page_complete(ui_file, geometry); };
  // The specification panel over the page is no detail page to read (its buy button buys).
  const PagePredicate detail_not_panel = [](const fs::path& ui_file) {
    return dewu_detail_page_ready(ui_file) && !dewu_sku_panel_open(ui_file);
  };
  for (int round = 1;; ++round) {
    if (std::optional<fs::path> found = wait_for(adb, output_dir, detail_not_panel, options)) return found;
    // A tap meant for a pop-up that had gone by then may have opened the panel: it is closed and
    // the page looked for again, once.
    const std::optional<fs::path>& last = adb.last_look();
    if (round > 1 || !last || !dewu_sku_panel_open(*last)) return std::nullopt;
    say(adb, "[WARN] 规格面板挡住了详情页，先关掉");
    close_sku_panel(adb, *last);
    options.name = name + "_again";
  }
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

// What the search types and compares: trimmed, inner runs of blanks as one blank (the search
// field reads back cleaned text, so anything else would never verify).
std::string search_text(std::string_view query) { return clean_text(query); }

Json card_json(const SearchResult& card) {
  return Json{{"title", card.title},
              {"kind", card.kind},
              {"promoted", card.ad},
              {"bounds", Json::array({card.bounds[0], card.bounds[1], card.bounds[2], card.bounds[3]})}};
}

// The card read from two looks at the results page is the same card at the same place.
bool same_card(const SearchResult& a, const SearchResult& b) {
  return a.title == b.title && a.bounds == b.bounds;
}

// The detail page scrolled by half a screen, slowly so that it does not fling on.
void scroll_detail(ADBController& adb, const ScreenGeometry& geometry, bool down_the_page) {
  const int x = geometry.width / 2;
  const int low = static_cast<int>(std::int64_t{geometry.height} * 3 / 4);
  const int high = static_cast<int>(std::int64_t{geometry.height} * 7 / 20);
  if (down_the_page) {
    adb.swipe(x, low, x, high, SCROLL_MILLISECONDS);
  } else {
    adb.swipe(x, high, x, low, SCROLL_MILLISECONDS);
  }
}

// The article number below the first screen of the detail page: the page is scrolled down until
// it shows one (at most ARTICLE_SCROLLS times), then back up to the top, which is waited for as the
// detail page again. The number, and the look that shows the page again (nothing when it does not
// come back).
struct ArticleBelow {
  std::optional<std::string> article_number;
  std::optional<fs::path> look;  // the scrolls' look that showed it
  std::optional<fs::path> page_again;
};

ArticleBelow article_number_below(ADBController& adb, const fs::path& output_dir,
                                  const ScreenGeometry& geometry) {
  ArticleBelow found;
  int scrolled = 0;
  for (int scroll = 1; scroll <= ARTICLE_SCROLLS && !found.article_number; ++scroll) {
    scroll_detail(adb, geometry, true);
    ++scrolled;
    const std::optional<fs::path> look =
        adb.look(output_dir / ("detail_scroll_" + two_digits(scroll) + ".xml"));
    if (!look) break;
    found.article_number = extract_article_number(*look, geometry);
    if (found.article_number) found.look = look;
  }
  for (int i = 0; i < scrolled; ++i) scroll_detail(adb, geometry, false);
  found.page_again = wait_for_detail(adb, output_dir, "detail_back");
  return found;
}

// Whether the page a search opened is the product asked for: its article number is the query (on
// its first screen, or, for a query that is an article number, further down the page), or it is the
// card that was tapped and the card's or the page's title holds every query word. Throws
// ProductNotFound (after narrating what was opened) otherwise. The look of the detail page to read
// from then on: `detail`, or the page again after a scroll.
fs::path confirm_searched_product(ADBController& adb, const fs::path& output_dir, const fs::path& detail,
                                  const SearchResult& card, const std::string& query,
                                  const ScreenGeometry& geometry) {
  const DetailReading page = read_product_detail(detail, geometry);
  const std::string& title = page.snapshot.title;
  std::optional<std::string> article = page.snapshot.article_number;
  bool by_article = article && article_number_matches(*article, query);
  const bool is_card = card_matches_page(card.title, title);
  const bool words = title_matches_query(card.title, query) || title_matches_query(title, query);
  Json record{{"dump", file_name(detail)},
              {"page_title", title},
              {"article_number", article ? Json(*article) : Json()}};
  fs::path page_look = detail;
  if (!by_article && !(is_card && words) && !article && article_number_query(query)) {
    say(adb, "详情页第一屏没有货号，往下翻找货号");
    const ArticleBelow below = article_number_below(adb, output_dir, geometry);
    if (below.article_number) {
      article = below.article_number;
      record["article_number"] = *article;
      record["article_number_dump"] = file_name(*below.look);
      by_article = article_number_matches(*article, query);
    }
    if (!below.page_again) {
      const std::string message = "往下翻找货号后，详情页没有回到顶部：" + for_display(query);
      record["left_out"] = message;
      record_evidence(output_dir, "product", record);
      say(adb, "[ERROR] " + message);
      throw ProductNotFound(message);
    }
    page_look = *below.page_again;
    record["dump"] = file_name(page_look);
  }
  if (by_article) {
    record["rule"] =
        record.contains("article_number_dump") ? "详情页往下翻，货号就是搜索词" : "详情页的货号就是搜索词";
  } else if (is_card && words && !set_or_sample_not_asked(title, query)) {
    record["rule"] = "详情页就是点开的那张卡片，标题里有搜索词的每个词";
  } else {
    const std::string message =
        is_card || title.empty()
            ? "搜索结果里没有要采的商品：" + for_display(query)
            : "打开的商品不是选中的搜索结果（" + for_display(card.title) + "）：" + for_display(query);
    record["left_out"] = message;
    record_evidence(output_dir, "product", record);
    say(adb, "[ERROR] " + message + "（打开的是：" + (title.empty() ? std::string("读不到标题") : title) +
                 "，货号 " + article.value_or("无") + "）");
    throw ProductNotFound(message);
  }
  record_evidence(output_dir, "product", record);
  return page_look;
}

}  // namespace

std::string device_label(const ADBController& adb) {
  const std::optional<std::string>& serial = adb.device_id();
  return serial && !serial->empty() ? *serial : std::string("unknown");
}

std::string product_link(std::string_view entry_value) {
  // Blanks around a pasted id or link are no part of it.
  const std::string value = support::trim(entry_value);
  if (starts_with(value, "dewu://") || starts_with(value, "https://")) return value;
  std::string link(PRODUCT_LINK_SCHEME);
  link += build::DEWU_PRODUCT_LINK_HOST;
  link += PRODUCT_LINK_PATH;
  // "&", "#", "=", "?" and blanks in the value cannot add parameters or cut the link.
  link += support::percent_encode(value, support::PercentSafe::query_value);
  return link;
}

std::optional<fs::path> launch_dewu(ADBController& adb, const fs::path& output_dir) {
  say(adb, "1. 重启并启动得物");
  adb.wake_and_unlock();
  adb.restart_package(app_tables().DEWU_PACKAGE);
  WaitOptions options = wait_options("home", HOME_WAIT);
  options.popup_taps = LAUNCH_POPUP_TAPS;
  std::optional<fs::path> home = wait_for(adb, output_dir, dewu_home_ready, options);
  if (!home) say(adb, "[WARN] 未能确认得物首页已就绪");
  return home;
}

std::optional<fs::path> open_search_page(ADBController& adb, const fs::path& output_dir) {
  say(adb, "2. 进入搜索页");
  std::optional<fs::path> home_file = adb.look(output_dir / "home_current.xml", /*fresh=*/false);
  if (!home_file) return std::nullopt;
  // The home page may already have moved on to the search page by itself (a pop-up's close tap that
  // landed on the search box once the pop-up had gone).
  if (dewu_search_page_ready(*home_file)) return home_file;
  for (int attempt = 1; attempt <= SEARCH_ENTRY_TRIES; ++attempt) {
    std::optional<Point> point = search_box_point(*home_file);
    if (!point) {
      say(adb, "[WARN] 未找到搜索入口，使用兜底坐标");
      point = screen_geometry(adb).point(app_tables().DEWU_SEARCH_ENTRY_FALLBACK);
    }
    adb.tap(point->x, point->y);
    WaitOptions options = wait_options(attempt == 1 ? "search_page" : "search_page_again", SEARCH_PAGE_WAIT);
    options.popup_taps = SEARCH_POPUP_TAPS;
    if (std::optional<fs::path> page = wait_for(adb, output_dir, dewu_search_page_ready, options))
      return page;
    // A pop-up that came up over the home page took the tap; once it is closed the home page shows
    // again and its search entry is tapped once more.
    const std::optional<fs::path>& last = adb.last_look();
    if (!last || !dewu_home_ready(*last)) break;
    home_file = last;
  }
  return std::nullopt;
}

bool submit_search(ADBController& adb, const std::string& query, const fs::path& output_dir) {
  const std::string text = search_text(query);
  say(adb, "3. 搜索：" + for_display(text));
  if (!adb.fill_text_field(text, output_dir, app_tables().DEWU_SEARCH_INPUT_IDS, "search_input",
                           SEARCH_INPUT_RETRIES)) {
    say(adb, "[ERROR] 搜索词输入失败：" + for_display(text));
    return false;
  }
  adb.keyevent({"ENTER"});
  return true;
}

bool search(ADBController& adb, const std::string& query, const fs::path& output_dir) {
  fs::create_directories(output_dir);
  // Typing needs the search page, and the search entry is only known on a confirmed home page; a
  // launch that ended on the search page itself goes on from there.
  if (!launch_dewu(adb, output_dir)) {
    const std::optional<fs::path>& last = adb.last_look();
    if (!last || !dewu_search_page_ready(*last)) return false;
  } else if (!open_search_page(adb, output_dir)) {
    return false;
  }
  return submit_search(adb, query, output_dir);
}

std::optional<fs::path> open_product_by_deeplink(ADBController& adb, const std::string& spu_id,
                                                 const fs::path& output_dir) {
  const std::string url = product_link(spu_id);
  say(adb, "2. deeplink 直达详情页：" + for_display(url, 200));
  if (!adb.open_deeplink(url)) {
    say(adb, "[WARN] 手机上没有应用能打开这个链接");
    return std::nullopt;
  }
  return wait_for_detail(adb, output_dir, "detail_open");
}

namespace {

// The search path; its detail wait writes "{detail_wait}_NN.xml".
std::optional<fs::path> search_and_open(ADBController& adb, const std::string& query,
                                        const fs::path& output_dir, const std::string& detail_wait) {
  const std::string text = search_text(query);
  const std::size_t length = support::char_count(support::drop_invalid_utf8(text));
  if (text.empty() || length > MAX_SEARCH_TEXT_CHARS) {
    // Reached after a failed deep link whose value is no search text (the driver refuses such
    // search tasks before any attempt).
    say(adb,
        "[ERROR] 搜索词" + std::string(text.empty() ? "为空" : "太长") + "，不搜索：" + for_display(text));
    return std::nullopt;
  }
  if (!search(adb, text, output_dir)) return std::nullopt;
  const fs::path results_file = output_dir / "search_results.xml";
  if (!adb.look(results_file)) {
    say(adb, "[ERROR] 搜索结果页 dump 失败");
    return std::nullopt;
  }
  const ScreenGeometry geometry = screen_geometry(adb);
  const SearchLayout layout = SearchLayout::for_screen(geometry);
  std::vector<SearchResult> products = extract_search_results(results_file, layout);
  std::optional<SearchResult> best = pick_best_match(products, text);
  if (!best) assert_page_usable(results_file);
  // The list takes its time after ENTER, and one still loading moves under the finger (a promoted
  // card arriving on top pushes every card down): the looks go on until a card to open is there and
  // a second look finds it where the one before read it.
  Json looks = Json::array();
  bool steady = false;
  const double start = adb.now();
  for (int look = 1; look <= RESULTS_WAIT.looks && !steady; ++look) {
    if (!best) {
      if (adb.now() - start >= RESULTS_WAIT.deadline) break;
      adb.pause(SLEEP_BEFORE_LOOKING_AGAIN);
    }
    const fs::path again = output_dir / ("search_results_check_" + two_digits(look) + ".xml");
    if (!adb.look(again)) break;
    looks.push_back(file_name(again));
    std::vector<SearchResult> now_products = extract_search_results(again, layout);
    const std::optional<SearchResult> now = pick_best_match(now_products, text);
    // A rate limit or a login wall instead of the list ends the attempt at once.
    if (!now) assert_page_usable(again);
    steady = best && now && same_card(*now, *best);
    if (best && now && !steady) {
      say(adb, "[WARN] 搜索结果还在变动（" + best->title + " 不在原处），再看一次");
      adb.pause(SLEEP_BEFORE_LOOKING_AGAIN);
    }
    if (!steady && now) products = std::move(now_products);
    if (now) best = now;
  }
  say(adb, "搜索结果 " + std::to_string(products.size()) + " 条");
  if (!best) {
    // The app says nothing matched: no attempt will find more.
    const fs::path& last = looks.empty() ? results_file : output_dir / looks.back().get<std::string>();
    if (const std::optional<std::string> notice = search_no_results_notice(last)) {
      const std::string message = "搜索结果里没有要采的商品：" + for_display(text) + "（搜索结果页显示『" + *notice + "』）";
      say(adb, "[ERROR] " + message);
      record_evidence(output_dir, "product", Json{{"left_out", message}, {"dump", file_name(last)}});
      throw ProductNotFound(message);
    }
    say(adb, "[ERROR] 搜索无结果：" + for_display(text));
    return std::nullopt;
  }
  if (card_not_asked(*best, text) && !article_number_query(text)) {
    // Only a set, a sample or a used listing of the product is listed: its price is not the product's.
    const std::string message = "搜索结果里没有要采的商品：" + for_display(text);
    say(adb, "[ERROR] " + message + "（最接近的是套装、小样、另一个版本或二手：" + for_display(best->title) + "）");
    record_evidence(output_dir, "product", Json{{"left_out", message}, {"closest", card_json(*best)}});
    throw ProductNotFound(message);
  }
  Json search{{"query", text}, {"results", file_name(results_file)}, {"cards", products.size()}};
  search["looks"] = looks;
  search["chosen"] = card_json(*best);
  record_evidence(output_dir, "search", search);
  if (!steady) {
    say(adb, "[ERROR] 搜索结果一直在变动，没有点开任何商品：" + for_display(text));
    return std::nullopt;
  }
  // An article number is in no card's title: only a page proves it, so the cards are opened in
  // turn (at most ARTICLE_CARD_TRIES) until one page shows it.
  const int tries = article_number_query(text) ? ARTICLE_CARD_TRIES : 1;
  std::vector<SearchResult> opened;
  for (int card_try = 1;; ++card_try) {
    say(adb, "4. 进入详情页：" + best->title);
    adb.tap(best->center.x, best->center.y);
    std::optional<fs::path> detail = wait_for_detail(
        adb, output_dir, card_try == 1 ? detail_wait : detail_wait + "_card" + two_digits(card_try));
    if (!detail) return std::nullopt;
    // The best card is only the best of what the app showed, and the page that opened is only the
    // card the finger hit: both are checked against the page itself.
    try {
      return confirm_searched_product(adb, output_dir, *detail, *best, text, geometry);
    } catch (const ProductNotFound&) {
      if (card_try >= tries) throw;
    }
    opened.push_back(*best);
    adb.back();
    // Back on the results: the next card, by the same ranking, of those not opened yet.
    const fs::path back = output_dir / ("search_results_back_" + two_digits(card_try) + ".xml");
    std::vector<SearchResult> again;
    for (int look = 1; look <= RESULTS_WAIT.looks && again.empty(); ++look) {
      if (look > 1) adb.pause(SLEEP_BEFORE_LOOKING_AGAIN);
      if (!adb.look(back)) break;
      // BACK that did not lead to the results (the home page, the same product) ends the tries.
      if (dewu_home_ready(back) || dewu_detail_page_ready(back)) break;
      again = extract_search_results(back, layout);
      std::erase_if(again, [&](const SearchResult& card) {
        return std::any_of(opened.begin(), opened.end(),
                           [&](const SearchResult& o) { return o.title == card.title; });
      });
    }
    best = pick_best_match(again, text);
    if (!best) throw ProductNotFound("搜索结果里没有要采的商品：" + for_display(text));
    say(adb, "[WARN] 这件商品的货号不是搜索词，换下一个搜索结果");
  }
}

}  // namespace

std::optional<fs::path> open_product_by_search(ADBController& adb, const std::string& query,
                                               const fs::path& output_dir) {
  return search_and_open(adb, query, output_dir, "detail_open");
}

namespace {

std::optional<fs::path> open_product_page(ADBController& adb, const std::string& entry_type,
                                          const std::string& entry_value, const fs::path& output_dir,
                                          std::string& deeplink_screen);

// What the screen shows now, in words ("首页被『发现新版本』对话框挡住"); "" without a readable look.
std::string screen_now(ADBController& adb) {
  const std::optional<fs::path>& look = adb.last_look();
  if (!look) return "";
  try {
    return describe_screen(*look);
  } catch (const DumpError&) {
    return "";
  }
}

// What the screen showed when the product page did not open, kept for the failure's text and the
// attempt's evidence; after a deep link that failed first, what that showed too.
void note_screen(ADBController& adb, const fs::path& output_dir, const std::string& deeplink_screen) {
  std::string said = screen_now(adb);
  if (said.empty()) return;
  if (!deeplink_screen.empty()) said = "深链接后" + deeplink_screen + "；退回搜索后" + said;
  record_evidence(output_dir, SCREEN_AT_FAILURE, Json{{"dump", file_name(*adb.last_look())}, {"said", said}});
  say(adb, "[WARN] " + said);
}

}  // namespace

std::optional<fs::path> open_product(ADBController& adb, const std::string& entry_type,
                                     const std::string& entry_value, const fs::path& output_dir) {
  std::string deeplink_screen;
  std::optional<fs::path> detail;
  try {
    detail = open_product_page(adb, entry_type, entry_value, output_dir, deeplink_screen);
  } catch (const ProductNotFound& e) {
    // The search after a failed deep link found nothing: the deep link's screen is the first cause.
    if (deeplink_screen.empty()) throw;
    throw ProductNotFound("深链接没有打开商品详情页（" + deeplink_screen + "），按商品编号搜索也没有找到：" + e.what());
  }
  if (!detail) note_screen(adb, output_dir, deeplink_screen);
  return detail;
}

namespace {

std::optional<fs::path> open_product_page(ADBController& adb, const std::string& entry_type,
                                          const std::string& entry_value, const fs::path& output_dir,
                                          std::string& deeplink_screen) {
  fs::create_directories(output_dir);
  if (entry_type == "deeplink") {
    // A deep link does not need the home page, so an unconfirmed one does not stop it.
    launch_dewu(adb, output_dir);
    if (std::optional<fs::path> detail = open_product_by_deeplink(adb, entry_value, output_dir)) {
      record_evidence(output_dir, "product",
                      Json{{"dump", file_name(*detail)},
                           {"rule", "深链接按商品编号直接打开：" + product_link(entry_value)}});
      return detail;
    }
    deeplink_screen = screen_now(adb);
    if (!deeplink_screen.empty()) say(adb, "[WARN] 深链接后" + deeplink_screen);
    say(adb, "[WARN] deeplink 打开失败，退回搜索方式");
  }
  // After a failed deep link the search's detail wait keeps its own names, so the failed wait's
  // dumps stay beside it in the attempt folder.
  if (entry_type == "deeplink") return search_and_open(adb, entry_value, output_dir, "detail_search");
  return open_product_by_search(adb, entry_value, output_dir);
}

}  // namespace

std::optional<ProductSnapshot> collect(ADBController& adb, const fs::path& output_dir, bool collect_skus) {
  // The look that found the detail page is this screen still: it is kept under this name.
  const std::optional<fs::path> look = adb.look(output_dir / DETAIL_DUMP_FILE, /*fresh=*/false);
  if (!look) {
    say(adb, "[ERROR] 详情页 dump 失败");
    return std::nullopt;
  }
  const fs::path& detail_file = *look;
  // A blocked page is known before its screenshot is taken.
  assert_page_usable(detail_file);
  // A product off sale still shows its last price: none to post.
  if (const std::optional<std::string> notice = delisted_notice(detail_file)) {
    const std::string message = "商品已下架：详情页显示『" + *notice + "』，没有可采的价格";
    say(adb, "[ERROR] " + message);
    record_evidence(output_dir, "delisted", Json{{"dump", file_name(detail_file)}, {"said", *notice}});
    throw ProductNotFound(message);
  }
  // The dump and this screenshot are the pair the thumbnail is cut from. The screenshot feeds
  // nothing else, so a failed one costs the thumbnail only.
  const fs::path screenshot = output_dir / DETAIL_SCREENSHOT_FILE;
  try {
    adb.screencap(screenshot);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(screenshot, ec);  // a half-pulled file is no screenshot
    say(adb, "[WARN] 详情页截图失败，本次没有商品图：" + for_display(e.what(), 200));
  }
  const DetailReading detail = read_product_detail(detail_file, screen_geometry(adb));
  ProductSnapshot snapshot = detail.snapshot;
  Json fields = detail.evidence(detail_file);
  record_evidence(output_dir, "fields", fields);

  if (collect_skus) {
    snapshot.skus = collect_sku_quotes(adb, output_dir);
    if (!snapshot.skus.empty()) {
      const bool main_price_shown = snapshot.price.has_value();
      // Only quotes of a selected, settled, not sold-out tile carry a price: an in-stock price.
      if (!snapshot.price) {
        snapshot.price = snapshot.lowest_price();
        if (snapshot.price) {
          fields["price"] =
              Json{{"value", *snapshot.price},
                   {"rule", "详情页没有主价（" + fields["price"].value("left_out", std::string()) +
                                "），取读到价格的规格里最低的一个"}};
        }
      }
      bool all_out = true;
      for (const SkuQuote& quote : snapshot.skus) all_out = all_out && quote.stock_status == "out_of_stock";
      if (all_out) {
        snapshot.stock_status = "out_of_stock";
        fields["stock_status"] = Json{{"value", "out_of_stock"}, {"rule", "每个规格都缺货"}};
      } else if (!main_price_shown && snapshot.stock_status != "out_of_stock" && snapshot.price) {
        // A page without a main price tells nothing about stock; its priced options do.
        snapshot.stock_status = "in_stock";
        fields["stock_status"] = Json{{"value", "in_stock"}, {"rule", "详情页没有主价，但有规格读到了价格"}};
      }
    }
  }
  record_evidence(output_dir, "fields", fields);
  say(adb, "采集完成：" + snapshot.title + " 价格=" + price_text(snapshot.price) +
               " 规格数=" + std::to_string(snapshot.skus.size()) + " 库存=" + snapshot.stock_status);
  return snapshot;
}

}  // namespace dewu

bool DewuSource::open_product(ADBController& adb, const std::string& entry_type,
                              const std::string& entry_value, const std::filesystem::path& output_dir) {
  return dewu::open_product(adb, entry_type, entry_value, output_dir).has_value();
}

std::optional<ProductSnapshot> DewuSource::collect(ADBController& adb,
                                                   const std::filesystem::path& output_dir,
                                                   bool collect_skus) {
  return dewu::collect(adb, output_dir, collect_skus);
}

}  // namespace qox::scraper
