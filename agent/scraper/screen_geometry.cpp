/*
 * Converts reference pixels to pixels of the actual screen with one factor taken from the width
 * alone; the height is carried along but does not enter the scaling.
 */
#include "agent/scraper/screen_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agent/scraper/adb/controller.hpp"

namespace qox::scraper {

double ScreenGeometry::scale() const {
  // A width of zero or less gives 1.0, so reference pixels then pass through unchanged.
  return width > 0 ? static_cast<double>(width) / app_tables().DEWU_REFERENCE_SCREEN_WIDTH : 1.0;
}

int ScreenGeometry::length(int reference_pixels) const {
  // A garbled `wm size` can make the factor huge: the result stays an int.
  const double scaled = std::round(reference_pixels * scale());
  // The clamp has to come before the cast, because casting a double outside int's range is
  // undefined behaviour.
  return static_cast<int>(std::clamp(scaled, static_cast<double>(std::numeric_limits<int>::min()),
                                     static_cast<double>(std::numeric_limits<int>::max())));
}

ScreenGeometry screen_geometry(ADBController& adb) {
  const auto [width, height] = adb.get_screen_size();
  ScreenGeometry geometry;
  geometry.width = width;
  geometry.height = height;
  return geometry;
}

}  // namespace qox::scraper
