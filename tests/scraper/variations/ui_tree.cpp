/*
 * Builds trees of views, rearranges them, writes them as a uiautomator XML dump and finds what a
 * tap at a point does. Each view owns its children by value, so a page is put together from the
 * inside out. Bounds are absolute, not relative to the parent, which is why shift and
 * clip_children walk the whole subtree. The tree stays in reference pixels throughout: write_dump
 * scales numbers only as it writes them, and tap_action expects an unscaled point.
 */
#include "scraper/variations/ui_tree.hpp"

#include <algorithm>
#include <cmath>

namespace qox::variations {
namespace {

// Line breaks and tabs become character references because an XML parser turns literal ones in an
// attribute into blanks. Working byte by byte in one pass keeps the "&" of an inserted entity from
// being escaped again; UTF-8 bytes pass through unchanged.
std::string escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
        out += "&#9;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char* flag(bool value) { return value ? "true" : "false"; }

// Rounds to the nearest pixel, halves away from zero: 75 at scale 1.5 is 112.5 and gives 113.
// Edges that two views share stay shared, since equal inputs round alike.
int scaled(int reference, double scale) { return static_cast<int>(std::lround(reference * scale)); }

// Appends the view and then its subtree, depth first. `index` is the position among siblings;
// `depth` matters only for the indent.
void write_node(std::string& out, const Ui& view, int index, const DumpStyle& style, int depth) {
  if (style.pretty) {
    out += "\n";
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  }
  out += "<node ";
  if (view.naf) out += "NAF=\"true\" ";
  std::string id = view.id;
  // An empty id stays empty instead of turning into a bare package prefix.
  if (!id.empty() && id.find(':') == std::string::npos) id = std::string(kAppPackage) + ":id/" + id;
  const Rect& b = view.bounds;
  out += "index=\"" + std::to_string(index) + "\" text=\"" + escaped(view.text) + "\" resource-id=\"" +
         escaped(id) + "\" class=\"" + view.cls + "\" package=\"" + view.package + "\" content-desc=\"" +
         escaped(view.desc) + "\" checkable=\"" + flag(view.checkable) + "\" checked=\"" +
         flag(view.checked) + "\" clickable=\"" + flag(view.clickable) + "\" enabled=\"" +
         flag(view.enabled) + "\" focusable=\"" + flag(view.focusable) + "\" focused=\"" +
         flag(view.focused) + "\" scrollable=\"" + flag(view.scrollable) + "\" long-clickable=\"" +
         flag(view.long_clickable) + "\" password=\"false\" " + "selected=\"" + flag(view.selected) +
         "\" bounds=\"[" + std::to_string(scaled(b.x1, style.scale)) + "," +
         std::to_string(scaled(b.y1, style.scale)) + "][" + std::to_string(scaled(b.x2, style.scale)) + "," +
         std::to_string(scaled(b.y2, style.scale)) + "]\"";
  // A leaf closes its own tag and returns here, so the closing tag below is written only for views
  // with children.
  if (view.children.empty()) {
    out += " />";
    return;
  }
  out += ">";
  int child_index = 0;
  for (const Ui& child : view.children) write_node(out, child, child_index++, style, depth + 1);
  if (style.pretty) {
    out += "\n";
    out.append(static_cast<std::size_t>(2 * depth), ' ');
  }
  out += "</node>";
}

// The deepest view under the point, as the path from `view` down to it.
bool path_to(const Ui& view, int x, int y, std::vector<const Ui*>& path) {
  // All four edges count as inside, so a point on an edge shared by two siblings lies in both. A
  // miss returns before anything is pushed, which keeps failed branches out of `path`; it also
  // rules out the children, even one reaching beyond its parent.
  if (!view.bounds.contains(x, y)) return false;
  path.push_back(&view);
  // Later siblings are drawn over earlier ones.
  for (auto child = view.children.rbegin(); child != view.children.rend(); ++child) {
    // The first sibling hit from the top ends the search, clickable or not: what it covers gets no
    // tap.
    if (path_to(*child, x, y, path)) return true;
  }
  return true;
}

// Parents come before their children; the parentheses tell a description from a text.
void collect_texts(const Ui& view, std::vector<std::string>& out) {
  if (!view.text.empty()) out.push_back(view.text);
  if (!view.desc.empty()) out.push_back("(" + view.desc + ")");
  for (const Ui& child : view.children) collect_texts(child, out);
}

}  // namespace

Ui text_view(std::string text, Rect bounds, std::string id) {
  Ui view;
  view.cls = "android.widget.TextView";
  view.text = std::move(text);
  view.bounds = bounds;
  view.id = std::move(id);
  return view;
}

Ui image_view(Rect bounds, std::string id, std::string desc) {
  Ui view;
  view.cls = "android.widget.ImageView";
  view.bounds = bounds;
  view.id = std::move(id);
  view.desc = std::move(desc);
  return view;
}

Ui layout(std::string cls, Rect bounds, std::vector<Ui> children, std::string id) {
  Ui view;
  view.cls = std::move(cls);
  view.bounds = bounds;
  view.children = std::move(children);
  view.id = std::move(id);
  return view;
}

// The action counts only together with `clickable`: tap_action passes over views without that
// flag.
Ui button(std::string cls, Rect bounds, std::string action, std::vector<Ui> children, std::string id) {
  Ui view = layout(std::move(cls), bounds, std::move(children), std::move(id));
  view.clickable = true;
  view.focusable = true;
  view.action = std::move(action);
  return view;
}

// The package is set on each view separately because Ui defaults to the app's package and children
// inherit nothing. Without buttons the frame is empty, so a tap there hits the window but yields
// no action.
Ui navigation_bar(int top, int bottom, bool buttons) {
  Ui frame = layout("android.widget.FrameLayout", {0, top, 1080, bottom}, {},
                    "com.android.systemui:id/navigation_bar_frame");
  frame.package = kSystemUiPackage;
  if (buttons) {
    const char* names[] = {"返回", "主屏幕", "最近"};
    const char* ids[] = {"back", "home", "recent_apps"};
    for (int i = 0; i < 3; ++i) {
      // Keys are 180 wide and start 330 apart: 120..300, 450..630 and 780..960, which leaves 120
      // free on either side of the 1080 width.
      Ui key = image_view({120 + 330 * i, top + 18, 300 + 330 * i, bottom - 10},
                          std::string("com.android.systemui:id/") + ids[i], names[i]);
      key.cls = "android.widget.ImageButton";
      key.clickable = true;
      key.package = kSystemUiPackage;
      key.action = std::string("system_") + ids[i];
      frame.children.push_back(std::move(key));
    }
  }
  Ui window = layout("android.widget.FrameLayout", {0, top, 1080, bottom}, {std::move(frame)});
  window.package = kSystemUiPackage;
  return window;
}

// Nothing in this window is clickable, so a tap on it is a hit with an empty action.
Ui status_bar(const std::string& clock) {
  Ui time = text_view(clock, {48, 20, 160, 70}, "com.android.systemui:id/clock");
  time.package = kSystemUiPackage;
  Ui battery = image_view({960, 26, 1030, 64}, "com.android.systemui:id/battery", "电池电量为 80%。");
  battery.package = kSystemUiPackage;
  Ui bar = layout("android.widget.FrameLayout", {0, 0, 1080, 84}, {std::move(time), std::move(battery)},
                  "com.android.systemui:id/status_bar");
  bar.package = kSystemUiPackage;
  Ui window = layout("android.widget.FrameLayout", {0, 0, 1080, 84}, {std::move(bar)});
  window.package = kSystemUiPackage;
  return window;
}

std::string write_dump(const std::vector<Ui>& windows, const DumpStyle& style) {
  std::string out = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>";
  if (style.pretty) out += "\n";
  out += "<hierarchy rotation=\"0\">";
  int index = 0;
  for (const Ui& window : windows) write_node(out, window, index++, style, 1);
  if (style.pretty) out += "\n";
  out += "</hierarchy>";
  return out;
}

// Positive dy moves down.
void shift(Ui& view, int dy) {
  view.bounds.y1 += dy;
  view.bounds.y2 += dy;
  for (Ui& child : view.children) shift(child, dy);
}

void clip_children(Ui& view, int y1, int y2) {
  std::vector<Ui> kept;
  for (Ui& child : view.children) {
    if (child.bounds.y2 <= y1 || child.bounds.y1 >= y2) continue;
    child.bounds.y1 = std::max(child.bounds.y1, y1);
    child.bounds.y2 = std::min(child.bounds.y2, y2);
    clip_children(child, y1, y2);
    // Moved only after its own children are clipped, since `child` is empty-handed from here on.
    kept.push_back(std::move(child));
  }
  view.children = std::move(kept);
}

std::string tap_action(const Ui& window, int x, int y, bool* hit) {
  std::vector<const Ui*> path;
  const bool inside = path_to(window, x, y, path);
  if (hit != nullptr) *hit = inside;
  // Walks from the deepest view outwards. The nearest clickable view decides even if its action is
  // empty, so it hides a clickable parent.
  for (auto view = path.rbegin(); view != path.rend(); ++view) {
    if ((*view)->clickable) return (*view)->action;
  }
  return {};
}

std::vector<std::string> visible_texts(const std::vector<Ui>& windows) {
  std::vector<std::string> out;
  for (const Ui& window : windows) collect_texts(window, out);
  return out;
}

// An estimate: "香水ab" at height 50 is 2 + 2 * 0.56 = 3.12 ems, times 50 * 0.8 is 124.8, cut to
// 124, plus 4 gives 128. Empty text gives 4.
int text_width(const std::string& text, int font_height) {
  double width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 character tells its length; three bytes or more count as a full
    // em.
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    width += length >= 3 ? 1.0 : 0.56;
    i += length;
  }
  return static_cast<int>(width * font_height * 0.8) + 4;
}

}  // namespace qox::variations
