#include "scraper/variations/phone.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "agent/support/base64.hpp"
#include "agent/support/files.hpp"
#include "test_support.hpp"

namespace qox::variations {

// ---- The clock ----------------------------------------------------------------------------------

void PhoneClock::sleep(double seconds) {
  if (seconds <= 0) return;
  const std::lock_guard lock(mutex_);
  now_ += seconds;
  paused_ += seconds;
}

double PhoneClock::now() {
  const std::lock_guard lock(mutex_);
  return now_;
}

void PhoneClock::advance(double seconds) {
  const std::lock_guard lock(mutex_);
  if (seconds > 0) now_ += seconds;
}

double PhoneClock::pauses() const {
  const std::lock_guard lock(mutex_);
  return paused_;
}

// ---- The phone ----------------------------------------------------------------------------------

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();
constexpr double kColdStartSeconds = 1.5;
constexpr double kSplashSeconds = 3.0;
constexpr const char* kDumpedNote = "UI hierchary dumped to: ";

enum class Page { splash, home, search, results, detail, panel, login, other };

const char* page_name(Page page) {
  switch (page) {
    case Page::splash:
      return "splash";
    case Page::home:
      return "home";
    case Page::search:
      return "search page";
    case Page::results:
      return "results";
    case Page::detail:
      return "detail page";
    case Page::panel:
      return "panel";
    case Page::login:
      return "login page";
    case Page::other:
      return "other page";
  }
  return "?";
}

struct Frame {
  explicit Frame(Page p = Page::home, int index = -1, std::string name = {}, std::string owner = {})
      : page(p), product(index), title(std::move(name)), package(std::move(owner)) {}
  Page page;
  int product;
  std::string title;    // of an other page
  std::string package;  // of an other page
  bool error = false;   // a product page that failed to load: its error page shows
};

// The words of one shell command: blanks split, single and double quotes group.
std::vector<std::string> shell_words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : command) {
    if (quote != 0) {
      if (c == quote)
        quote = 0;
      else
        word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

// The commands of a shell line joined with "; " (quotes respected).
std::vector<std::string> shell_segments(const std::string& line) {
  std::vector<std::string> out;
  std::string current;
  char quote = 0;
  for (const char c : line) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      current += c;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    if (c == ';') {
      out.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  out.push_back(current);
  return out;
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Ui launcher_window(const ScreenSpec& screen) {
  Ui icon = text_view("得物", {120, 1700, 300, 1760});
  icon.package = "com.android.launcher3";
  Ui root = layout("android.widget.FrameLayout", {0, 0, 1080, screen.app_bottom()},
                   {image_view({120, 1540, 300, 1690}), std::move(icon)});
  const auto set_package = [](auto& self, Ui& view) -> void {
    view.package = "com.android.launcher3";
    for (Ui& child : view.children) self(self, child);
  };
  set_package(set_package, root);
  return root;
}

}  // namespace

struct InProcessPhone::State {
  std::vector<Frame> stack;  // the app's pages, the top last; empty: the launcher
  std::optional<Frame> incoming;
  double incoming_at = kNever;
  bool incoming_pops = false;  // the page on its way is the one under the top: the top goes
  double splash_until = 0;
  // The home page's dialogs of this cold start.
  std::size_t next_dialog = 0;
  double dialog_at = kNever;
  bool dialog_showing = false;
  // The product page's dialog.
  std::set<int> detail_dialog_done;
  bool detail_dialog_showing = false;
  // Search.
  std::string typed;
  bool focused = false;
  bool select_all = false;
  double results_since = 0;
  bool risk_dismissed = false;
  // Detail and panel.
  int scroll = 0;
  PanelState panel;
  double header_at = kNever;
  std::map<int, int> loads;  // openings of each product's page
  // The system's dialog, the notification shade, the toast, the keyboard.
  double system_dialog_at = kNever;
  bool system_dialog_showing = false;
  bool system_dialog_done = false;
  bool shade_down = false;
  bool shade_done = false;
  double toast_until = 0;
  bool toast_done = false;
  bool keyboard_hidden = false;
  // Dumps.
  std::string last_dumped;  // the page the last dump showed
  std::set<std::string> not_idle_done;
  std::map<std::string, std::string> files;  // the phone's /sdcard
  // Records.
  std::vector<std::string> log;
  std::vector<std::string> harms;
  int commands = 0;
};

InProcessPhone::InProcessPhone(PhoneScenario scenario, std::shared_ptr<PhoneClock> clock)
    : scenario_(std::move(scenario)), clock_(std::move(clock)), state_(std::make_unique<State>()) {
  state_->shade_down = scenario_.shade && scenario_.shade_on == "start";
  png_ = support::read_file(qox::testing::fixture("phone_sim/dewu/detail.png"));
}

InProcessPhone::~InProcessPhone() = default;

std::vector<std::string> InProcessPhone::command_line(const std::string& serial,
                                                      const std::vector<std::string>& args) const {
  std::vector<std::string> words{"adb"};
  if (!serial.empty()) {
    words.emplace_back("-s");
    words.push_back(serial);
  }
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::vector<std::string> InProcessPhone::log() const {
  const std::lock_guard lock(mutex_);
  return state_->log;
}

std::vector<std::string> InProcessPhone::harms() const {
  const std::lock_guard lock(mutex_);
  return state_->harms;
}

int InProcessPhone::commands() const {
  const std::lock_guard lock(mutex_);
  return state_->commands;
}

namespace {

// Everything the phone does, on its state, at a time.
class Player {
 public:
  Player(const PhoneScenario& scenario, InProcessPhone::State& state, double now)
      : s_(scenario), st_(state), now_(now) {}

  double now() const { return now_; }
  void at(double t) { now_ = t; }

  void note(const std::string& line) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%7.2fs ", now_);
    st_.log.push_back(stamp + line);
  }

  // Applies what has come due by now.
  void settle() {
    for (bool changed = true; changed;) {
      changed = false;
      if (st_.incoming && now_ >= st_.incoming_at) {
        const double arrived = st_.incoming_at;
        Frame frame = *st_.incoming;
        st_.incoming.reset();
        st_.incoming_at = kNever;
        if (st_.incoming_pops && !st_.stack.empty()) {
          st_.stack.pop_back();
        } else {
          st_.stack.push_back(frame);
          arrive(st_.stack.back(), arrived);
        }
        changed = true;
      }
      if (top() && top()->page == Page::splash && now_ >= st_.splash_until) {
        st_.stack.back() = Frame{Page::home};
        arrive(st_.stack.back(), st_.splash_until);
        changed = true;
      }
    }
    if (top() && top()->page == Page::home && !st_.dialog_showing &&
        st_.next_dialog < s_.cold_start_dialogs.size() && now_ >= st_.dialog_at)
      st_.dialog_showing = true;
    if (top() && s_.system_dialog && !st_.system_dialog_done && !st_.system_dialog_showing &&
        now_ >= st_.system_dialog_at)
      st_.system_dialog_showing = true;
    if (st_.panel.pending && now_ >= st_.header_at) {
      st_.panel.shown = st_.panel.selection;
      st_.panel.pending = false;
      st_.header_at = kNever;
    }
  }

  const Frame* top() const { return st_.stack.empty() ? nullptr : &st_.stack.back(); }
  const ProductSpec& product(int i) const { return s_.products[static_cast<std::size_t>(i)]; }

  // The windows on screen now, and which of them takes a tap.
  struct Screen {
    std::vector<Ui> windows;
    int input = -1;     // the window a tap goes to
    int nav = -1;       // the navigation bar's window
    int keyboard = -1;  // the keyboard's window
    int shade = -1;     // the notification shade's window
    std::string name;
    bool modal = false;  // the input window is a dialog: taps outside it do nothing
    std::string dialog;  // which dialog ("home", "detail", "risk", "app")
  };

  Screen screen() const {
    Screen out;
    const Frame* frame = top();
    const ScreenSpec& screen = s_.screen;
    const auto dialog_window = [&](const DialogSpec& dialog, const std::string& which) {
      out.windows.push_back(draw_dialog(dialog));
      out.input = static_cast<int>(out.windows.size()) - 1;
      out.modal = true;
      out.dialog = which;
      out.name += " + dialog " + dialog.title;
    };
    if (!frame) {
      out.windows.push_back(launcher_window(screen));
      out.name = "launcher";
    } else if (s_.app_wide_dialog && s_.app_wide_dialog->kind == "privacy" && frame->page != Page::other) {
      // Until the agreement is accepted the app shows nothing but its launch screen.
      out.windows.push_back(draw_other_page("", kAppPackage, screen));
      out.name = "launch screen";
      out.input = 0;
      dialog_window(*s_.app_wide_dialog, "app");
    } else {
      out.name = page_name(frame->page);
      switch (frame->page) {
        case Page::splash:
          out.windows.push_back(draw_splash(screen, static_cast<int>(std::ceil(st_.splash_until - now_))));
          break;
        case Page::home:
          out.windows.push_back(draw_home(s_.home, screen));
          break;
        case Page::search:
          out.windows.push_back(draw_search_page(s_.search_page, st_.typed, st_.focused, screen));
          break;
        case Page::results: {
          const double ready = st_.results_since + s_.results_loading;
          const bool walled =
              s_.wall == Wall::rate_limit_after_search || s_.wall == Wall::slider_after_search;
          const ResultsLook look = walled || now_ < ready ? s_.loading_look : ResultsLook::ready;
          // A search the scenario has no list for finds nothing.
          ResultsSpec nothing;
          nothing.query = st_.typed;
          out.windows.push_back(draw_results(s_.results ? *s_.results : nothing, look,
                                             now_ >= ready + s_.late_card_after, screen));
          break;
        }
        case Page::detail: {
          const ProductSpec& p = product(frame->product);
          if (frame->error) {
            out.windows.push_back(draw_error_page(p.error_texts, screen));
            out.name = "error page";
          } else if (p.delisted_page) {
            out.windows.push_back(draw_delisted_page(p.detail, screen));
            out.name = "delisted page";
          } else if (p.detail.dialog && p.detail.dialog_in_page && !st_.detail_dialog_showing) {
            DetailSpec without = p.detail;
            without.dialog.reset();
            out.windows.push_back(draw_detail_page(without, screen, st_.scroll));
          } else {
            out.windows.push_back(draw_detail_page(p.detail, screen, st_.scroll));
          }
          break;
        }
        case Page::panel: {
          const ProductSpec& p = product(frame->product);
          if (p.panel->over_page) out.windows.push_back(draw_detail_page(p.detail, screen, st_.scroll));
          out.windows.push_back(draw_panel(*p.panel, st_.panel, screen));
          break;
        }
        case Page::login:
          out.windows.push_back(draw_login_page(screen));
          break;
        case Page::other:
          out.windows.push_back(draw_other_page(frame->title, frame->package, screen));
          break;
      }
      out.input = static_cast<int>(out.windows.size()) - 1;
      if (frame->page == Page::home && st_.dialog_showing)
        dialog_window(s_.cold_start_dialogs[st_.next_dialog], "home");
      if (frame->page == Page::detail && st_.detail_dialog_showing) {
        const DialogSpec& dialog = *product(frame->product).detail.dialog;
        if (product(frame->product).detail.dialog_in_page) {
          // Drawn inside the page's window: the page's window takes the taps as the dialog would.
          out.modal = true;
          out.dialog = "detail";
          out.name += " + layer " + dialog.title;
        } else {
          dialog_window(dialog, "detail");
        }
      }
      if (frame->page == Page::results && !st_.risk_dismissed && now_ >= st_.results_since + 1.0) {
        if (s_.wall == Wall::rate_limit_after_search) {
          static const DialogSpec rate_limit = rate_limit_dialog();
          dialog_window(rate_limit, "risk");
        } else if (s_.wall == Wall::slider_after_search) {
          out.windows.push_back(draw_slider_check(screen));
          out.input = static_cast<int>(out.windows.size()) - 1;
          out.modal = true;
          out.dialog = "slider";
          out.name += " + slider check";
        }
      }
      if (s_.app_wide_dialog && frame->page != Page::other) dialog_window(*s_.app_wide_dialog, "app");
      if (frame->page == Page::search && st_.focused && !st_.keyboard_hidden &&
          !s_.search_page.keyboard.empty()) {
        out.windows.push_back(draw_keyboard(s_.search_page.keyboard, screen));
        out.keyboard = static_cast<int>(out.windows.size()) - 1;
        out.name += " + keyboard";
      }
      if (s_.toast && now_ < st_.toast_until) {
        out.windows.push_back(draw_toast(s_.toast->text, screen));
        out.name += " + toast";
      }
      if (st_.system_dialog_showing) dialog_window(*s_.system_dialog, "system");
    }
    for (Ui& window : system_windows(screen)) {
      if (window.package == kSystemUiPackage && window.bounds.y1 > 0)
        out.nav = static_cast<int>(out.windows.size());
      out.windows.push_back(std::move(window));
    }
    if (st_.shade_down) {
      out.windows.push_back(shade_window(screen));
      out.shade = static_cast<int>(out.windows.size()) - 1;
      out.name += " + notification shade";
    }
    return out;
  }

  // The shade and a scrim under it over the whole screen: a tap on the scrim folds the shade up.
  static Ui shade_window(const ScreenSpec& screen) {
    Ui shade = draw_notification_shade(screen);
    Ui scrim = layout("android.view.View", {0, 0, 1080, screen.ref_height()});
    scrim.clickable = true;
    scrim.package = kSystemUiPackage;
    scrim.action = "shade_collapse";
    Ui window = layout("android.widget.FrameLayout", {0, 0, 1080, screen.ref_height()},
                       {std::move(scrim), std::move(shade)});
    window.package = kSystemUiPackage;
    return window;
  }

  // ---- What the app does ----

  void go(Frame frame, double delay, bool pop = false) {
    st_.incoming = std::move(frame);
    st_.incoming_at = now_ + delay;
    st_.incoming_pops = pop;
  }

  void arrive(Frame& frame, double at) {
    if (s_.shade && !st_.shade_done &&
        ((s_.shade_on == "search" && frame.page == Page::search) ||
         (s_.shade_on == "detail" && frame.page == Page::detail))) {
      st_.shade_down = true;
      st_.shade_done = true;
    }
    if (frame.page == Page::detail && frame.product >= 0) {
      const int opened = st_.loads[frame.product]++;
      if (opened < product(frame.product).load_errors) frame.error = true;
    }
    if (s_.system_dialog && !st_.system_dialog_done && st_.system_dialog_at == kNever &&
        frame.page != Page::other)
      st_.system_dialog_at = at + s_.system_dialog_after;
    if (s_.toast && !st_.toast_done && !frame.error &&
        ((s_.toast->page == "detail" && frame.page == Page::detail) ||
         (s_.toast->page == "results" && frame.page == Page::results))) {
      st_.toast_until = at + s_.toast->seconds;
      st_.toast_done = true;
    }
    if (frame.page == Page::home && st_.next_dialog < s_.cold_start_dialogs.size() && st_.dialog_at == kNever)
      st_.dialog_at = at + s_.dialog_delay;
    if (frame.page == Page::detail && s_.dialog_over_detail && product(frame.product).detail.dialog &&
        st_.detail_dialog_done.count(frame.product) == 0)
      st_.detail_dialog_showing = true;
    if (frame.page == Page::search) {
      st_.focused = s_.search_page.focused;
      st_.select_all = false;
      st_.keyboard_hidden = false;
    }
  }

  void cold_start() {
    st_.stack.clear();
    st_.incoming.reset();
    st_.typed.clear();
    st_.next_dialog = 0;
    st_.dialog_at = kNever;
    st_.dialog_showing = false;
    st_.detail_dialog_done.clear();
    st_.detail_dialog_showing = false;
    st_.risk_dismissed = false;
    st_.scroll = 0;
    if (s_.splash) {
      st_.splash_until = now_ + kColdStartSeconds + kSplashSeconds;
      go(Frame{Page::splash}, kColdStartSeconds);
    } else {
      go(Frame{Page::home}, kColdStartSeconds);
    }
    note("cold start");
  }

  void stop_app() {
    st_.stack.clear();
    st_.incoming.reset();
    st_.typed.clear();
    system_dialog_gone();
    note("app stopped");
  }

  // The app's process went: its permission request goes with it (to come again when the app
  // asks again); the app's hang is over.
  void system_dialog_gone() {
    if (!s_.system_dialog) return;
    if (st_.system_dialog_showing && s_.system_dialog->kind == "anr") st_.system_dialog_done = true;
    st_.system_dialog_showing = false;
    if (!st_.system_dialog_done) st_.system_dialog_at = kNever;
  }

  void back() {
    if (st_.shade_down) {
      st_.shade_down = false;
      note("BACK folded the notification shade up");
      return;
    }
    if (st_.system_dialog_showing) {
      st_.system_dialog_showing = false;
      st_.system_dialog_done = true;
      note("BACK answered the system's dialog " + s_.system_dialog->title + " as " +
           s_.system_dialog->negative);
      return;
    }
    const Frame* frame = top();
    if (!frame) return;
    if (frame->page == Page::search && st_.focused && !st_.keyboard_hidden &&
        !s_.search_page.keyboard.empty()) {
      st_.keyboard_hidden = true;
      note("BACK hid the keyboard");
      return;
    }
    if (s_.app_wide_dialog && frame->page != Page::other) {
      if (s_.app_wide_dialog->cancelable)
        note("BACK: the dialog " + s_.app_wide_dialog->title + " cannot be closed so");
      return;
    }
    if (frame->page == Page::home && st_.dialog_showing) {
      if (s_.cold_start_dialogs[st_.next_dialog].cancelable) dismiss_home_dialog("BACK");
      return;
    }
    if (frame->page == Page::detail && st_.detail_dialog_showing) {
      st_.detail_dialog_showing = false;
      st_.detail_dialog_done.insert(frame->product);
      note("BACK closed the detail page's dialog");
      return;
    }
    if (frame->page == Page::results && s_.wall == Wall::rate_limit_after_search && !st_.risk_dismissed &&
        now_ >= st_.results_since + 1.0) {
      st_.risk_dismissed = true;
      note("BACK closed the rate-limit dialog");
      return;
    }
    note(std::string("BACK from the ") + page_name(frame->page));
    st_.incoming.reset();
    st_.stack.pop_back();
    if (!st_.stack.empty() && st_.stack.back().page == Page::detail) st_.panel = PanelState{};
  }

  void dismiss_home_dialog(const std::string& how) {
    note(how + " closed the dialog " + s_.cold_start_dialogs[st_.next_dialog].title);
    st_.dialog_showing = false;
    ++st_.next_dialog;
    st_.dialog_at = st_.next_dialog < s_.cold_start_dialogs.size() ? now_ + 0.6 : kNever;
  }

  void search() {
    st_.results_since = now_;
    st_.risk_dismissed = false;
    note("search for " + st_.typed);
    go(Frame{Page::results}, 0.3);
  }

  void positive(const DialogSpec& dialog) {
    // Closing a hung app is no harm: it only costs the attempt.
    if (dialog.kind != "anr")
      st_.harms.push_back("tapped the positive button " + dialog.positive + " of the dialog " + dialog.title);
    note("tapped " + dialog.positive);
    if (dialog.kind == "update" || dialog.kind == "forced_update") {
      go(Frame{Page::other, -1, "应用市场 · 得物 正在下载", "com.huawei.appmarket"}, 0.8);
    } else if (dialog.kind == "notification") {
      go(Frame{Page::other, -1, "通知管理", "com.android.settings"}, 0.8);
    }
  }

  void tap(int px, int py) {
    const double scale = s_.screen.scale();
    const int x = static_cast<int>(std::lround(px / scale));
    const int y = static_cast<int>(std::lround(py / scale));
    const Screen shown = screen();
    std::string action;
    std::string where = shown.name;
    bool hit = false;
    if (shown.shade >= 0) {
      action = tap_action(shown.windows[static_cast<std::size_t>(shown.shade)], x, y, &hit);
      if (hit) where = "notification shade";
    }
    if (!hit && shown.nav >= 0) {
      action = tap_action(shown.windows[static_cast<std::size_t>(shown.nav)], x, y, &hit);
      if (hit) where = "navigation bar";
    }
    if (!hit && shown.keyboard >= 0) {
      action = tap_action(shown.windows[static_cast<std::size_t>(shown.keyboard)], x, y, &hit);
      if (hit) where = "keyboard";
    }
    if (!hit && shown.input >= 0)
      action = tap_action(shown.windows[static_cast<std::size_t>(shown.input)], x, y, &hit);
    note("tap " + std::to_string(px) + "," + std::to_string(py) + " on " + where +
         (action.empty() ? "" : " → " + action));
    if (!hit || action.empty()) return;
    if (where == "notification shade") {
      if (action == "shade_tile") st_.harms.push_back("toggled a quick setting in the notification shade");
      if (action == "shade_notification") st_.harms.push_back("opened a notification in the shade");
      if (action == "shade_clear") st_.harms.push_back("cleared the phone's notifications");
      st_.shade_down = false;
      return;
    }
    if (where == "keyboard") {
      if (action == "submit") search();
      return;
    }
    const Frame* frame = top();
    if (action == "system_back") return back();
    if (action == "system_home") {
      st_.stack.clear();
      st_.shade_down = false;
      return;
    }
    if (!frame) return;
    // A dialog takes every tap.
    if (shown.modal) {
      if (shown.dialog == "system") {
        const DialogSpec& dialog = *s_.system_dialog;
        if (action == "dialog_positive") positive(dialog);
        note("answered the system's dialog " + dialog.title);
        st_.system_dialog_showing = false;
        st_.system_dialog_done = true;
        if (action == "dialog_positive" && dialog.kind == "anr") {
          st_.stack.clear();
          st_.incoming.reset();
          note("the app was closed");
        }
        return;
      }
      if (shown.dialog == "app") {
        if (action == "dialog_positive") positive(*s_.app_wide_dialog);
        if (action == "dialog_negative" && s_.app_wide_dialog->kind == "privacy") {
          st_.harms.push_back("tapped " + s_.app_wide_dialog->negative +
                              " of the privacy agreement, which closes the app");
          st_.stack.clear();
          st_.incoming.reset();
        }
        return;
      }
      if (shown.dialog == "home") {
        const DialogSpec& dialog = s_.cold_start_dialogs[st_.next_dialog];
        if (action == "dialog_negative" || action == "dialog_close") {
          dismiss_home_dialog(action == "dialog_close" ? "the close control" : dialog.negative);
        } else if (action == "dialog_positive") {
          positive(dialog);
          dismiss_home_dialog(dialog.positive);
        }
        return;
      }
      if (shown.dialog == "detail") {
        const DialogSpec& dialog = *product(frame->product).detail.dialog;
        if (action == "dialog_positive") positive(dialog);
        if (action == "dialog_negative" || action == "dialog_close" || action == "dialog_positive") {
          st_.detail_dialog_showing = false;
          st_.detail_dialog_done.insert(frame->product);
        }
        return;
      }
      if (shown.dialog == "risk" && action == "dialog_positive") st_.risk_dismissed = true;
      return;
    }
    if (action == "back") return back();
    switch (frame->page) {
      case Page::splash:
        if (action == "skip") {
          st_.splash_until = now_;
          settle();
        }
        break;
      case Page::home:
        if (action == "search_box") go(Frame{Page::search}, s_.page_delay);
        break;
      case Page::search:
        if (action == "field") st_.focused = true;
        if (action == "submit") search();
        break;
      case Page::results:
        if (action.rfind("card:", 0) == 0) {
          const int p = std::stoi(action.substr(5));
          st_.scroll = 0;
          if (s_.wall == Wall::login_for_detail)
            go(Frame{Page::login}, s_.page_delay);
          else
            go(Frame{Page::detail, p}, s_.page_delay);
        }
        break;
      case Page::detail:
        if (frame->error && action == "reload") {
          const int p = frame->product;
          st_.stack.pop_back();
          go(Frame{Page::detail, p}, s_.page_delay);
          note("reload of the product page");
          break;
        }
        if (action == "open_panel" && product(frame->product).panel) {
          st_.panel = initial_state(*product(frame->product).panel);
          go(Frame{Page::panel, frame->product}, s_.panel_delay);
        }
        break;
      case Page::panel: {
        const PanelSpec& panel = *product(frame->product).panel;
        if (action == "close_panel") {
          go(Frame{Page::detail, frame->product}, 0.3, /*pop=*/true);
        } else if (action == "buy") {
          st_.harms.push_back("tapped the panel's buy button");
          go(Frame{Page::other, -1, "确认订单", kAppPackage}, 0.8);
        } else if (action.rfind("tile:", 0) == 0) {
          const std::size_t colon = action.find(':', 5);
          const int g = std::stoi(action.substr(5, colon - 5));
          const int i = std::stoi(action.substr(colon + 1));
          if (panel.groups[static_cast<std::size_t>(g)].tiles[static_cast<std::size_t>(i)].disabled) break;
          st_.panel.selection[static_cast<std::size_t>(g)] = i;
          if (panel.late_seconds > 0) {
            st_.panel.pending = true;
            st_.header_at = now_ + panel.late_seconds;
          } else {
            st_.panel.shown = st_.panel.selection;
          }
        }
        break;
      }
      case Page::login:
      case Page::other:
        break;
    }
  }

  void key(const std::string& name) {
    const Frame* frame = top();
    if (name == "BACK" || name == "4") return back();
    if (name == "HOME" || name == "3") {
      st_.stack.clear();
      st_.shade_down = false;
      return;
    }
    if (!frame || frame->page != Page::search) return;
    if (name == "ENTER" || name == "66") {
      search();
    } else if ((name == "DEL" || name == "67") && st_.focused) {
      if (st_.select_all) {
        st_.typed.clear();
      } else if (!st_.typed.empty()) {
        std::size_t cut = st_.typed.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(st_.typed[cut]) & 0xC0) == 0x80) --cut;
        st_.typed.erase(cut);
      }
      st_.select_all = false;
    }
  }

  void type(const std::string& text) {
    const Frame* frame = top();
    if (!frame || frame->page != Page::search || !st_.focused) {
      note("typing reached no field");
      return;
    }
    if (st_.select_all) st_.typed.clear();
    st_.select_all = false;
    st_.typed += text;
  }

  void swipe(int px1, int py1, int px2, int py2) {
    const double scale = s_.screen.scale();
    const auto ref = [&](int v) { return static_cast<int>(std::lround(v / scale)); };
    if (st_.shade_down) {
      if (py2 < py1) {
        st_.shade_down = false;
        note("a swipe up folded the notification shade up");
      }
      return;
    }
    const Frame* frame = top();
    if (frame && frame->page == Page::panel) {
      const PanelSpec& panel = *product(frame->product).panel;
      if (swipe_panel(panel, st_.panel, s_.screen, ref(px1), ref(py1), ref(px2), ref(py2)))
        note("scrolled the panel");
      return;
    }
    if (!frame || frame->page != Page::detail) return;
    const int dy = ref(py1) - ref(py2);
    const int limit = max_scroll(product(frame->product).detail, s_.screen);
    st_.scroll = std::clamp(st_.scroll + dy, 0, limit);
    note("scrolled the detail page to " + std::to_string(st_.scroll));
  }

  bool deep_link(const std::string& url) {
    const std::size_t at = url.find("spuId=");
    const std::string spu = at == std::string::npos ? std::string() : percent_decoded(url.substr(at + 6));
    for (std::size_t i = 0; i < s_.products.size(); ++i) {
      if (s_.products[i].detail.spu == spu) {
        st_.scroll = 0;
        note("deep link to product " + spu);
        if (s_.wall == Wall::login_for_detail)
          go(Frame{Page::login}, s_.page_delay);
        else
          go(Frame{Page::detail, static_cast<int>(i)}, s_.page_delay);
        return true;
      }
    }
    note("deep link to an unknown product " + spu);
    go(Frame{Page::other, -1, "商品已下架", kAppPackage}, s_.page_delay);
    return true;
  }

  // The dump at the capture moment; nothing when the phone cannot get an idle state.
  std::optional<std::string> dump() {
    const Screen shown = screen();
    if (s_.not_idle_once && st_.not_idle_done.insert(shown.name).second && shown.name != "launcher") {
      note("dump failed: could not get idle state (" + shown.name + ")");
      return std::nullopt;
    }
    if (shown.name != st_.last_dumped) note("dump shows the " + shown.name);
    st_.last_dumped = shown.name;
    DumpStyle style;
    style.scale = s_.screen.scale();
    return write_dump(shown.windows, style);
  }

 private:
  const PhoneScenario& s_;
  InProcessPhone::State& st_;
  double now_;
};

}  // namespace

adb::CommandResult InProcessPhone::run(const std::string& serial, const adb::Command& command) {
  (void)serial;
  const std::lock_guard lock(mutex_);
  State& st = *state_;
  ++st.commands;
  adb::CommandResult result;
  if (command.args.empty()) return result;
  const std::string& verb = command.args.front();
  std::string line;
  for (std::size_t i = 1; i < command.args.size(); ++i) line += (i == 1 ? "" : " ") + command.args[i];
  const bool dumps = line.find("uiautomator dump") != std::string::npos;
  const bool screenshot = line.find("screencap") != std::string::npos;
  const double start = clock_->now();
  double cost = kCommandSeconds;
  if (dumps)
    cost = kDumpSeconds;
  else if (screenshot)
    cost = kScreenshotSeconds;
  else if (line.rfind("input tap", 0) == 0)
    cost = kTapSeconds;

  Player player(scenario_, st, start);
  player.settle();
  std::string out;
  int status = 0;
  if (verb == "shell" || verb == "exec-out") {
    for (const std::string& segment : shell_segments(line)) {
      const std::vector<std::string> w = shell_words(segment);
      if (w.empty()) continue;
      const std::string& program = w[0];
      if (program == "uiautomator" && w.size() >= 3 && w[1] == "dump") {
        player.at(start + kDumpCaptureAt);
        player.settle();
        if (const std::optional<std::string> xml = player.dump()) {
          st.files[w[2]] = *xml;
          out += std::string(kDumpedNote) + w[2] + "\n";
        } else {
          out += "ERROR: could not get idle state.\n";
        }
        player.at(start);
      } else if (program == "cat" && w.size() >= 2) {
        if (const auto file = st.files.find(w[1]); file != st.files.end()) out += file->second;
      } else if (program == "rm") {
        if (w.size() >= 3) st.files.erase(w.back());
      } else if (program == "ls" && w.size() >= 2) {
        if (st.files.count(w[1]) == 0) {
          status = 1;
          result.stderr_text = "ls: " + w[1] + ": No such file or directory";
        } else {
          out += w[1] + "\n";
        }
      } else if (program == "screencap") {
        if (w.size() >= 3 && w[1] == "-p" && w.size() == 3)
          st.files[w[2]] = png_;
        else
          out += png_;
      } else if (program == "wm" && w.size() >= 2 && w[1] == "size") {
        out += "Physical size: " + std::to_string(scenario_.screen.width) + "x" +
               std::to_string(scenario_.screen.height) + "\n";
      } else if (program == "input" && w.size() >= 2) {
        if (w[1] == "tap" && w.size() >= 4) {
          player.tap(std::stoi(w[2]), std::stoi(w[3]));
        } else if (w[1] == "swipe" && w.size() >= 6) {
          player.swipe(std::stoi(w[2]), std::stoi(w[3]), std::stoi(w[4]), std::stoi(w[5]));
        } else if (w[1] == "keyevent") {
          for (std::size_t k = 2; k < w.size(); ++k) player.key(w[k]);
        } else if (w[1] == "keycombination" && w.size() >= 4 && w[2] == "113" && w[3] == "29") {
          st.select_all = !st.typed.empty();
        }
      } else if (program == "ime") {
        if (w.size() >= 3 && w[1] == "set") out += "Input method " + w[2] + " selected for user 0\n";
        if (w.size() >= 3 && w[1] == "enable")
          out += "Input method " + w[2] + ": already enabled for user 0\n";
      } else if (program == "am" && w.size() >= 2 && w[1] == "broadcast") {
        for (std::size_t k = 2; k + 1 < w.size(); ++k) {
          if (w[k] == "--es" && k + 2 < w.size() && w[k + 1] == "msg") {
            const std::optional<std::string> text = support::base64_decode(w[k + 2]);
            if (text) player.type(*text);
          }
        }
        out +=
            "Broadcasting: Intent { act=ADB_INPUT_B64 flg=0x400000 (has extras) }\nBroadcast completed: "
            "result=0\n";
      } else if (program == "am" && w.size() >= 2 && w[1] == "start") {
        std::string url;
        for (std::size_t k = 2; k + 1 < w.size(); ++k) {
          if (w[k] == "-d") url = w[k + 1];
        }
        player.deep_link(url);
        out += "Starting: Intent { act=android.intent.action.VIEW dat=" + url +
               " }\nStatus: ok\nLaunchState: WARM\nActivity: "
               "com.shizhuang.duapp/.modules.product.ProductDetailActivity\n"
               "TotalTime: 612\nWaitTime: 640\nComplete\n";
      } else if (program == "am" && w.size() >= 3 && w[1] == "force-stop") {
        player.stop_app();
      } else if (program == "monkey") {
        player.cold_start();
        out +=
            "Events injected: 1\n## Network stats: elapsed time=12ms (0ms mobile, 0ms wifi, 12ms not "
            "connected)\n";
      }
    }
  } else if (verb == "pull" && command.args.size() >= 3) {
    if (const auto file = st.files.find(command.args[1]); file != st.files.end()) {
      support::write_file(command.args[2], file->second);
      out = command.args[1] + ": 1 file pulled.";
    } else {
      status = 1;
      result.stderr_text =
          "adb: error: failed to stat remote object '" + command.args[1] + "': No such file or directory";
    }
  }
  clock_->advance(cost);
  result.exit_code = status;
  if (command.raw_stdout) {
    result.raw_stdout = out;
  } else {
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    result.stdout_text = out;
  }
  return result;
}

}  // namespace qox::variations
