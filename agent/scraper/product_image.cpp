#include "agent/scraper/product_image.hpp"

#include <jpeglib.h>
#include <png.h>
#include <stb_image_resize.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/attempt_files.hpp"
#include "agent/scraper/dump_reader.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "agent/support/text.hpp"

namespace qox::scraper {

namespace {

constexpr const char* LOGGER_NAME = "qox.scraper.image";

// Largest screenshot (when it must be decoded whole) and largest crop, in pixels: the same
// ceiling as Pillow's decompression-bomb guard. A phone screenshot is a few million pixels;
// a forged bounds value or image header must not make us allocate gigabytes.
constexpr std::int64_t MAX_PIXELS = 89'478'485;

// ---------------------------------------------------------------------------------------------
// Node scan

struct ScannedNode {
  std::map<std::string, std::string> attributes;  // raw values, entities not decoded
  std::array<std::int64_t, 4> box{};
};

const support::Regex& node_tag_pattern() {
  static const support::Regex pattern(R"(<node\b[^>]*/?>)");
  return pattern;
}

const support::Regex& attribute_pattern() {
  static const support::Regex pattern(R"~((\w[\w-]*)="([^"]*)")~");
  return pattern;
}

const support::Regex& bounds_pattern() {
  static const support::Regex pattern(R"(\[(\d+),(\d+)\]\[(\d+),(\d+)\])");
  return pattern;
}

// A bounds number; "\d" also takes non-ASCII digits. Values beyond what a box can hold are
// saturated, which keeps the node (a main-image id still wins) and makes its crop fail.
std::int64_t bounds_number(const std::string& digits) {
  constexpr std::int64_t LIMIT = std::numeric_limits<int>::max();
  std::int64_t value = 0;
  for (char c : support::ascii_digits(digits)) {
    value = value * 10 + (c - '0');
    if (value > LIMIT) return LIMIT;
  }
  return value;
}

std::vector<ScannedNode> scan_nodes(std::string_view text) {
  std::vector<ScannedNode> nodes;
  for (const auto& tag : node_tag_pattern().find_all(text)) {
    ScannedNode node;
    for (const auto& attribute : attribute_pattern().find_all(tag.str())) {
      node.attributes[attribute.str(1)] = attribute.str(2);  // a repeated name keeps its last value
    }
    auto bounds = node.attributes.find("bounds");
    const std::string bounds_text = bounds == node.attributes.end() ? std::string() : bounds->second;
    auto match = bounds_pattern().match_prefix(bounds_text);
    if (!match) continue;
    for (std::size_t i = 0; i < 4; ++i) node.box[i] = bounds_number(match->str(i + 1));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

std::string attribute(const ScannedNode& node, const char* name) {
  auto found = node.attributes.find(name);
  return found == node.attributes.end() ? std::string() : found->second;
}

Box to_box(const std::array<std::int64_t, 4>& box) {
  return {static_cast<int>(box[0]), static_cast<int>(box[1]), static_cast<int>(box[2]),
          static_cast<int>(box[3])};
}

std::string box_text(const Box& box) {
  return "(" + std::to_string(box[0]) + ", " + std::to_string(box[1]) + ", " + std::to_string(box[2]) + ", " +
         std::to_string(box[3]) + ")";
}

// ---------------------------------------------------------------------------------------------
// PNG decoding and cropping. libpng reports errors by longjmp, so the code between setjmp and
// the jump keeps every resource in this plain struct and the caller releases it afterwards.

struct PngCropJob {
  const unsigned char* data = nullptr;  // the PNG file in memory
  std::size_t size = 0;
  std::size_t offset = 0;
  std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // crop rectangle; may reach outside the image
  unsigned char* crop = nullptr;                // RGB, (x2 - x1) x (y2 - y1), black outside the image
  unsigned char* scratch = nullptr;             // one row, or the whole image when interlaced
  png_bytep* rows = nullptr;
  bool overlapped = false;  // some pixel of the image fell inside the crop
  char error[256] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngCropJob*>(png_get_error_ptr(png));
  std::snprintf(job->error, sizeof job->error, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t length) {
  auto* job = static_cast<PngCropJob*>(png_get_io_ptr(png));
  if (length > job->size - job->offset) png_error(png, "file is truncated");
  std::memcpy(out, job->data + job->offset, length);
  job->offset += length;
}

// Copies the part of one decoded RGB row that falls inside the crop.
void copy_row_into_crop(PngCropJob* job, const unsigned char* row, std::int64_t y, std::int64_t image_width) {
  if (y < job->y1 || y >= job->y2) return;
  const std::int64_t from = std::max<std::int64_t>(job->x1, 0);
  const std::int64_t to = std::min<std::int64_t>(job->x2, image_width);
  if (from >= to) return;
  job->overlapped = true;
  const std::int64_t crop_width = job->x2 - job->x1;
  unsigned char* out = job->crop + ((y - job->y1) * crop_width + (from - job->x1)) * 3;
  std::memcpy(out, row + from * 3, static_cast<std::size_t>((to - from) * 3));
}

// Decodes the PNG into 8-bit RGB (palette expanded, 16-bit reduced to its high byte, grey
// spread to three channels, alpha dropped) and fills job->crop. Needs job->crop allocated.
bool decode_png_crop(PngCropJob* job) {
  if (job->size < 8 || png_sig_cmp(job->data, 0, 8) != 0) {
    std::snprintf(job->error, sizeof job->error, "not a PNG file");
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, on_png_error, on_png_warning);
  if (png == nullptr) {
    std::snprintf(job->error, sizeof job->error, "libpng could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->error, sizeof job->error, "libpng could not start");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, job, on_png_read);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const png_size_t row_bytes = png_get_rowbytes(png, info);
  if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
      row_bytes != static_cast<png_size_t>(width) * 3) {
    png_error(png, "unexpected pixel layout after conversion to RGB");
  }

  if (passes == 1) {
    // Rows arrive top to bottom: decode only as far as the crop reaches.
    job->scratch = static_cast<unsigned char*>(std::malloc(row_bytes));
    if (job->scratch == nullptr) png_error(png, "out of memory");
    const std::int64_t last = std::min<std::int64_t>(job->y2, height);
    for (std::int64_t y = 0; y < last; ++y) {
      png_read_row(png, job->scratch, nullptr);
      copy_row_into_crop(job, job->scratch, y, width);
    }
  } else {
    // Interlaced images need every pass over the whole image before any row is final.
    if (static_cast<std::int64_t>(width) * height > MAX_PIXELS) png_error(png, "interlaced image too large");
    job->scratch = static_cast<unsigned char*>(std::malloc(row_bytes * height));
    job->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (job->scratch == nullptr || job->rows == nullptr) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < height; ++y) job->rows[y] = job->scratch + row_bytes * y;
    png_read_image(png, job->rows);
    for (png_uint_32 y = 0; y < height; ++y) copy_row_into_crop(job, job->rows[y], y, width);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// ---------------------------------------------------------------------------------------------
// JPEG encoding, with the same longjmp discipline as the decoder.

struct JpegJob {
  const unsigned char* pixels = nullptr;  // RGB rows, tightly packed
  int width = 0, height = 0;
  unsigned char* out = nullptr;  // malloc'ed by libjpeg; the caller frees it
  unsigned long out_size = 0;
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr error_mgr{};
  std::jmp_buf jump{};
  char error[JMSG_LENGTH_MAX] = {};
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* job = static_cast<JpegJob*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, job->error);
  std::longjmp(job->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}

bool encode_jpeg(JpegJob* job) {
  job->cinfo.err = jpeg_std_error(&job->error_mgr);
  job->error_mgr.error_exit = on_jpeg_error;
  job->error_mgr.output_message = on_jpeg_message;
  job->cinfo.client_data = job;
  if (setjmp(job->jump)) {
    jpeg_destroy_compress(&job->cinfo);
    return false;
  }
  jpeg_create_compress(&job->cinfo);
  jpeg_mem_dest(&job->cinfo, &job->out, &job->out_size);
  job->cinfo.image_width = static_cast<JDIMENSION>(job->width);
  job->cinfo.image_height = static_cast<JDIMENSION>(job->height);
  job->cinfo.input_components = 3;
  job->cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job->cinfo);  // YCbCr with 2x2 luma sampling (4:2:0), sequential
  jpeg_set_quality(&job->cinfo, JPEG_QUALITY, TRUE);
  job->cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&job->cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(job->width) * 3;
  while (job->cinfo.next_scanline < job->cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job->pixels + stride * job->cinfo.next_scanline);
    jpeg_write_scanlines(&job->cinfo, &row, 1);
  }
  jpeg_finish_compress(&job->cinfo);
  jpeg_destroy_compress(&job->cinfo);
  return true;
}

// ---------------------------------------------------------------------------------------------

struct CropFailure {
  std::string detail;
};

// Size of the thumbnail for a crop: unchanged when it fits, else the longer side becomes
// THUMBNAIL_MAX and the other is scaled and rounded (half to even), at least 1.
std::pair<int, int> thumbnail_size(int width, int height) {
  if (width <= THUMBNAIL_MAX && height <= THUMBNAIL_MAX) return {width, height};
  auto scaled = [](int side, int longer) {
    const double value = std::nearbyint(static_cast<double>(side) * THUMBNAIL_MAX / longer);
    return std::max(1, static_cast<int>(value));
  };
  if (width >= height) return {THUMBNAIL_MAX, scaled(height, width)};
  return {scaled(width, height), THUMBNAIL_MAX};
}

std::string make_thumbnail(const std::filesystem::path& screenshot, const Box& box) {
  const std::int64_t x1 = box[0], y1 = box[1], x2 = box[2], y2 = box[3];
  const std::int64_t crop_width = x2 - x1;
  const std::int64_t crop_height = y2 - y1;
  if (crop_width <= 0 || crop_height <= 0) throw CropFailure{"empty or inverted box " + box_text(box)};
  if (crop_width * crop_height > MAX_PIXELS) throw CropFailure{"box too large " + box_text(box)};

  const std::string file = support::read_regular_file(screenshot, MAX_SCREENSHOT_BYTES);

  PngCropJob job;
  job.data = reinterpret_cast<const unsigned char*>(file.data());
  job.size = file.size();
  job.x1 = x1;
  job.y1 = y1;
  job.x2 = x2;
  job.y2 = y2;
  // Zero-filled: whatever part of the box lies outside the screenshot stays black.
  job.crop = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(crop_width * crop_height), 3));
  struct Release {
    PngCropJob& job;
    ~Release() {
      std::free(job.crop);
      std::free(job.scratch);
      std::free(job.rows);
    }
  } release{job};
  if (job.crop == nullptr) throw CropFailure{"out of memory"};
  if (!decode_png_crop(&job)) throw CropFailure{std::string("PNG: ") + job.error};
  // A box partly off the screen is padded with black, but one wholly off it would give a
  // black square that only pretends to be the product.
  if (!job.overlapped) throw CropFailure{"box lies outside the screenshot " + box_text(box)};

  const int width = static_cast<int>(crop_width);
  const int height = static_cast<int>(crop_height);
  const auto [out_width, out_height] = thumbnail_size(width, height);
  std::vector<unsigned char> resized;
  const unsigned char* pixels = job.crop;
  if (out_width != width || out_height != height) {
    resized.resize(static_cast<std::size_t>(out_width) * out_height * 3);
    // Catmull-Rom (the bicubic kernel with a = -0.5) widened by the scale factor when shrinking,
    // so a fine pattern averages out instead of aliasing. Values are resampled as stored.
    const int ok =
        stbir_resize_uint8_generic(job.crop, width, height, width * 3, resized.data(), out_width, out_height,
                                   out_width * 3, 3, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                   STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr);
    if (!ok) throw CropFailure{"resize failed"};
    pixels = resized.data();
  }

  JpegJob jpeg;
  jpeg.pixels = pixels;
  jpeg.width = out_width;
  jpeg.height = out_height;
  struct ReleaseJpeg {
    JpegJob& job;
    ~ReleaseJpeg() { std::free(job.out); }
  } release_jpeg{jpeg};
  if (!encode_jpeg(&jpeg)) throw CropFailure{std::string("JPEG: ") + jpeg.error};
  return std::string(reinterpret_cast<const char*>(jpeg.out), jpeg.out_size);
}

}  // namespace

std::optional<Box> find_main_image_box(std::string_view dump_text) {
  std::string cleaned;
  if (!support::is_valid_utf8(dump_text)) {
    cleaned = support::drop_invalid_utf8(dump_text);
    dump_text = cleaned;
  }
  const std::vector<ScannedNode> nodes = scan_nodes(dump_text);

  for (const auto& node : nodes) {
    const std::string id = attribute(node, "resource-id");
    for (const std::string& wanted : app_tables().DEWU_DETAIL_MAIN_IMAGE_IDS) {
      if (resource_id_matches(id, wanted)) return to_box(node.box);
    }
  }

  // No id: the largest roughly square image view is most likely the product picture.
  const ScannedNode* best = nullptr;
  std::int64_t best_area = -1;
  for (const auto& node : nodes) {
    if (attribute(node, "class").find("ImageView") == std::string::npos) continue;
    const std::int64_t width = node.box[2] - node.box[0];
    const std::int64_t height = node.box[3] - node.box[1];
    if (width < MIN_FALLBACK_SIDE || height < MIN_FALLBACK_SIDE) continue;
    const double squareness =
        static_cast<double>(std::llabs(width - height)) / static_cast<double>(std::max(width, height));
    if (squareness > SQUARE_TOLERANCE) continue;
    const std::int64_t area = width * height;
    if (area > best_area) {
      best = &node;
      best_area = area;
    }
  }
  if (best == nullptr) return std::nullopt;
  const Box box = to_box(best->box);
  support::get_logger(LOGGER_NAME)->debug("主图按 id 没找到，用兜底规则选中 {}", box_text(box));
  return box;
}

std::optional<std::string> crop_thumbnail(const std::filesystem::path& screenshot, const Box& box) {
  std::string detail;
  try {
    return make_thumbnail(screenshot, box);
  } catch (const CropFailure& failure) {
    detail = failure.detail;
  } catch (const std::exception& exc) {
    detail = exc.what();
  }
  try {
    support::get_logger(LOGGER_NAME)->debug("裁剪商品图失败：{}: {}", screenshot.string(), detail);
  } catch (...) {
    // The thumbnail is a bonus: not even a failing log line may reach the caller.
  }
  return std::nullopt;
}

std::optional<std::string> extract(const std::filesystem::path& run_folder) {
  std::vector<std::filesystem::path> dumps;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      run_folder, std::filesystem::directory_options::skip_permission_denied, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == DETAIL_DUMP_FILE) dumps.push_back(it->path());
  }
  std::sort(dumps.begin(), dumps.end());

  for (const auto& dump : dumps) {
    const std::filesystem::path screenshot = dump.parent_path() / DETAIL_SCREENSHOT_FILE;
    if (!std::filesystem::exists(screenshot, ec)) continue;
    std::optional<Box> box;
    try {
      box = find_main_image_box(
          support::drop_invalid_utf8(support::read_regular_file(dump, MAX_UI_DUMP_BYTES)));
    } catch (const std::exception&) {
      continue;  // unreadable dump: try the next attempt's
    }
    if (!box) continue;
    if (auto thumbnail = crop_thumbnail(screenshot, *box)) return thumbnail;
  }
  return std::nullopt;
}

}  // namespace qox::scraper
