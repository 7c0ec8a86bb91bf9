#pragma once
// The product thumbnail, cut from the detail-page screenshot at the main image's rectangle.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qox::scraper {

inline constexpr int MIN_FALLBACK_SIDE = 300;
inline constexpr double SQUARE_TOLERANCE = 0.15;
inline constexpr int THUMBNAIL_MAX = 400;
inline constexpr int JPEG_QUALITY = 82;
// The largest screenshot read: a phone's PNG screenshot is a few MB even at 1440 x 3200.
inline constexpr std::size_t MAX_SCREENSHOT_BYTES = 64 * 1024 * 1024;

using Box = std::array<int, 4>;  // x1, y1, x2, y2

// JPEG bytes from the first detail_snapshot.xml/.png pair below the run folder that gives one.
std::optional<std::string> extract(const std::filesystem::path& run_folder);
// The main image's rectangle: the node with one of the tables' DEWU_DETAIL_MAIN_IMAGE_IDS, else the
// largest roughly square image view.
std::optional<Box> find_main_image_box(std::string_view dump_text);
// JPEG bytes, or nothing (with a debug line) on any failure.
std::optional<std::string> crop_thumbnail(const std::filesystem::path& screenshot, const Box& box);

}  // namespace qox::scraper
