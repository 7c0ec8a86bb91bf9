#include "agent/scraper/popups.hpp"

#include <algorithm>
#include <cstdio>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/screens.hpp"
#include "agent/support/narrate.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {
namespace {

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
    const bool control = node->class_name.ends_with("Button") || node->class_name.ends_with("TextView") ||
                         node->class_name.ends_with("ImageView");
    if (!node->clickable || !control) continue;
    if (only) return std::nullopt;
    only = node;
  }
  if (!only) return std::nullopt;
  return center_from_node(only);
}

std::optional<Point> first_center_with_text(const NodeList& bounded, const std::vector<std::string>& texts) {
  for (const NodePtr& node : bounded) {
    if (node_value_in(*node, texts)) return center_from_node(node);
  }
  return std::nullopt;
}

// The button of a dialog that declines it ("暂不更新", "以后再说"): a short text starting with a
// decline word. The accepting button ("立即更新", "去开启") is never one.
constexpr std::size_t DECLINE_TEXT_MAX_CHARS = 8;

std::optional<Point> declining_button(const NodeList& nodes) {
  const auto& t = app_tables();
  for (const NodePtr& node : nodes) {
    const std::string& value = node_value(*node);
    if (value.empty() || support::char_count(value) > DECLINE_TEXT_MAX_CHARS) continue;
    if (node_value_in(*node, t.POPUP_CLOSE_TEXTS)) return center_from_node(node);
    for (const std::string& prefix : t.POPUP_DECLINE_PREFIXES) {
      if (value.compare(0, prefix.size(), prefix) == 0) return center_from_node(node);
    }
  }
  return std::nullopt;
}

// A close control drawn as a bare image (no text, no description; an id the tables do not know):
// the one small clickable image of a dialog, at most a fifth of the dialog's width on each side.
// Its accepting button has a text, so it is never that.
std::optional<Point> lone_close_image(const NodeList& dialog) {
  std::int64_t left = 0, right = 0;
  bool first = true;
  for (const NodePtr& node : dialog) {
    left = first ? node->x1() : std::min<std::int64_t>(left, node->x1());
    right = first ? node->x2() : std::max<std::int64_t>(right, node->x2());
    first = false;
  }
  const std::int64_t limit = (right - left) / 5;
  NodePtr only;
  for (const NodePtr& node : dialog) {
    if (!node->clickable || !node->class_name.ends_with("ImageView") || !node->text.empty() ||
        !node->content_desc.empty())
      continue;
    if (std::int64_t{node->x2()} - node->x1() > limit || std::int64_t{node->y2()} - node->y1() > limit) continue;
    if (only) return std::nullopt;
    only = node;
  }
  if (!only) return std::nullopt;
  return center_from_node(only);
}

// A login or verification sheet is a wall, not a pop-up: a bare close image on it is no way past
// it (the page checks name it instead); a button that declines it is the app's own way on.
bool shows_a_wall(const NodeList& dialog) {
  const auto& t = app_tables();
  return std::any_of(dialog.begin(), dialog.end(), [&](const NodePtr& node) {
    return support::contains_any(node->text, t.DEWU_LOGIN_WALL_TEXTS) ||
           support::contains_any(node->text, t.DEWU_RISK_CONTROL_TEXTS);
  });
}

// A dialog in a window of its own over the page, whatever it says: its declining button, else its
// one bare close image (a wall's aside); the topmost dialog first. A dump of one small window is a
// dialog alone (some phones dump only the topmost window).
std::optional<Point> dialog_decline_point(const DumpReading& dump) {
  const ScreenParts parts = screen_parts(dump);
  for (auto dialog = parts.dialogs.rbegin(); dialog != parts.dialogs.rend(); ++dialog) {
    if (auto point = declining_button(dialog->nodes)) return point;
    if (shows_a_wall(dialog->nodes)) continue;
    if (auto point = lone_close_image(dialog->nodes)) return point;
  }
  if (parts.dialogs.empty() && is_overlay(dump.bounded)) return declining_button(dump.bounded);
  return std::nullopt;
}

}  // namespace

namespace testing {

bool is_overlay_window(const std::filesystem::path& ui_file) { return is_overlay(collect_ui_nodes(ui_file)); }

std::optional<Point> textless_popup_close_center(const std::filesystem::path& ui_file) {
  return textless_close_center(collect_ui_nodes(ui_file));
}

std::optional<Point> dialog_decline_center(const std::filesystem::path& ui_file) {
  return dialog_decline_point(read_dump_once(ui_file));
}

std::optional<Point> declining_button_center(const std::filesystem::path& ui_file) {
  return declining_button(collect_ui_nodes(ui_file));
}

}  // namespace testing

std::optional<Point> popup_close_point(const std::filesystem::path& ui_file) {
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
  const bool popup =
      support::contains_any(dump.text, app_tables().POPUP_SIGNATURE_TEXTS) || is_overlay(dump.bounded);
  if (popup) {
    if (auto point = first_center_with_text(dump.bounded, app_tables().POPUP_CLOSE_TEXTS)) return point;
  }

  if (auto point = dialog_decline_point(dump)) return point;
  // A pop-up drawn in the page's own window: its declining button, when the dump shows a pop-up.
  if (popup) {
    if (auto point = declining_button(dump.bounded)) return point;
  }
  return textless_close_center(dump.bounded);
}

int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds) {
  int dismissed = 0;
  for (int pass = 1; pass <= rounds; ++pass) {
    char name[40];
    std::snprintf(name, sizeof name, "popup_check_%02d.xml", pass);
    // The screen as the node last saw it serves the first pass, when nothing has touched it since.
    const std::optional<std::filesystem::path> ui_file = adb.look(output_dir / name, /*fresh=*/false);
    if (!ui_file) break;
    const std::optional<Point> point = popup_close_point(*ui_file);
    if (!point) break;
    adb.tap(point->x, point->y);
    ++dismissed;
  }
  if (dismissed > 0) support::narrate("[popup] 关闭了 " + std::to_string(dismissed) + " 个弹窗");
  return dismissed;
}

}  // namespace qox::scraper
