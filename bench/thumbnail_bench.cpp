// crop_thumbnail on a phone-sized detail screenshot (1080 x 2400) with the usual main-image box
// (1080 x 1080): time per thumbnail and the JPEG size.
//
// The screenshot is generated: a photo-like product area (gradients with sensor-like noise) over
// a white page with dark text-like bars, so the PNG is of realistic size. Set
// THUMBNAIL_BENCH_PNG=<path> to keep it there (bench/thumbnail_pillow.py reads the same file),
// and THUMBNAIL_BENCH_JPEG=<path> to keep the thumbnail for comparison with Pillow's.
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/scraper/product_image.hpp"
#include "agent/support/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 1080;
constexpr int kHeight = 2400;
constexpr qox::scraper::Box kBox{0, 300, 1080, 1380};

std::vector<unsigned char> screenshot_pixels() {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  unsigned state = 12345;
  auto noise = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % 7) - 3;
  };
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      int r = 255, g = 255, b = 255;
      if (y >= kBox[1] && y < kBox[3]) {
        // Product photo: a lit object on a soft background.
        const double dx = (x - 540.0) / 540.0, dy = (y - 840.0) / 540.0;
        const double d = std::sqrt(dx * dx + dy * dy);
        const double shade = d < 0.6 ? 1.0 - d : 0.35 + 0.2 * std::sin(x / 90.0 + y / 140.0);
        r = static_cast<int>(230 * shade) + noise();
        g = static_cast<int>(180 * shade + 30 * dx) + noise();
        b = static_cast<int>(140 * shade + 40 * dy) + noise();
      } else if (y > 1450 && (y / 40) % 2 == 0 && x > 40 && x < 40 + (y * 7919 % 900) && (x / 28) % 5 != 4) {
        r = g = b = 40;  // text-like runs
      } else if (y < 200) {
        r = 250, g = 248, b = 245;  // status and title bar
      }
      unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3;
      p[0] = static_cast<unsigned char>(std::clamp(r, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(b, 0, 255));
    }
  }
  return rgb;
}

void write_screenshot(const fs::path& path) {
  const std::vector<unsigned char> rgb = screenshot_pixels();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot write " + path.string());
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    throw std::runtime_error("libpng failed");
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < kHeight; ++y) png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * kWidth * 3);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

struct Screenshot {
  fs::path path;
  bool keep = false;
  Screenshot() {
    if (const char* wanted = std::getenv("THUMBNAIL_BENCH_PNG"); wanted != nullptr && *wanted != '\0') {
      path = wanted;
      keep = true;
    } else {
      path = fs::temp_directory_path() / ("qox_thumbnail_bench_" + std::to_string(::getpid()) + ".png");
    }
    write_screenshot(path);
  }
  ~Screenshot() {
    if (!keep) fs::remove(path);
  }
};

const Screenshot& screenshot() {
  static const Screenshot shot;
  return shot;
}

void BM_CropThumbnail(benchmark::State& state) {
  const fs::path& path = screenshot().path;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto jpeg = qox::scraper::crop_thumbnail(path, kBox);
    if (!jpeg) {
      state.SkipWithError("crop_thumbnail gave nothing");
      return;
    }
    bytes = jpeg->size();
    benchmark::DoNotOptimize(jpeg);
  }
  if (const char* out = std::getenv("THUMBNAIL_BENCH_JPEG"); out != nullptr && *out != '\0') {
    qox::support::write_file(out, *qox::scraper::crop_thumbnail(path, kBox));
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
  state.counters["png_bytes"] = static_cast<double>(fs::file_size(path));
}
BENCHMARK(BM_CropThumbnail)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
