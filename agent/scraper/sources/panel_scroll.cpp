#include "agent/scraper/sources/panel_scroll.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/attempt_files.hpp"

namespace qox::scraper::dewu {

namespace {

namespace fs = std::filesystem;

// Swipes along one scrolling view to reveal what it holds beyond its edge, and to bring a tile
// back into view; slow, so that the view moves by the swipe's length and does not fling on.
constexpr int VIEW_SCROLLS = 6;
constexpr int INTO_VIEW_SWIPES = 4;
constexpr int SWIPE_MILLISECONDS = 600;
// Tops of one row in two looks differ by at most this much (a move measured a few pixels off).
constexpr int ROW_TOLERANCE = 8;
// Edges of a view on any phone's screen lie well within this, in pixels.
constexpr int FAR_OFF_SCREEN = 1'000'000;

struct Box {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  int mid_x() const { return static_cast<int>((std::int64_t{x1} + x2) / 2); }
  int mid_y() const { return static_cast<int>((std::int64_t{y1} + y2) / 2); }
  bool operator==(const Box&) const = default;
};

Box box_of(const std::array<int, 4>& b) { return {b[0], b[1], b[2], b[3]}; }

// A look whose edges lie far past any screen is read as it is, never scrolled: its places say
// nothing a swipe could use (and sums of them could overflow).
bool on_a_screen(const std::vector<SkuTile>& tiles) {
  const auto near = [](int v) { return v > -FAR_OFF_SCREEN && v < FAR_OFF_SCREEN; };
  return std::all_of(tiles.begin(), tiles.end(), [&](const SkuTile& tile) {
    return std::all_of(tile.bounds.begin(), tile.bounds.end(), near) &&
           (!tile.scroller || std::all_of(tile.scroller->begin(), tile.scroller->end(), near));
  });
}

// A scroller that holds one row of tiles scrolls sideways; one holding several rows, up and down.
bool one_row(const std::vector<SkuTile>& tiles, const Box& scroller) {
  std::optional<int> top;
  int count = 0;
  for (const SkuTile& tile : tiles) {
    if (!tile.scroller || !(box_of(*tile.scroller) == scroller)) continue;
    ++count;
    const int half = (tile.bounds[3] - tile.bounds[1]) / 2;
    if (!top) top = tile.bounds[1];
    if (std::abs(tile.bounds[1] - *top) > half) return false;
  }
  return count > 0;
}

// How far a view's content moved between two looks (positive: up, or to the left), from the
// tiles both show once each: the most common move, nothing without such a tile.
std::optional<int> content_moved(const std::vector<SkuTile>& before, const std::vector<SkuTile>& after,
                                 bool sideways) {
  const auto once = [](const std::vector<SkuTile>& tiles, const std::string& spec) -> const SkuTile* {
    const SkuTile* found = nullptr;
    for (const SkuTile& tile : tiles) {
      if (tile.spec != spec) continue;
      if (found) return nullptr;
      found = &tile;
    }
    return found;
  };
  std::map<int, int> moves;
  for (const SkuTile& tile : before) {
    const SkuTile* a = once(before, tile.spec);
    const SkuTile* b = once(after, tile.spec);
    if (!a || !b) continue;
    // A tile cut by the view's edge is narrower than it is: its far edge says how it moved.
    const int from = sideways ? a->bounds[2] : a->bounds[3];
    const int to = sideways ? b->bounds[2] : b->bounds[3];
    ++moves[from - to];
  }
  if (moves.empty()) return std::nullopt;
  return std::max_element(moves.begin(), moves.end(), [](const auto& a, const auto& b) {
           return a.second < b.second;
         })->first;
}

// Swipes a view's content by `distance` (positive: up, or to the left), at most most of its size.
void swipe_view(ADBController& adb, const Box& view, int distance, bool sideways) {
  const int size = sideways ? view.width() : view.height();
  const int limit = size * 3 / 5;
  distance = std::clamp(distance, -limit, limit);
  const int from = (sideways ? view.mid_x() : view.mid_y()) + distance / 2;
  const int to = from - distance;
  if (sideways) {
    adb.swipe(from, view.mid_y(), to, view.mid_y(), SWIPE_MILLISECONDS);
  } else {
    adb.swipe(view.mid_x(), from, view.mid_x(), to, SWIPE_MILLISECONDS);
  }
}

bool capacity_like(const std::string& group) {
  const auto& groups = app_tables().DEWU_SKU_CAPACITY_GROUPS;
  return group.empty() || std::find(groups.begin(), groups.end(), group) != groups.end();
}

// A tile wholly inside its scrolling view (a tile the view's edge cuts shows a part only).
bool whole(const SkuTile& tile) {
  if (!tile.scroller) return true;
  const Box view = box_of(*tile.scroller);
  return tile.bounds[0] >= view.x1 && tile.bounds[2] <= view.x2 && tile.bounds[1] >= view.y1 &&
         tile.bounds[3] <= view.y2;
}

class Survey {
 public:
  Survey(ADBController& adb, const fs::path& output_dir, const ScreenGeometry& geometry)
      : adb_(adb), output_dir_(output_dir), geometry_(geometry) {}

