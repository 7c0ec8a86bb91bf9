#pragma once
// The phone's screen, and the target app's reference pixels drawn on it.
#include "agent/scraper/app_tables.hpp"

namespace qox::scraper {

class ADBController;

// The app lays its pages out in density-independent units and phones differ mainly in density,
// so a page drawn on a screen w pixels wide is the reference page scaled by
// w / DEWU_REFERENCE_SCREEN_WIDTH on both axes (a taller screen shows more below, not a stretched
// page). All scaling of target-app pixels goes through here.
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

// The screen the phone draws the app on (the controller's `wm size`, asked once per scrape).
ScreenGeometry screen_geometry(ADBController& adb);

}  // namespace qox::scraper
