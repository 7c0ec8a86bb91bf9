#pragma once
// The target app's pages recognised in UI dumps: the waits for a page, the page predicates, and
// the login wall and risk control that end an attempt. Nothing here keeps state between calls;
// every check reads the dump file it is given.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qox::scraper {

class ADBController;

// Messages of the two blocked-page errors (LoginRequired, RiskControlTriggered in price_source.hpp).
inline const std::string LOGIN_REQUIRED_MESSAGE = "得物要求登录，请在设备上重新登录采集账号";
inline const std::string RISK_CONTROL_MESSAGE = "命中得物风控，需要降低采集频率或人工过验证";

// Takes a dump path, answers whether the page it shows is the one waited for.
using PagePredicate = std::function<bool(const std::filesystem::path& ui_file)>;

// A wait for a page: it looks at the screen until the page is there, as long as it takes and no
// longer than its deadline. Nothing is slept on the chance that a page has drawn by then.
struct WaitOptions {
  std::string name;        // looks are "{name}_{NN}.xml"
  int looks = 8;           // at most this many looks (a replay of kept looks, whose clock stands still,
                           // ends here)
  double deadline = 30.0;  // seconds of phone time (ADBController::now) from the wait's start
  double poll = 0.5;       // pause before looking again at a screen that is not ready yet
  // A pop-up over the screen is closed (popup_close_point) before the page is judged, up to this
  // many times; the look after a close comes at once.
  int popup_taps = 0;
  // Pop-ups are closed only over a page this holds for (none: over any page). A wait right after a
  // navigation leaves a pop-up of the page it left alone: the screen is about to change, and a tap
  // aimed at it could land on whatever comes next.
  PagePredicate popups_over;
  // The page is there but may be half drawn: it counts once this holds too, or once two looks in
  // a row show the same page unchanged (a page that stays the same is drawn). At the end of the
  // wait, the last look that showed the page is taken as it is.
  PagePredicate complete;
  // The first look may be the current one (nothing touched the screen since it was taken).
  bool reuse_current = false;
};

// Looks at the screen into output_dir/"{name}_NN.xml" until `predicate` holds (and the page is
// complete, see WaitOptions); the predicate is not asked about a failed dump. Returns the look
// that showed the page, or nothing. A look that is not the page waited for but a login wall or risk
// control (assert_page_usable) throws LoginRequired or RiskControlTriggered at once. Errors of the
// dump (a failed pull, a dump that is not UTF-8) pass through. Narrates "[popup] 关闭了 {n} 个弹窗"
// when it closed pop-ups.
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options);
// The same with the usual options: wait_for(adb, dir, dewu_home_ready, "home", 8).
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name,
                                              int looks = 8);

// Page predicates; each reads the dump anew. DumpError on an unreadable dump.
bool dewu_home_ready(const std::filesystem::path& ui_file);
bool dewu_search_page_ready(const std::filesystem::path& ui_file);
// A buy button (id or text) and a node with bounds whose value holds a yen sign, half- or
// full-width (a page may draw the full-width one throughout).
bool dewu_detail_page_ready(const std::filesystem::path& ui_file);
bool dewu_sku_panel_open(const std::filesystem::path& ui_file);

// Throws LoginRequired (tested first), then RiskControlTriggered, with the messages above.
// A window (top-level node) that shows the product's buy button (id, or a value holding a buy
// text) and a yen sign is the product page, usable whatever else it says (a review may well say
// "请稍后再试"). Of the dump's other windows, a dialog or toast over the page is tested whole; a page
// that is no product page only by its short texts (at most 30 characters: what the app says of
// itself, not what users wrote).
void assert_page_usable(const std::filesystem::path& ui_file);

}  // namespace qox::scraper