  PanelSurvey run(const fs::path& panel) {
    out_.latest = panel;
    std::vector<SkuTile> now = extract_sku_tiles(panel, geometry_);
    take(now, panel);
    survey_rows(now);
    for (const SkuTile& tile : now) {
      if (tile.scroller && !one_row(now, box_of(*tile.scroller))) out_.list = tile.scroller;
    }
    for (int step = 0; out_.list && step < VIEW_SCROLLS; ++step) {
      const Box list = box_of(*out_.list);
      swipe_view(adb_, list, list.height() / 2, false);
      const std::optional<std::vector<SkuTile>> next = look();
      if (!next) break;
      const int moved = content_moved(now, *next, false).value_or(list.height() / 2);
      if (moved == 0) break;
      dy_ += moved;
      now = *next;
      const bool found = take(now, out_.latest);
      const bool found_in_rows = survey_rows(now);
      if (!found && !found_in_rows) break;
    }
    std::stable_sort(out_.tiles.begin(), out_.tiles.end(), [](const SurveyedTile& a, const SurveyedTile& b) {
      return std::tie(a.content_y, a.content_x) < std::tie(b.content_y, b.content_x);
    });
    return std::move(out_);
  }

 private:
  std::optional<std::vector<SkuTile>> look() {
    const fs::path file = output_dir_ / ("sku_panel_scroll_" + two_digits(++out_.scrolls) + ".xml");
    const std::optional<fs::path> dump = adb_.look(file);
    if (!dump) return std::nullopt;
    out_.latest = *dump;
    std::vector<SkuTile> tiles = extract_sku_tiles(*dump, geometry_);
    if (!on_a_screen(tiles)) return std::nullopt;
    return tiles;
  }

  // The key of the row whose top lies at `top` in the content: a row already met within a few
  // pixels (a measured move may be off by as much) is that row.
  int row_key(int top) const {
    for (const auto& [key, dx] : rows_dx_) {
      if (std::abs(key - top) <= ROW_TOLERANCE) return key;
    }
    return top;
  }

  // Adds the tiles of a look not seen before, in content coordinates; true when there was one.
  bool take(const std::vector<SkuTile>& tiles, const fs::path& dump) {
    bool added = false;
    for (SkuTile tile : tiles) {
      SurveyedTile entry;
      entry.in_row = tile.scroller && one_row(tiles, box_of(*tile.scroller));
      const auto row = entry.in_row ? rows_dx_.find(row_key(tile.scroller->at(1) + dy_)) : rows_dx_.end();
      entry.content_x = tile.bounds[0] + (row != rows_dx_.end() ? row->second : 0);
      entry.content_y = tile.bounds[1] + dy_;
      // The group's label may have scrolled out above: the tile belongs to the label nearest above.
      if (!tile.group.empty()) {
        tile.group_y += dy_;
      } else {
        for (const SurveyedTile& known : out_.tiles) {
          if (!known.tile.group.empty() && known.tile.group_y <= entry.content_y &&
              (tile.group.empty() || known.tile.group_y > tile.group_y)) {
            tile.group = known.tile.group;
            tile.group_y = known.tile.group_y;
          }
        }
      }
      const int height = tile.bounds[3] - tile.bounds[1];
      const bool seen = std::any_of(out_.tiles.begin(), out_.tiles.end(), [&](const SurveyedTile& known) {
        return known.tile.spec == tile.spec && known.tile.group == tile.group &&
               std::abs(known.content_y - entry.content_y) <= height;
      });
      if (seen) continue;
      entry.tile = std::move(tile);
      entry.dump = dump;
      out_.tiles.push_back(std::move(entry));
      added = true;
    }
    return added;
  }

  // Scrolls sideways, to its end, each row of options (of a capacity group, or of a panel without
  // labels) this look shows for the first time.
  bool survey_rows(std::vector<SkuTile>& now) {
    bool added = false;
    std::vector<Box> rows;
    for (const SkuTile& tile : now) {
      if (!tile.scroller || !one_row(now, box_of(*tile.scroller))) continue;
      const Box row = box_of(*tile.scroller);
      const SurveyedTile* known = surveyed_at(tile);
      if (rows_dx_.count(row_key(row.y1 + dy_)) != 0 || std::find(rows.begin(), rows.end(), row) != rows.end() ||
          !known || !capacity_like(known->tile.group))
        continue;
      rows.push_back(row);
    }
    for (const Box& row : rows) {
      int& dx = rows_dx_[row.y1 + dy_];
      for (int step = 0; step < VIEW_SCROLLS; ++step) {
        swipe_view(adb_, row, row.width() / 2, true);
        const std::optional<std::vector<SkuTile>> next = look();
        if (!next) return added;
        const int moved = content_moved(now, *next, true).value_or(row.width() / 2);
        if (moved == 0) break;
        dx += moved;
        now = *next;
        if (!take(now, out_.latest)) break;
        added = true;
      }
    }
    return added;
  }

