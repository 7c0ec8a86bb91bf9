#pragma once
// The specification panel beyond its first look. Its options may lie in views that scroll: a row
// of capacities that runs past the screen's edge, a list of groups taller than the sheet (a
// lipstick's shades above its sizes). Android marks such a view scrollable only while it holds
// more than it shows, so a panel whose tiles lie in one is scrolled, slowly, a swipe at a time,
// and each look read, until a swipe shows no tile not seen before.
//
// Every tile found keeps where it lies in its views' content (its place with every view scrolled
// back where the panel opened), measured from tiles that two looks both show, so it can be brought
// back into view before its tap.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/scraper/extractors/dewu.hpp"
#include "agent/scraper/screen_geometry.hpp"

namespace qox::scraper {

class ADBController;

namespace dewu {

// A tile of the panel, the look that first showed it and where it lies in the content.
struct SurveyedTile {
  SkuTile tile;  // as that look read it; its group_y is in content coordinates
  std::filesystem::path dump;
  int content_x = 0;
  int content_y = 0;
  bool in_row = false;  // it lies in a row that scrolls sideways
};

struct PanelSurvey {
  std::vector<SurveyedTile> tiles;  // top rows first, left first, in content coordinates
  std::filesystem::path latest;     // the last look
  std::optional<std::array<int, 4>> list;  // the list of groups, when it scrolls up and down
  int scrolls = 0;                  // swipes made
};

// Every tile of the panel `panel` shows: the tiles of the first look and those its scrolling
// views reveal (at most a few swipes each). Looks are written as "sku_panel_scroll_NN.xml" in
// `output_dir`; a look that fails ends the scrolling with what was found.
PanelSurvey survey_panel(ADBController& adb, const std::filesystem::path& output_dir,
                         const std::filesystem::path& panel, const ScreenGeometry& geometry);

// The look that shows `tile`: `latest` when it does; else the view the tile lies in is scrolled
// toward it and looked at again, a few times at most ("{stem}_view_N.xml"). Nothing when the tile
// did not come into view.
std::optional<std::filesystem::path> bring_into_view(ADBController& adb, const std::filesystem::path& output_dir,
                                                     const PanelSurvey& survey, const SkuTile& tile,
                                                     const std::filesystem::path& latest, const std::string& stem,
                                                     const ScreenGeometry& geometry);

// The surveyed tile `tile` is (the same record), or nothing.
const SurveyedTile* surveyed(const PanelSurvey& survey, const SkuTile& tile);

}  // namespace dewu
}  // namespace qox::scraper
