#include "agent/scraper/page_checks.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <set>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/support/files.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

// The price sign of the tables in force followed by a digit, compiled once per sign and thread.
// The sign is data: every ASCII punctuation character in it is matched literally.
const support::Regex& price_pattern() {
  thread_local std::string sign;
  thread_local std::optional<support::Regex> pattern;
  const std::string& wanted = app_tables().DEWU_DETAIL_PRICE_SIGN;
  if (!pattern || sign != wanted) {
    std::string quoted;
    for (const char c : wanted) {
      if (static_cast<unsigned char>(c) < 0x80 && std::ispunct(static_cast<unsigned char>(c))) quoted += '\\';
      quoted += c;
    }
    pattern.emplace(quoted + "\\s*\\d");
    sign = wanted;
  }
  return *pattern;
}

// Windows that show the product page: a buy button (its id anywhere in the window, or a value
// holding a buy text) together with a price (the half-width yen sign before a digit; a "¥--"
// placeholder is no price).
std::set<int> product_page_windows(const DumpReading& dump) {
  const support::Regex& price = price_pattern();
  std::set<int> buy, priced;
  for (const DumpReading::Element& element : dump.elements) {
    for (const std::string& id : app_tables().DEWU_BUY_BUTTON_IDS) {
      if (resource_id_matches(element.resource_id, id)) buy.insert(element.window);
    }
  }
  for (const NodePtr& node : dump.bounded) {
    const std::string& value = node_value(*node);
    if (support::contains_any(value, app_tables().DEWU_BUY_BUTTON_TEXTS)) buy.insert(node->window);
    if (price.contains(value)) priced.insert(node->window);
  }
  std::set<int> both;
  std::set_intersection(buy.begin(), buy.end(), priced.begin(), priced.end(),
                        std::inserter(both, both.end()));
  return both;
}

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
      if (popups_closed < options.popup_taps) {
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
  // Only the half-width sign: a page still loading shows placeholders with the full-width one.
  const NodeList nodes = collect_ui_nodes(ui_file);
  return std::any_of(nodes.begin(), nodes.end(), [](const NodePtr& node) {
    return node_value(*node).find(app_tables().DEWU_DETAIL_PRICE_SIGN) != std::string::npos;
  });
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

bool login_wall_open(const std::filesystem::path& ui_file) {
  return ui_xml_contains(ui_file, app_tables().DEWU_LOGIN_WALL_TEXTS);
}

bool risk_control_triggered(const std::filesystem::path& ui_file) {
  return ui_xml_contains(ui_file, app_tables().DEWU_RISK_CONTROL_TEXTS);
}

void assert_page_usable(const std::filesystem::path& ui_file) {
  const DumpReading dump = read_dump_once(ui_file);
  const std::set<int> page = product_page_windows(dump);
  std::string tested = dump.text;
  if (!page.empty()) {
    // The product page itself is usable; what counts is what lies over it.
    tested.clear();
    for (const NodePtr& node : dump.bounded) {
      if (page.count(node->window) != 0) continue;
      tested += node->text + "\n" + node->content_desc + "\n";
    }
  }
  if (support::contains_any(tested, app_tables().DEWU_LOGIN_WALL_TEXTS))
    throw LoginRequired(LOGIN_REQUIRED_MESSAGE);
  if (support::contains_any(tested, app_tables().DEWU_RISK_CONTROL_TEXTS))
    throw RiskControlTriggered(RISK_CONTROL_MESSAGE);
}

}  // namespace qox::scraper
