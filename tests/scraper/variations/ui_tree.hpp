#pragma once
// Views as a phone lays them out, and the uiautomator dump Android's dumper writes of them: nested
// nodes in Android's attribute order, one line, one top-level node per window (the app's page,
// a dialog over it, the system bars). Pages are drawn in the target app's reference pixels (a
// 1080-wide screen) and written scaled to the phone's screen, as the app's density-independent
// layout is.
#include <optional>
#include <string>
#include <vector>

namespace qox::variations {

inline constexpr const char* kAppPackage = "com.shizhuang.duapp";
inline constexpr const char* kSystemUiPackage = "com.android.systemui";

struct Rect {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;
  bool contains(int x, int y) const { return x >= x1 && x <= x2 && y >= y1 && y <= y2; }
  int cx() const { return (x1 + x2) / 2; }
  int cy() const { return (y1 + y2) / 2; }
  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  bool operator==(const Rect&) const = default;
};

// One view. `id` is the short name of an id of the target app ("tvName" is written
// "com.shizhuang.duapp:id/tvName"); an id holding ":" is written as it is ("android:id/content").
struct Ui {
  std::string cls = "android.widget.FrameLayout";
  std::string id;
  std::string text;
  std::string desc;
  Rect bounds;
  bool checkable = false;
  bool checked = false;
  bool clickable = false;
  bool enabled = true;
  bool focusable = false;
  bool focused = false;
  bool scrollable = false;
  bool long_clickable = false;
  bool selected = false;
  bool naf = false;
  std::string package = kAppPackage;
  // What a tap on this view does on the in-process phone ("" for nothing). Never written.
  std::string action;
  std::vector<Ui> children;
};

// Builders for the usual views.
Ui text_view(std::string text, Rect bounds, std::string id = {});
Ui image_view(Rect bounds, std::string id = {}, std::string desc = {});
Ui layout(std::string cls, Rect bounds, std::vector<Ui> children = {}, std::string id = {});
// A clickable container with `action`.
Ui button(std::string cls, Rect bounds, std::string action, std::vector<Ui> children = {},
          std::string id = {});

// The system's navigation bar as its own window: three buttons, or the thin bar of gesture
// navigation; `top` is its upper edge in reference pixels.
Ui navigation_bar(int top, int bottom, bool buttons);
// The status bar window with its clock.
Ui status_bar(const std::string& clock);

// How a dump is written.
struct DumpStyle {
  double scale = 1.0;   // reference pixels to the phone's
  bool pretty = false;  // two-blank indents and line breaks between tags, as some tools write
};

// The dump of these windows, in order.
std::string write_dump(const std::vector<Ui>& windows, const DumpStyle& style = {});

// Moves a view and everything in it by dy.
void shift(Ui& view, int dy);
// Keeps of `view`'s children only what shows inside the rows y1..y2 (a list's viewport): views
// wholly outside go, views partly outside keep their visible part, as uiautomator reports a view's
// visible bounds.
void clip_children(Ui& view, int y1, int y2);

// The action of what a tap at (x, y) (reference pixels) hits in `window`: the deepest view under
// the point, then the nearest clickable view holding it; "" when that view has no action or no
// clickable view is hit. `hit` is set when the point lies in the window at all.
std::string tap_action(const Ui& window, int x, int y, bool* hit = nullptr);

// Every text and description of the windows, for descriptions of a failure.
std::vector<std::string> visible_texts(const std::vector<Ui>& windows);

// A text's width in reference pixels at a font height (CJK characters a full em, others about half).
int text_width(const std::string& text, int font_height);

}  // namespace qox::variations
