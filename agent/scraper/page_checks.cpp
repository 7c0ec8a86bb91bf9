#include "agent/scraper/page_checks.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/scraper/screens.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

bool shows_price_sign(const std::string& value) {
  const std::string& sign = app_tables().DEWU_DETAIL_PRICE_SIGN;
  return value.find("¥") != std::string::npos || value.find("￥") != std::string::npos ||
         value.find(sign) != std::string::npos;
}

// Windows that show the product page: a buy button (its id anywhere in the window, or a value
// holding a buy text) together with a price sign.
std::set<int> product_page_windows(const DumpReading& dump) {
  std::set<int> buy, priced;
  for (const DumpReading::Element& element : dump.elements) {
    for (const std::string& id : app_tables().DEWU_BUY_BUTTON_IDS) {
      if (resource_id_matches(element.resource_id, id)) buy.insert(element.window);
    }
  }
  for (const NodePtr& node : dump.bounded) {
    const std::string& value = node_value(*node);
    if (support::contains_any(value, app_tables().DEWU_BUY_BUTTON_TEXTS)) buy.insert(node->window);
    if (shows_price_sign(value)) priced.insert(node->window);
  }
  std::set<int> both;
  std::set_intersection(buy.begin(), buy.end(), priced.begin(), priced.end(),
                        std::inserter(both, both.end()));
  return both;
}

// A page's own text that says it is blocked is short ("操作过于频繁，请稍后再试", "本机号码一键登录"); a
// longer one is what users wrote (a review, a title) and proves nothing.
constexpr std::size_t BLOCK_TEXT_MAX_CHARS = 30;

}  // namespace

std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options) {
  const double start = adb.now();
  int popups_closed = 0;
  std::optional<std::filesystem::path> shown;  // the last look that showed the page
  std::optional<std::string> shown_text;       // and what it held, when the look before showed it too
  std::optional<std::filesystem::path> found;
  for (int look = 1; look <= options.looks && !found; ++look) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%02d.xml", look);
    const std::optional<std::filesystem::path> ui_file =
        adb.look(output_dir / (options.name + suffix), !(options.reuse_current && look == 1));
    bool page_there = false;
    if (ui_file) {
      if (popups_closed < options.popup_taps && (!options.popups_over || options.popups_over(*ui_file))) {
        if (const std::optional<Point> close = popup_close_point(*ui_file)) {
          adb.tap(close->x, close->y);
          ++popups_closed;
          continue;  // the screen changed: look again at once
        }
      }
      if (predicate(*ui_file)) {
        page_there = true;
        if (!options.complete || options.complete(*ui_file)) {
          found = ui_file;
          break;
        }
        // Half drawn, or simply without some part: a second look that finds it unchanged settles it.
        std::string text = support::read_file(*ui_file);
        if (shown && shown_text && *shown_text == text) {
          found = ui_file;
          break;
        }
        shown = ui_file;
        shown_text = std::move(text);
      } else {
        // A login or rate-limit page instead of the page waited for ends the attempt at once: no
        // number of further looks, and no other way to the product, gets past it.
        assert_page_usable(*ui_file);
      }
    }
    if (!page_there) shown_text.reset();
    if (look == options.looks || adb.now() - start >= options.deadline) break;
    adb.pause(options.poll);
  }
  if (popups_closed > 0) support::narrate("[popup] 关闭了 " + std::to_string(popups_closed) + " 个弹窗");
  if (found) return found;
  return shown;
}

std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name,
                                              int looks) {
  WaitOptions options;
  options.name = name;
  options.looks = looks;
  return wait_for(adb, output_dir, predicate, options);
}

bool dewu_home_ready(const std::filesystem::path& ui_file) {
  for (const std::string& id : app_tables().DEWU_HOME_SEARCH_RESOURCE_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  return find_node_center_any_text(ui_file, app_tables().DEWU_HOME_SEARCH_TEXTS).has_value();
}

bool dewu_search_page_ready(const std::filesystem::path& ui_file) {
  for (const std::string& id : app_tables().DEWU_SEARCH_INPUT_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  return false;
}

bool dewu_detail_page_ready(const std::filesystem::path& ui_file) {
  bool buy_button = false;
  for (const std::string& id : app_tables().DEWU_BUY_BUTTON_IDS) {
    if (find_node_by_resource_id(ui_file, id)) {
      buy_button = true;
      break;
    }
  }
  if (!buy_button && !ui_xml_contains(ui_file, app_tables().DEWU_BUY_BUTTON_TEXTS)) return false;
  // A price sign of either width (a page may draw the full-width one throughout), or the tables'
  // own sign; whether its amounts have arrived is the wait's completeness check.
  const NodeList nodes = collect_ui_nodes(ui_file);
  return std::any_of(nodes.begin(), nodes.end(),
                     [](const NodePtr& node) { return shows_price_sign(node_value(*node)); });
}

bool dewu_sku_panel_open(const std::filesystem::path& ui_file) {
  for (const std::string& id : app_tables().DEWU_SKU_PANEL_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  for (const std::string& id : app_tables().DEWU_SKU_ITEM_IDS) {
    if (find_node_by_resource_id(ui_file, id)) return true;
  }
  return false;
}

void assert_page_usable(const std::filesystem::path& ui_file) {
  const DumpReading dump = read_dump_once(ui_file);
  const std::set<int> page = product_page_windows(dump);
  const ScreenParts parts = screen_parts(dump);
  std::set<int> dialogs;
  for (const Dialog& dialog : parts.dialogs) dialogs.insert(dialog.window);
  // The product page itself is usable whatever its reviews say; what counts is a dialog or toast
  // over it, or a page that is no product page saying so in its own short texts.
  std::string tested;
  for (const NodePtr& node : dump.bounded) {
    if (page.count(node->window) != 0) continue;
    for (const std::string* text : {&node->text, &node->content_desc}) {
      if (dialogs.count(node->window) != 0 || support::char_count(*text) <= BLOCK_TEXT_MAX_CHARS)
        tested += *text + "\n";
    }
  }
  if (support::contains_any(tested, app_tables().DEWU_LOGIN_WALL_TEXTS))
    throw LoginRequired(LOGIN_REQUIRED_MESSAGE);
  if (support::contains_any(tested, app_tables().DEWU_RISK_CONTROL_TEXTS))
    throw RiskControlTriggered(RISK_CONTROL_MESSAGE);
}

}  // namespace qox::scraper
