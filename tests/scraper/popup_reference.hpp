#pragma once
// The pop-up pass's choice of a point built from the per-file dump queries, one read and parse
// per question (up to ten per pass). popup_close_point answers from one read; tests compare the
// two on every dump, and the benchmark measures the difference.
#include <filesystem>
#include <optional>

#include "agent/scraper/dump_reader.hpp"
#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/screen_geometry.hpp"

namespace qox::testing {

inline std::optional<scraper::Point> popup_close_point_by_queries(const std::filesystem::path& ui_file) {
  using namespace qox::scraper;
  for (const std::string& id : app_tables().POPUP_CLOSE_RESOURCE_IDS) {
    const auto hit = find_node_by_resource_id(ui_file, id);
    if (hit && hit->center) return hit->center;
  }
  if (ui_xml_contains(ui_file, app_tables().POPUP_SIGNATURE_TEXTS) ||
      scraper::testing::is_overlay_window(ui_file)) {
    if (auto point = find_node_center_any_text(ui_file, app_tables().POPUP_CLOSE_TEXTS)) return point;
  }
  if (auto point = scraper::testing::dialog_decline_center(ui_file)) return point;
  if (ui_xml_contains(ui_file, app_tables().POPUP_SIGNATURE_TEXTS) ||
      scraper::testing::is_overlay_window(ui_file)) {
    if (auto point = scraper::testing::declining_button_center(ui_file)) return point;
  }
  return scraper::testing::textless_popup_close_center(ui_file);
}

}  // namespace qox::testing
