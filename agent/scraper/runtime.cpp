#include "agent/scraper/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <set>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/base.hpp"
#include "agent/scraper/extractors/common.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/sleep.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

const std::string& value_of(const UiNode& node) { return node.text.empty() ? node.content_desc : node.text; }

bool has_value_in(const UiNode& node, const std::vector<std::string>& texts) {
  return std::find(texts.begin(), texts.end(), value_of(node)) != texts.end();
}

// The window test and the textless rule answer from the nodes with bounds alone, so the public
// per-file functions and the single-read pop-up pass share these two.
bool is_overlay(const NodeList& bounded) {
  return !bounded.empty() && bounded.size() <= static_cast<std::size_t>(app_tables().OVERLAY_MAX_NODES);
}

std::optional<Point> textless_close_center(const NodeList& bounded) {
  if (bounded.empty() ||
      bounded.size() > static_cast<std::size_t>(app_tables().POPUP_MAX_NODES_WHEN_TEXTLESS))
    return std::nullopt;
  for (const NodePtr& node : bounded) {
    if (!node->text.empty() || !node->content_desc.empty()) return std::nullopt;
  }
  NodePtr only;
  for (const NodePtr& node : bounded) {
    const bool control = ends_with(node->class_name, "Button") || ends_with(node->class_name, "TextView") ||
                         ends_with(node->class_name, "ImageView");
    if (!node->clickable || !control) continue;
    if (only) return std::nullopt;
    only = node;
  }
  if (!only) return std::nullopt;
  return center_from_node(only);
}

std::optional<Point> first_center_with_text(const NodeList& bounded, const std::vector<std::string>& texts) {
  for (const NodePtr& node : bounded) {
    if (has_value_in(*node, texts)) return center_from_node(node);
  }
  return std::nullopt;
}

bool raw_contains(const std::string& text, const std::vector<std::string>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](const std::string& k) { return text.find(k) != std::string::npos; });
}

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
    const std::string& value = value_of(*node);
    if (raw_contains(value, app_tables().DEWU_BUY_BUTTON_TEXTS)) buy.insert(node->window);
    if (price.contains(value)) priced.insert(node->window);
  }
  std::set<int> both;
  std::set_intersection(buy.begin(), buy.end(), priced.begin(), priced.end(),
                        std::inserter(both, both.end()));
  return both;
}

}  // namespace

void scaled_sleep(double seconds, bool fast_mode) {
  const double duration = fast_mode ? std::max(MIN_SLEEP_SECONDS, seconds * FAST_MODE_SCALE) : seconds;
  support::sleep_seconds(duration);
}

std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options) {
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%02d.xml", attempt);
    const std::filesystem::path ui_file = output_dir / (options.name + suffix);
    if (adb.dump_ui(ui_file)) {
      if (predicate(ui_file)) return ui_file;
      // A login or rate-limit page instead of the page waited for ends the attempt at once: no
      // number of further dumps, and no other way to the product, gets past it.
      assert_page_usable(ui_file);
    }
    scaled_sleep(options.interval, options.fast_mode);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name,
                                              int attempts, double interval, bool fast_mode) {
  WaitOptions options;
  options.name = name;
  options.attempts = attempts;
  options.interval = interval;
  options.fast_mode = fast_mode;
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
    return value_of(*node).find(app_tables().DEWU_DETAIL_PRICE_SIGN) != std::string::npos;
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
  if (raw_contains(tested, app_tables().DEWU_LOGIN_WALL_TEXTS)) throw LoginRequired(LOGIN_REQUIRED_MESSAGE);
  if (raw_contains(tested, app_tables().DEWU_RISK_CONTROL_TEXTS))
    throw RiskControlTriggered(RISK_CONTROL_MESSAGE);
}

double ScreenGeometry::scale() const {
  return width > 0 ? static_cast<double>(width) / app_tables().DEWU_REFERENCE_SCREEN_WIDTH : 1.0;
}

int ScreenGeometry::length(int reference_pixels) const {
  // A garbled `wm size` can make the factor huge: the result stays an int.
  const double scaled = std::round(reference_pixels * scale());
  return static_cast<int>(std::clamp(scaled, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

ScreenGeometry screen_geometry(ADBController& adb) {
  const auto [width, height] = adb.get_screen_size();
  ScreenGeometry geometry;
  geometry.width = width;
  geometry.height = height;
  return geometry;
}

bool _is_overlay_window(const std::filesystem::path& ui_file) {
  return is_overlay(collect_ui_nodes(ui_file));
}

std::optional<Point> _textless_popup_close_center(const std::filesystem::path& ui_file) {
  return textless_close_center(collect_ui_nodes(ui_file));
}

std::optional<Point> _popup_close_point(const std::filesystem::path& ui_file) {
  const DumpReading dump = read_dump_once(ui_file);

  for (const std::string& id : app_tables().POPUP_CLOSE_RESOURCE_IDS) {
    const auto first =
        std::find_if(dump.elements.begin(), dump.elements.end(),
                     [&](const DumpReading::Element& n) { return resource_id_matches(n.resource_id, id); });
    // A close control that is not laid out (no bounds) cannot be tapped; the next id may be.
    if (first != dump.elements.end() && first->bounds && !first->bounds->empty())
      return bounds_center(*first->bounds);
  }

  // Close texts also occur on ordinary pages ("知道了" on the detail page): they count only when
  // the dump is recognisably a pop-up.
  if (raw_contains(dump.text, app_tables().POPUP_SIGNATURE_TEXTS) || is_overlay(dump.bounded)) {
    if (auto point = first_center_with_text(dump.bounded, app_tables().POPUP_CLOSE_TEXTS)) return point;
  }

  return textless_close_center(dump.bounded);
}

int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds, bool fast_mode) {
  int dismissed = 0;
  for (int pass = 1; pass <= rounds; ++pass) {
    char name[40];
    std::snprintf(name, sizeof name, "popup_check_%02d.xml", pass);
    const std::filesystem::path ui_file = output_dir / name;
    if (!adb.dump_ui(ui_file)) break;
    const std::optional<Point> point = _popup_close_point(ui_file);
    if (!point) break;
    adb.tap(point->x, point->y);
    ++dismissed;
    scaled_sleep(1.0, fast_mode);
  }
  if (dismissed > 0) support::narrate("[popup] 关闭了 " + std::to_string(dismissed) + " 个弹窗");
  return dismissed;
}

bool dewu_detail_activity(ADBController& adb) {
  const std::optional<std::string> activity = adb.current_activity();
  if (!activity) return false;
  return raw_contains(*activity, app_tables().DEWU_DETAIL_ACTIVITY_KEYWORDS);
}

}  // namespace qox::scraper
