#include "agent/scraper/screens.hpp"

#include <algorithm>
#include <map>

#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/extractors/node_filters.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

// The system draws its bars (status, navigation) in windows of their own: no page, no dialog.
constexpr std::string_view SYSTEM_UI_PACKAGE = "com.android.systemui";
// Texts shown when a page is not known: this many, each this short.
constexpr std::size_t SHOWN_TEXTS = 3;
constexpr std::size_t SHOWN_TEXT_CHARS = 20;
constexpr std::size_t TITLE_CHARS = 30;

bool laid_out(const UiNode& node) { return node.bounds.size() == 4 && node_area(node) > 0; }

// A control of a dialog rather than its title: a close or decline text, or a short clickable text.
bool button_text(const UiNode& node) {
  const std::string& value = node_value(node);
  const auto& t = app_tables();
  if (node_value_in(node, t.POPUP_CLOSE_TEXTS)) return true;
  for (const std::string& prefix : t.POPUP_DECLINE_PREFIXES) {
    if (value.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return node.clickable && support::char_count(value) <= 6;
}

std::string dialog_title(const NodeList& nodes) {
  NodePtr best;
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    if (support::char_count(value) < 2 || button_text(*node)) continue;
    if (!best || node->y1() < best->y1()) best = node;
  }
  return best ? for_display(node_value(*best), TITLE_CHARS) : std::string();
}

// The specification panel drawn as a sheet in a window of its own is part of the page, no dialog.
bool sheet_window(const NodeList& nodes) {
  const auto& t = app_tables();
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodePtr& node) {
    return match_any_resource_id(*node, t.DEWU_SKU_PANEL_IDS) ||
           match_any_resource_id(*node, t.DEWU_SKU_ITEM_IDS);
  });
}

}  // namespace

ScreenParts screen_parts(const DumpReading& dump) {
  std::map<int, NodeList> windows;
  for (const NodePtr& node : dump.bounded) {
    if (!laid_out(*node) || node->package == SYSTEM_UI_PACKAGE) continue;
    windows[node->window].push_back(node);
  }
  ScreenParts parts;
  if (windows.empty()) return parts;
  // The page is the window that covers most of the screen (a dialog's window is its own size,
  // however many views it holds); of two as large, the one with more views.
  const auto area = [](const NodeList& nodes) {
    std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const UiNode& n = *nodes[i];
      x1 = i == 0 ? n.x1() : std::min<std::int64_t>(x1, n.x1());
      y1 = i == 0 ? n.y1() : std::min<std::int64_t>(y1, n.y1());
      x2 = i == 0 ? n.x2() : std::max<std::int64_t>(x2, n.x2());
      y2 = i == 0 ? n.y2() : std::max<std::int64_t>(y2, n.y2());
    }
    return (x2 - x1) * (y2 - y1);
  };
  int page = windows.begin()->first;
  for (const auto& [window, nodes] : windows) {
    if (sheet_window(nodes)) continue;
    const std::int64_t a = area(nodes);
    const std::int64_t best = area(windows[page]);
    if (a > best || (a == best && nodes.size() > windows[page].size()) || sheet_window(windows[page])) page = window;
  }
  parts.page_window = page;
  parts.page = windows[page];
  for (const auto& [window, nodes] : windows) {
    if (window == page || sheet_window(nodes)) continue;
    parts.dialogs.push_back(Dialog{window, nodes, dialog_title(nodes)});
  }
  return parts;
}

std::optional<std::string> page_name(const std::filesystem::path& ui_file) {
  const DumpReading dump = read_dump_once(ui_file);
  const auto& t = app_tables();
  const auto any_id = [&](const std::vector<std::string>& ids) {
    return std::any_of(dump.elements.begin(), dump.elements.end(), [&](const DumpReading::Element& e) {
      return std::any_of(ids.begin(), ids.end(),
                         [&](const std::string& id) { return resource_id_matches(e.resource_id, id); });
    });
  };
  if (dewu_sku_panel_open(ui_file)) return "规格面板";
  if (any_id(t.DEWU_BUY_BUTTON_IDS) || dewu_detail_page_ready(ui_file)) return "商品详情页";
  // The home page's feed shows product cards too; a results page keeps the search field on top.
  if (dewu_home_ready(ui_file)) return "首页";
  if (any_id(t.DEWU_SEARCH_ACCURATE_TITLE_IDS) || any_id(t.DEWU_SEARCH_WATERFALL_TITLE_IDS))
    return "搜索结果页";
  if (dewu_search_page_ready(ui_file)) return "搜索页";
  std::string texts;
  for (const NodePtr& node : dump.bounded) texts += node_value(*node) + "\n";
  if (support::contains_any(texts, t.DEWU_LOGIN_WALL_TEXTS)) return "登录页";
  if (support::contains_any(texts, t.DEWU_RISK_CONTROL_TEXTS)) return "验证页";
  const bool launcher =
      !dump.bounded.empty() && std::all_of(dump.bounded.begin(), dump.bounded.end(), [](const NodePtr& n) {
        return n->package.rfind("com.android.launcher", 0) == 0 || n->package == SYSTEM_UI_PACKAGE;
      });
  if (launcher) return "手机桌面（得物没有打开）";
  return std::nullopt;
}

std::string describe_screen(const std::filesystem::path& ui_file) {
  const DumpReading dump = read_dump_once(ui_file);
  ScreenParts parts = screen_parts(dump);
  const std::optional<std::string> page = page_name(ui_file);
  // A dump of one small window that is no page the node knows shows a dialog alone.
  if (!page && parts.dialogs.empty() && parts.page_window &&
      parts.page.size() <= static_cast<std::size_t>(app_tables().OVERLAY_MAX_NODES)) {
    parts.dialogs.push_back(Dialog{*parts.page_window, parts.page, dialog_title(parts.page)});
    parts.page.clear();
  }
  if (!parts.dialogs.empty()) {
    const Dialog& top = parts.dialogs.back();
    const std::string dialog = top.title.empty() ? std::string("一个没有文字的") : "『" + top.title + "』";
    if (page) return *page + "被" + dialog + "对话框挡住";
    return "屏幕上是" + dialog + "对话框";
  }
  if (page) return "屏幕上是" + *page;
  std::string shown;
  std::size_t n = 0;
  for (const NodePtr& node : parts.page) {
    const std::string& value = node_value(*node);
    if (value.empty() || n == SHOWN_TEXTS) continue;
    shown += (shown.empty() ? "" : " / ") + for_display(value, SHOWN_TEXT_CHARS);
    ++n;
  }
  if (shown.empty()) return "屏幕上是一个认不出、也没有文字的页面";
  return "屏幕上是一个认不出的页面（『" + shown + "』）";
}

}  // namespace qox::scraper
