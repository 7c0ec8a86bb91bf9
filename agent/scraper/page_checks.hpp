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

struct WaitOptions {
  std::string name;  // dumps are "{name}_{attempt:02d}.xml"
  int attempts = 8;
  double interval = 1.2;  // seconds (the phone's pause); after every failed attempt, the last one too
};

// Dumps the UI up to `attempts` times into output_dir/"{name}_NN.xml" until `predicate` holds;
// the predicate is not asked about a failed dump. Returns the satisfying dump, or nothing. A dump
// that is not the page waited for but a login wall or risk control (assert_page_usable) throws
// LoginRequired or RiskControlTriggered at once. Errors of dump_ui (a failed pull, a dump that is
// not UTF-8) pass through.
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const WaitOptions& options);
// The same with the options spelled out: wait_for(adb, dir, dewu_home_ready, "home", 8).
std::optional<std::filesystem::path> wait_for(ADBController& adb, const std::filesystem::path& output_dir,
                                              const PagePredicate& predicate, const std::string& name,
                                              int attempts = 8, double interval = 1.2);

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
// text) and a price (half-width "¥" before a digit) is the product page, usable whatever else it
// says (a review may well say "请稍后再试"); then only the texts of the dump's other windows, the
// dialogs and toasts over the page, are tested. A dump without such a window is tested whole, as
// raw text.
void assert_page_usable(const std::filesystem::path& ui_file);

}  // namespace qox::scraper
