#pragma once
// The screen geometry the target app's tables are scaled to, and the small operations the
// navigation flow runs between its steps: scaled sleeps, waits for a page, page predicates,
// login-wall and risk-control checks, and pop-up dismissal. Nothing here keeps state between
// calls; every operation works on dump files that the controller writes into the attempt folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/utils.hpp"

namespace qox::scraper {

class ADBController;

// ---- Target app ----------------------------------------------------------------------------
// Its tables (resource ids, screen texts, bands, fixed points, pop-up tables) live in
// app_tables.hpp and are read through app_tables(), the tables in force on this thread.

// The phone's screen, and the tables' pixels drawn on it. The app lays its pages out in
// density-independent units and phones differ mainly in density, so a page drawn on a screen w
// pixels wide is the reference page scaled by w / DEWU_REFERENCE_SCREEN_WIDTH on both axes (a taller screen
// shows more below, not a stretched page). All scaling of target-app pixels goes through here.
struct ScreenGeometry {
  int width = app_tables().DEWU_REFERENCE_SCREEN_WIDTH;
  int height = app_tables().DEWU_REFERENCE_SCREEN_HEIGHT;

  double scale() const;
  // A reference coordinate or distance on this screen, rounded to the nearest pixel.
  int length(int reference_pixels) const;
  Band band(Band reference) const { return {length(reference.top), length(reference.bottom)}; }
  Point point(Point reference) const { return {length(reference.x), length(reference.y)}; }
  bool operator==(const ScreenGeometry&) const = default;
};

// ---- Timing and pop-ups --------------------------------------------------------------------

inline constexpr double FAST_MODE_SCALE = 0.35;
inline constexpr double MIN_SLEEP_SECONDS = 0.15;
// Messages of the two blocked-page errors (LoginRequired, RiskControlTriggered in base.hpp).
inline const std::string LOGIN_REQUIRED_MESSAGE = "得物要求登录，请在设备上重新登录采集账号";
inline const std::string RISK_CONTROL_MESSAGE = "命中得物风控，需要降低采集频率或人工过验证";

// ---- Operations ----------------------------------------------------------------------------

// Sleeps through support::sleep_seconds; in fast mode max(MIN_SLEEP_SECONDS, seconds * FAST_MODE_SCALE).
void scaled_sleep(double seconds, bool fast_mode = false);

// Takes a dump path, answers whether the page it shows is the one waited for.
using PagePredicate = std::function<bool(const std::filesystem::path& ui_file)>;

struct WaitOptions {
  std::string name;  // dumps are "{name}_{attempt:02d}.xml"
  int attempts = 8;
  double interval = 1.2;  // seconds, scaled; slept after every failed attempt, the last one too
  bool fast_mode = false;
};

// Dumps the UI up to `attempts` times into output_dir/"{name}_NN.xml" until `predicate` holds;
// the predicate is not asked about a failed dump. Returns the satisfying dump, or nothing. A dump
// that is not the page waited for but a login wall or risk control (assert_page_usable) throws
// LoginRequired or RiskControlTriggered at once. Errors of dump_ui (a failed pull, a dump that is
// not UTF-8) pass through.
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options);
// The same with the options spelled out (designated initializers that leave members out do not
// pass -Wextra): wait_for(adb, dir, dewu_home_ready, "home", 8, 1.2, fast_mode).
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name,
                                              int attempts = 8, double interval = 1.2,
                                              bool fast_mode = false);

// Page predicates; each reads the dump anew. DumpError on an unreadable dump.
bool dewu_home_ready(const std::filesystem::path& ui_file);
bool dewu_search_page_ready(const std::filesystem::path& ui_file);
// A buy button (id or text) and a node with bounds whose value holds the half-width "¥".
bool dewu_detail_page_ready(const std::filesystem::path& ui_file);
bool dewu_sku_panel_open(const std::filesystem::path& ui_file);

// Raw substring tests on the dump text.
bool login_wall_open(const std::filesystem::path& ui_file);
bool risk_control_triggered(const std::filesystem::path& ui_file);
// Throws LoginRequired (tested first), then RiskControlTriggered, with the messages above.
// A window (top-level node) that shows the product's buy button (id, or a value holding a buy
// text) and a price (half-width "¥" before a digit) is the product page, usable whatever else it says (a
// review may well say "请稍后再试"); then only the texts of the dump's other windows, the dialogs and toasts
// over the page, are tested. A dump without such a window is tested whole, as raw text.
void assert_page_usable(const std::filesystem::path& ui_file);

// The screen the phone draws the app on (the controller's `wm size`, asked once per scrape).
ScreenGeometry screen_geometry(ADBController& adb);

// The dump shows a window of its own: 1 to OVERLAY_MAX_NODES nodes with bounds.
bool _is_overlay_window(const std::filesystem::path& ui_file);
// Centre of the only clickable Button/TextView/ImageView of a text-free dump of at most
// POPUP_MAX_NODES_WHEN_TEXTLESS nodes with bounds; nothing otherwise.
std::optional<Point> _textless_popup_close_center(const std::filesystem::path& ui_file);

// The point one pop-up pass taps, trying in order: (a) the first node of each close id, taken
// when it has bounds; (b) the first node with bounds whose value is a close text, only when the
// dump holds a signature text or is a pop-up window; (c) the textless pop-up's button. Nothing
// when no way gives one. Reads and parses the dump once for all three ways.
std::optional<Point> _popup_close_point(const std::filesystem::path& ui_file);

// Up to `rounds` passes of dump ("popup_check_NN.xml"), find a close point, tap, sleep 1.0 s
// (scaled). Stops at a failed dump or a pass without a pop-up. Narrates
// "[popup] 关闭了 {n} 个弹窗" when it tapped. Returns the number of taps. A failed tap throws.
int dismiss_popups(ADBController& adb, const std::filesystem::path& output_dir, int rounds = 3,
                   bool fast_mode = false);

// The resumed activity's name contains "ProductDetail". Nothing in the flow calls it.
bool dewu_detail_activity(ADBController& adb);

}  // namespace qox::scraper