  const SurveyedTile* surveyed_at(const SkuTile& tile) const {
    for (const SurveyedTile& known : out_.tiles) {
      if (known.tile.spec == tile.spec && std::abs(known.content_y - (tile.bounds[1] + dy_)) <= ROW_TOLERANCE)
        return &known;
    }
    return nullptr;
  }

  ADBController& adb_;
  const fs::path& output_dir_;
  const ScreenGeometry& geometry_;
  PanelSurvey out_;
  int dy_ = 0;                  // how far the list of groups has scrolled up
  std::map<int, int> rows_dx_;  // how far each row (by its top in the content) has scrolled left
};

// The tile of a look that is `tile`: the same text, in the same group when the look shows its
// label.
const SkuTile* shown_in(const std::vector<SkuTile>& tiles, const SurveyedTile& tile) {
  for (const SkuTile& now : tiles) {
    if (now.spec == tile.tile.spec && (now.group.empty() || now.group == tile.tile.group)) return &now;
  }
  return nullptr;
}

// Where the content of the view holding `target` lies now (content minus screen, along the view's
// axis), read from a surveyed tile this look shows whole: in the target's row when sideways.
std::optional<int> offset_now(const PanelSurvey& survey, const std::vector<SkuTile>& tiles,
                              const SurveyedTile& target, bool sideways) {
  for (const SurveyedTile& known : survey.tiles) {
    if (sideways && std::abs(known.content_y - target.content_y) > ROW_TOLERANCE) continue;
    const SkuTile* now = shown_in(tiles, known);
    if (!now || !whole(*now)) continue;
    return sideways ? known.content_x - now->bounds[0] : known.content_y - now->bounds[1];
  }
  return std::nullopt;
}

}  // namespace

PanelSurvey survey_panel(ADBController& adb, const fs::path& output_dir, const fs::path& panel,
                         const ScreenGeometry& geometry) {
  const std::vector<SkuTile> first = extract_sku_tiles(panel, geometry);
  // Android marks a view scrollable only while it holds more than it shows.
  if (std::none_of(first.begin(), first.end(), [](const SkuTile& tile) { return tile.scroller.has_value(); }) ||
      !on_a_screen(first)) {
    PanelSurvey survey;
    survey.latest = panel;
    for (const SkuTile& tile : first)
      survey.tiles.push_back(SurveyedTile{tile, panel, tile.bounds[0], tile.bounds[1], false});
    return survey;
  }
  return Survey(adb, output_dir, geometry).run(panel);
}

const SurveyedTile* surveyed(const PanelSurvey& survey, const SkuTile& tile) {
  for (const SurveyedTile& entry : survey.tiles) {
    if (entry.tile == tile) return &entry;
  }
  return nullptr;
}

std::optional<fs::path> bring_into_view(ADBController& adb, const fs::path& output_dir, const PanelSurvey& survey,
                                        const SkuTile& tile, const fs::path& latest, const std::string& stem,
                                        const ScreenGeometry& geometry) {
  const SurveyedTile* target = surveyed(survey, tile);
  fs::path current = latest;
  for (int swipe = 0;; ++swipe) {
    const std::vector<SkuTile> tiles = extract_sku_tiles(current, geometry);
    if (!on_a_screen(tiles)) return current;
    const SkuTile* now = target ? shown_in(tiles, *target) : nullptr;
    if (!target || (now && whole(*now))) return current;
    // A tile the view's edge cuts can still be tapped where it shows.
    const std::optional<fs::path> as_is = now ? std::optional<fs::path>(current) : std::nullopt;
    if (swipe == INTO_VIEW_SWIPES) return as_is;
    // The list of groups first, until the tile's row shows; then the row, sideways.
    const SkuTile* row_now = nullptr;
    if (target->in_row) {
      for (const SurveyedTile& known : survey.tiles) {
        if (std::abs(known.content_y - target->content_y) > ROW_TOLERANCE) continue;
        if (const SkuTile* shown = shown_in(tiles, known); shown && shown->scroller) row_now = shown;
      }
    }
    if (target->in_row && row_now) {
      const std::optional<int> off = offset_now(survey, tiles, *target, true);
      if (!off) return as_is;
      const Box row = box_of(*row_now->scroller);
      const int x = target->content_x - *off;
      swipe_view(adb, row, x + (tile.bounds[2] - tile.bounds[0]) / 2 - row.mid_x(), true);
    } else {
      const std::optional<int> off = offset_now(survey, tiles, *target, false);
      if (!survey.list || !off) return as_is;
      const Box list = box_of(*survey.list);
      const int y = target->content_y - *off;
      swipe_view(adb, list, y + (tile.bounds[3] - tile.bounds[1]) / 2 - list.mid_y(), false);
    }
    const std::optional<fs::path> look =
        adb.look(output_dir / (stem + "_view_" + std::to_string(swipe + 1) + ".xml"));
    if (!look) return std::nullopt;
    current = *look;
  }
}

}  // namespace qox::scraper::dewu
