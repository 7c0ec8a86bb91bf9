#include "agent/scraper/runtime.hpp"

#include "agent/scraper/adb/controller.hpp"

namespace qox::scraper {

void scaled_sleep(double, bool) {}
std::optional<std::filesystem::path> wait_for(ADBController&, const std::filesystem::path&, const PagePredicate&,
                                              const WaitOptions&) {
  return std::nullopt;
}
bool dewu_home_ready(const std::filesystem::path&) { return false; }
bool dewu_search_page_ready(const std::filesystem::path&) { return false; }
bool dewu_detail_page_ready(const std::filesystem::path&) { return false; }
bool dewu_sku_panel_open(const std::filesystem::path&) { return false; }
bool login_wall_open(const std::filesystem::path&) { return false; }
bool risk_control_triggered(const std::filesystem::path&) { return false; }
void assert_page_usable(const std::filesystem::path&) {}
bool _is_overlay_window(const std::filesystem::path&) { return false; }
std::optional<Point> _textless_popup_close_center(const std::filesystem::path&) { return std::nullopt; }
int dismiss_popups(ADBController&, const std::filesystem::path&, int, bool) { return 0; }
bool dewu_detail_activity(ADBController&) { return false; }

}  // namespace qox::scraper
