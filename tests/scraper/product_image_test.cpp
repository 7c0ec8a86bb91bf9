// The product thumbnail: the main-image box rules, cropping and scaling of PNG screenshots in
// every pixel format the phone or a tool may produce, the failures that must give nothing, and
// the run-folder walk. PNGs are written by the test with libpng; JPEGs are read back with libjpeg.
#include "agent/scraper/product_image.hpp"

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/scraper/attempt_files.hpp"
#include "agent/support/files.hpp"
#include "agent/support/log.hpp"
#include "test_support.hpp"

namespace qox::scraper {
namespace {

namespace fs = std::filesystem;
using Rgb = std::array<int, 3>;
using PixelFn = std::function<Rgb(int x, int y)>;

// ---------------------------------------------------------------------------------------------
// PNG writing

enum class Format { kRgb8, kRgba8, kGray8, kGrayAlpha8, kPalette8, kRgb16, kGray16, kRgb8Interlaced };

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// added without a name. The return after it covers values outside the enum.
const char* format_name(Format f) {
  switch (f) {
    case Format::kRgb8:
      return "RGB 8-bit";
    case Format::kRgba8:
      return "RGBA 8-bit";
    case Format::kGray8:
      return "grey 8-bit";
    case Format::kGrayAlpha8:
      return "grey+alpha 8-bit";
    case Format::kPalette8:
      return "palette with transparency";
    case Format::kRgb16:
      return "RGB 16-bit";
    case Format::kGray16:
      return "grey 16-bit";
    case Format::kRgb8Interlaced:
      return "RGB 8-bit interlaced";
  }
  return "?";
}

// The grey formats store a single channel taken from red, so a test that compares all three
// channels must paint them with colours whose channels are equal.
bool is_grey(Format f) { return f == Format::kGray8 || f == Format::kGrayAlpha8 || f == Format::kGray16; }

// The libpng part, kept free of C++ objects because errors arrive by longjmp.
bool write_png_rows(const char* path, int width, int height, int bit_depth, int color_type, bool interlaced,
                    const png_color* palette, int palette_size, const unsigned char* image,
                    std::size_t row_bytes) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  // With null handlers libpng uses its own error routine, which prints the message and jumps to
  // the buffer set up below.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // This must come before the first call that can fail, since an error lands here with a non-zero
  // result. The variables file, png and info are not reassigned between this point and a jump, so
  // they still hold good values for the cleanup.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_byte transparency[256] = {};  // every palette entry fully transparent
  // The palette has to be set before its transparency, and both before png_write_info writes them
  // out. An 8-bit index reaches at most 256 entries, which is the size of the transparency array.
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(png, info, palette, palette_size);
    png_set_tRNS(png, info, transparency, palette_size, nullptr);
  }
  png_write_info(png, info);
  // Returns 7 for Adam7 and 1 without interlacing. Each pass is handed every full row again, and
  // libpng picks the pixels that belong to that pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) png_write_row(png, image + row_bytes * y);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  return true;
}

// Writes a PNG of the given format. Grey formats take the red channel; alpha is 0 (fully
// transparent) on every other pixel so that any compositing would show; 16-bit samples carry
// 0xA5 in their low byte so that only the high byte may reach the picture.
void write_png(const fs::path& path, int width, int height, Format format, const PixelFn& pixel) {
  // These defaults describe 8-bit RGB, and each case changes just what differs. 16-bit RGB, for
  // example, keeps three samples and raises the bit depth alone.
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  int samples = 3;
  switch (format) {
    case Format::kRgb8:
    case Format::kRgb8Interlaced:
      break;
    case Format::kRgba8:
      color_type = PNG_COLOR_TYPE_RGB_ALPHA;
      samples = 4;
      break;
    case Format::kGray8:
      color_type = PNG_COLOR_TYPE_GRAY;
      samples = 1;
      break;
    case Format::kGrayAlpha8:
      color_type = PNG_COLOR_TYPE_GRAY_ALPHA;
      samples = 2;
      break;
    case Format::kPalette8:
      color_type = PNG_COLOR_TYPE_PALETTE;
      samples = 1;
      break;
    case Format::kRgb16:
      bit_depth = 16;
      break;
    case Format::kGray16:
      color_type = PNG_COLOR_TYPE_GRAY;
      bit_depth = 16;
      samples = 1;
      break;
  }
  // The buffer is packed without padding between pixels or rows. 16-bit RGB takes 3 * 2 = 6 bytes
  // a pixel, so a row of 400 pixels is 2400 bytes, the same figure row_bytes gives further down.
  const int bytes_per_sample = bit_depth / 8;
  std::vector<png_color> palette;
  std::vector<unsigned char> image(static_cast<std::size_t>(width) * height * samples * bytes_per_sample);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Rgb c = pixel(x, y);
      const int alpha = (x + y) % 2 == 0 ? 0 : 255;
      std::vector<int> values;
      switch (format) {
        case Format::kRgba8:
          values = {c[0], c[1], c[2], alpha};
          break;
        case Format::kGray8:
        case Format::kGray16:
          values = {c[0]};
          break;
        case Format::kGrayAlpha8:
          values = {c[0], alpha};
          break;
        // The palette grows as new colours turn up: a known colour reuses its index, a new one is
        // appended. The index is stored in one byte, so the pixel function may yield at most 256
        // different colours in this format.
        case Format::kPalette8: {
          int index = -1;
          for (std::size_t i = 0; i < palette.size(); ++i) {
            if (palette[i].red == c[0] && palette[i].green == c[1] && palette[i].blue == c[2])
              index = static_cast<int>(i);
          }
          if (index < 0) {
            palette.push_back(png_color{static_cast<png_byte>(c[0]), static_cast<png_byte>(c[1]),
                                        static_cast<png_byte>(c[2])});
            index = static_cast<int>(palette.size()) - 1;
          }
          values = {index};
          break;
        }
        default:
          values = {c[0], c[1], c[2]};
          break;
      }
      // Byte offset of the pixel. In a grey+alpha image 400 wide, pixel (3, 2) starts at (2 * 400
      // + 3) * 2 * 1 = 1606.
      unsigned char* out =
          image.data() + (static_cast<std::size_t>(y) * width + x) * samples * bytes_per_sample;
      for (int v : values) {
        // PNG stores 16-bit samples with the high byte first, so the value goes in before the
        // filler: 200 becomes 0xC8A5. A reader that took the low byte would see 0xA5 in every
        // sample.
        if (bytes_per_sample == 2) {
          *out++ = static_cast<unsigned char>(v);
          *out++ = 0xA5;
        } else {
          *out++ = static_cast<unsigned char>(v);
        }
      }
    }
  }

  const std::size_t row_bytes = static_cast<std::size_t>(width) * samples * bytes_per_sample;
  // A failed ASSERT returns from write_png alone, and the calling test runs on. For formats
  // without a palette the vector is empty, and write_png_rows does not touch the pointer.
  ASSERT_TRUE(write_png_rows(path.c_str(), width, height, bit_depth, color_type,
                             format == Format::kRgb8Interlaced, palette.data(),
                             static_cast<int>(palette.size()), image.data(), row_bytes))
      << "libpng could not write " << path;
}

// ---------------------------------------------------------------------------------------------
// JPEG reading

struct Decoded {
  // The zero sizes double as the sign of a failed decode, so callers check the width and height
  // before they read pixels.
  int width = 0;
  int height = 0;
  int components = 0;
  bool baseline = false;
  bool chroma_420 = false;
  std::vector<unsigned char> pixels;  // RGB
  // There is no range check: x and y must lie inside the decoded picture. Three bytes per pixel
  // holds even for a grey JPEG, because decode_jpeg asks for RGB output.
  Rgb at(int x, int y) const {
    const unsigned char* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

// The manager must stay the first member. libjpeg hands back a pointer to it, and the error
// handler casts that pointer to the whole struct to reach the jump buffer.
struct JpegReadError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Returns false on a fatal libjpeg error, when the output may already be partly filled. Damage
// that libjpeg merely warns about still counts as success.
bool decode_jpeg(const std::string& bytes, Decoded& out) {
  jpeg_decompress_struct cinfo;
  JpegReadError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // The stock handler ends the process, which would take the whole test run with it. The
  // replacement has to follow jpeg_std_error, which fills in every handler.
  err.mgr.error_exit = [](j_common_ptr c) {
    std::longjmp(reinterpret_cast<JpegReadError*>(c->err)->jump, 1);
  };
  // Set before jpeg_create_decompress, since that call can already raise an error. A jump skips
  // destructors, so no local with a destructor may live below this point; the pixel vector belongs
  // to the caller.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  out.baseline = !cinfo.progressive_mode && !cinfo.arith_code;
  // 4:2:0 means the first component, luma, is sampled twice as densely in both directions as
  // chroma. The component count is tested first so that the second entry is not read for a grey
  // file.
  out.chroma_420 = cinfo.num_components == 3 && cinfo.comp_info[0].h_samp_factor == 2 &&
                   cinfo.comp_info[0].v_samp_factor == 2 && cinfo.comp_info[1].h_samp_factor == 1 &&
                   cinfo.comp_info[1].v_samp_factor == 1;
  // This has to sit between reading the header, which sets a default, and starting decompression,
  // which fixes the output format and makes the output size valid.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  // This is the number of components stored in the file, not the three of the RGB output, so a
  // grey JPEG would show up as 1.
  out.components = cinfo.num_components;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  // jpeg_read_scanlines advances output_scanline itself, so the counter is both the loop condition
  // and the index of the row to fill.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.pixels.data() + static_cast<std::size_t>(cinfo.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. Without a thumbnail
// the failure is recorded and an empty Decoded comes back, which the size checks in the tests then
// catch.
Decoded decode_or_fail(const std::optional<std::string>& jpeg) {
  Decoded decoded;
  EXPECT_TRUE(jpeg.has_value());
  if (jpeg) {
    EXPECT_TRUE(decode_jpeg(*jpeg, decoded));
  }
  return decoded;
}

// JPEG is lossy; flat areas come back within a few levels.
void expect_near(const Rgb& got, const Rgb& want, const std::string& what, int tolerance = 10) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " channel " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Dumps

std::string node(const std::string& attributes) {
  // The attributes are pasted in unescaped, which lets a case leave out an attribute or repeat
  // one.
  return "<node index=\"0\" text=\"\" " + attributes + " />";
}

// With the default empty id, a node can be found through its class, shape and size alone.
std::string image_view(const std::string& bounds, const std::string& id = "",
                       const std::string& cls = "android.widget.ImageView") {
  return node("resource-id=\"" + id + "\" class=\"" + cls + "\" package=\"com.shizhuang.duapp\" bounds=\"" +
              bounds + "\"");
}

// The root covers the whole 1080 x 2400 screen but is not an image class, so it must not compete
// with the nodes under test.
std::string dump(const std::vector<std::string>& nodes) {
  std::string text = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?><hierarchy rotation=\"0\">";
  text += "<node index=\"0\" text=\"\" class=\"android.widget.FrameLayout\" bounds=\"[0,0][1080,2400]\">";
  for (const auto& n : nodes) text += n;
  text += "</node></hierarchy>";
  return text;
}

const std::string kMainId = "com.shizhuang.duapp:id/ivFocusImage";

// A box is left, top, right, bottom. An empty expected value means that no node qualifies.
struct BoxCase {
  const char* name;
  std::vector<std::string> nodes;
  std::optional<Box> expected;
};

// A node with the main id is taken whatever its size, shape or class. Otherwise the largest image
// view that is big and square enough wins. The 600x520 and 600x500 rows put the limit for "square"
// between a side ratio of 0.87 and 0.83.
TEST(FindMainImageBoxTest, Rules) {
  const BoxCase cases[] = {
      {"id gives a small box",
       {image_view("[0,0][600,600]"), image_view("[10,20][110,120]", kMainId)},
       Box{10, 20, 110, 120}},
      {"id gives a far-from-square box", {image_view("[0,300][1080,400]", kMainId)}, Box{0, 300, 1080, 400}},
      {"first id node wins",
       {image_view("[0,0][50,50]", kMainId), image_view("[0,0][60,60]", kMainId)},
       Box{0, 0, 50, 50}},
      {"id on a non-image class still counts",
       {image_view("[1,2][3,4]", kMainId, "android.view.View")},
       Box{1, 2, 3, 4}},
      {"id must match exactly", {image_view("[0,0][100,100]", kMainId + "2")}, std::nullopt},
      {"600x520 is square enough", {image_view("[0,0][600,520]")}, Box{0, 0, 600, 520}},
      {"600x500 is not", {image_view("[0,0][600,500]")}, std::nullopt},
      {"300x300 is large enough", {image_view("[100,100][400,400]")}, Box{100, 100, 400, 400}},
      {"299x400 is not", {image_view("[0,0][299,400]")}, std::nullopt},
      {"subclass of ImageView counts",
       {image_view("[0,0][500,500]", "", "com.example.RoundedImageView")},
       Box{0, 0, 500, 500}},
      {"other classes do not",
       {image_view("[0,0][500,500]", "", "android.widget.FrameLayout")},
       std::nullopt},
      {"equal areas: first wins",
       {image_view("[0,0][600,600]"), image_view("[0,700][600,1300]")},
       Box{0, 0, 600, 600}},
      {"larger later wins",
       {image_view("[0,0][400,400]"), image_view("[0,500][500,1000]")},
       Box{0, 500, 500, 1000}},
      {"bounds not in bracket form ignored",
       {image_view("0,0,600,600", kMainId), image_view("(0,0)(600,600)")},
       std::nullopt},
      {"missing bounds ignored, fallback still runs",
       {node("resource-id=\"" + kMainId + "\" class=\"android.widget.ImageView\""),
        image_view("[0,0][400,400]")},
       Box{0, 0, 400, 400}},
      {"bounds matched at the start only", {image_view(" [0,0][600,600]", kMainId)}, std::nullopt},
      {"a repeated attribute keeps its last value",
       {node("class=\"android.widget.ImageView\" bounds=\"[0,0][10,10]\" bounds=\"[0,0][700,700]\"")},
       Box{0, 0, 700, 700}},
      {"Unicode digits in bounds", {image_view("[０,０][６００,６００]", kMainId)}, Box{0, 0, 600, 600}},
      {"only <node> tags count",
       {"<nodes class=\"android.widget.ImageView\" bounds=\"[0,0][600,600]\"/>"},
       std::nullopt},
      {"no nodes at all", {}, std::nullopt},
  };
  for (const BoxCase& c : cases) {
    EXPECT_EQ(find_main_image_box(dump(c.nodes)), c.expected) << c.name;
  }
  // Empty text and an unfinished tag must give nothing rather than throw.
  EXPECT_EQ(find_main_image_box(""), std::nullopt);
  EXPECT_EQ(find_main_image_box("not xml <node"), std::nullopt);
}

TEST(FindMainImageBoxTest, FallbackIsLoggedAtDebugLevel) {
  // The message is logged at debug level, so that level has to be on. It is set back at the end
  // for the tests that follow, and the checks between are EXPECTs so that a failure still reaches
  // the reset.
  support::init_logging("DEBUG");
  support::LogCapture capture;
  // The extra parentheses around the box keep the preprocessor from taking its commas as
  // separators between macro arguments.
  EXPECT_EQ(find_main_image_box(dump({image_view("[0,0][600,520]")})), (Box{0, 0, 600, 520}));
  EXPECT_NE(capture.text().find("[qox.scraper.image] 主图按 id 没找到，用兜底规则选中 (0, 0, 600, 520)"),
            std::string::npos)
      << capture.text();
  support::init_logging("INFO");
}

TEST(FindMainImageBoxTest, HugeBoundsDoNotOverflow) {
  // 2^40 does not fit a box; the node is kept (an id still wins) and the crop will refuse it.
  const auto box = find_main_image_box(dump({image_view("[0,0][1099511627776,1099511627776]", kMainId)}));
  ASSERT_TRUE(box.has_value());
  // The coordinate is clamped to the largest 32-bit int. Plain truncation would give 0 here,
  // because the low 32 bits of 2^40 are all zero.
  EXPECT_EQ((*box)[2], 2147483647);
}

// ---------------------------------------------------------------------------------------------
// Cropping

// Four flat quadrants around (cx, cy).
PixelFn quadrants(int cx, int cy, const std::array<Rgb, 4>& colors) {
  // The index is 0 top left, 1 top right, 2 bottom left and 3 bottom right; a pixel exactly on cx
  // or cy belongs to the right or lower side. The colours are captured by copy, so the function
  // may outlive its arguments.
  return [=](int x, int y) { return colors[(y < cy ? 0 : 2) + (x < cx ? 0 : 1)]; };
}

// GoogleTest builds a new fixture for each test, so tests do not share temp_ or the files under
// it.
class CropTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return temp_.path() / name; }
  qox::testing::TempDir temp_;
};

TEST_F(CropTest, EveryPixelFormatBecomesRgbWithAlphaDropped) {
  const std::array<Rgb, 4> colors{{{200, 30, 40}, {20, 180, 90}, {40, 60, 220}, {240, 220, 30}}};
  const std::array<Rgb, 4> greys{{{30, 30, 30}, {100, 100, 100}, {170, 170, 170}, {235, 235, 235}}};
  for (Format format : {Format::kRgb8, Format::kRgba8, Format::kGray8, Format::kGrayAlpha8, Format::kPalette8,
                        Format::kRgb16, Format::kGray16, Format::kRgb8Interlaced}) {
    SCOPED_TRACE(format_name(format));
    // Grey formats get the grey set because its three channels are equal; the colour set would
    // lose its green and blue values on writing.
    const auto& palette = is_grey(format) ? greys : colors;
    const fs::path png = path("shot.png");
    write_png(png, 400, 500, format, quadrants(200, 250, palette));
    // A 200 x 200 crop straddling the four quadrants keeps its size.
    const Decoded d = decode_or_fail(crop_thumbnail(png, Box{100, 150, 300, 350}));
    // The seams meet at (100, 100) of the crop. The sampled points lie 60 pixels away from them,
    // out of reach of the blur JPEG leaves along sharp edges.
    ASSERT_EQ(d.width, 200);
    ASSERT_EQ(d.height, 200);
    expect_near(d.at(40, 40), palette[0], "top left");
    expect_near(d.at(160, 40), palette[1], "top right");
    expect_near(d.at(40, 160), palette[2], "bottom left");
    expect_near(d.at(160, 160), palette[3], "bottom right");
  }
}

TEST_F(CropTest, ScalesDownToFitKeepingAspect) {
  const fs::path png = path("big.png");
  write_png(png, 1200, 1300, Format::kRgb8, [](int x, int y) { return Rgb{x % 256, y % 256, 128}; });
  struct SizeCase {
    Box box;
    int width;
    int height;
  };
  // The longer side shrinks to 400, a smaller box is never enlarged, and the other side is
  // rounded: 900 * 400 / 1080 = 333.3 gives 333, and 100 * 400 / 401 = 99.75 gives 100, where
  // truncation would give 99. The 1200 x 2 strip comes to 0.67 and must still keep one row.
  const SizeCase cases[] = {
      {{0, 0, 350, 350}, 350, 350},  {{0, 0, 1080, 1080}, 400, 400}, {{0, 0, 600, 300}, 400, 200},
      {{0, 0, 1080, 900}, 400, 333}, {{0, 0, 300, 600}, 200, 400},   {{0, 0, 400, 400}, 400, 400},
      {{0, 0, 401, 100}, 400, 100},  {{0, 0, 1200, 2}, 400, 1},      {{5, 7, 6, 8}, 1, 1},
  };
  for (const SizeCase& c : cases) {
    const Decoded d = decode_or_fail(crop_thumbnail(png, c.box));
    EXPECT_EQ(d.width, c.width) << "box right " << c.box[2] << " bottom " << c.box[3];
    EXPECT_EQ(d.height, c.height) << "box right " << c.box[2] << " bottom " << c.box[3];
    EXPECT_EQ(d.components, 3);
    EXPECT_TRUE(d.baseline);
    // The row with a 1 x 1 result is let off the subsampling check.
    EXPECT_TRUE(d.chroma_420 || c.width == 1);
  }
}

TEST_F(CropTest, ScalingAFinePatternGivesEvenGreyNotMoire) {
  // A one-pixel checkerboard has all its energy at the highest frequency; a filter that does
  // not widen when shrinking samples it into black, white or beat patterns.
  const fs::path png = path("checker.png");
  write_png(png, 1080, 1080, Format::kRgb8, [](int x, int y) {
    const int v = (x + y) % 2 == 0 ? 0 : 255;
    return Rgb{v, v, v};
  });
  // Going from 1080 to 400 puts 2.7 source pixels behind each output pixel in both directions, so
  // a proper filter has to average black and white squares together.
  const Decoded d = decode_or_fail(crop_thumbnail(png, Box{0, 0, 1080, 1080}));
  ASSERT_EQ(d.width, 400);
  ASSERT_EQ(d.height, 400);
  int lowest = 255, highest = 0;
  double sum = 0;
  for (int y = 0; y < d.height; ++y) {
    for (int x = 0; x < d.width; ++x) {
      // One channel is enough because the source is grey.
      const int v = d.at(x, y)[1];
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
      sum += v;
    }
  }
  // The mean shows that brightness is kept, but an even mix of pure black and white would pass it
  // too. The limits of 107 and 148 on the extremes rule that out.
  EXPECT_NEAR(sum / (d.width * d.height), 127.5, 4);
  EXPECT_GE(lowest, 127 - 20);
  EXPECT_LE(highest, 128 + 20);
}

TEST_F(CropTest, BoxPartlyOutsideIsPaddedWithBlack) {
  const fs::path png = path("white.png");
  write_png(png, 300, 300, Format::kRgb8, [](int, int) { return Rgb{255, 255, 255}; });
  // Just the top left 100 x 100 of this box lies on the 300 x 300 image. The result must keep the
  // full 200 x 200 of the box instead of being clipped to the overlap.
  const Decoded d = decode_or_fail(crop_thumbnail(png, Box{200, 200, 400, 400}));
  ASSERT_EQ(d.width, 200);
  ASSERT_EQ(d.height, 200);
  expect_near(d.at(40, 40), {255, 255, 255}, "inside");
  expect_near(d.at(160, 40), {0, 0, 0}, "right of the image");
  expect_near(d.at(40, 160), {0, 0, 0}, "below the image");
}

TEST_F(CropTest, FailuresGiveNothingAndADebugLine) {
  const fs::path good = path("good.png");
  write_png(good, 300, 300, Format::kRgb8, [](int x, int y) { return Rgb{x % 256, y % 256, 7}; });
  const std::string bytes = support::read_file(good);

  std::string flipped = bytes;  // damaged compressed data: CRC and inflate both object
  // The 64 inverted bytes start in the middle, which leaves the signature and header readable, so
  // the failure comes while pixel data is read. The file must be at least 128 bytes long for the
  // range to fit.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
    flipped[i] = static_cast<char>(~flipped[i]);
  support::write_file(path("flipped.png"), flipped);
  // The signature and header chunk take 33 bytes, so a cut at 100 keeps the image size readable
  // while the rest of the file is gone.
  support::write_file(path("truncated.png"), bytes.substr(0, 100));
  support::write_file(path("text.png"), "this is not an image");
  support::write_file(path("empty.png"), "");

  struct FailCase {
    const char* name;
    fs::path file;
    Box box;
  };
  // The damaged file is cropped with its full 300 x 300 box, so the spoiled rows lie inside the
  // crop. The huge box must be refused although its width times height does not fit an int.
  const FailCase cases[] = {
      {"missing file", path("missing.png"), {0, 0, 100, 100}},
      {"damaged data", path("flipped.png"), {0, 0, 300, 300}},
      {"truncated file", path("truncated.png"), {0, 0, 100, 100}},
      {"not a PNG", path("text.png"), {0, 0, 100, 100}},
      {"empty file", path("empty.png"), {0, 0, 100, 100}},
      {"empty box", good, {10, 10, 10, 100}},
      {"inverted box", good, {100, 100, 10, 10}},
      {"box wholly outside", good, {400, 400, 500, 500}},
      {"huge box", good, {0, 0, 2147483647, 2147483647}},
  };
  support::init_logging("DEBUG");
  for (const FailCase& c : cases) {
    // A new capture for each case means the line found below was logged by this case and not by an
    // earlier one.
    support::LogCapture capture;
    EXPECT_EQ(crop_thumbnail(c.file, c.box), std::nullopt) << c.name;
    const std::string log = capture.text();
    EXPECT_NE(log.find("DEBUG [qox.scraper.image] 裁剪商品图失败：" + c.file.string()), std::string::npos)
        << c.name << ": " << log;
  }
  support::init_logging("INFO");
}

// ---------------------------------------------------------------------------------------------
// Run folders

class ExtractTest : public CropTest {
 public:
  // An attempt folder with a dump (optional) and a screenshot (optional) in one flat colour.
  void attempt(const std::string& name, const std::optional<std::string>& dump_text, std::optional<Rgb> color,
               bool corrupt_png = false) {
    const fs::path dir = temp_.path() / name;
    fs::create_directories(dir);
    if (dump_text) support::write_file(dir / DETAIL_DUMP_FILE, *dump_text);
    if (corrupt_png) support::write_file(dir / DETAIL_SCREENSHOT_FILE, "\x89PNG\r\n\x1a\ngarbage");
    if (color)
      write_png(dir / DETAIL_SCREENSHOT_FILE, 600, 700, Format::kRgb8, [c = *color](int, int) { return c; });
  }

  // The 500 x 500 box scales to 400 x 400, and the centre is sampled. If decoding failed, -1 is
  // returned: it lies more than the tolerance of 10 below every channel of kRed and kBlue, so the
  // colour check fails as well.
  Rgb thumbnail_color() {
    const Decoded d = decode_or_fail(extract(temp_.path()));
    EXPECT_EQ(d.width, 400);
    EXPECT_EQ(d.height, 400);
    return d.width > 0 ? d.at(200, 200) : Rgb{-1, -1, -1};
  }

  // The first dump names a box by id that lies wholly inside the 600 x 700 screenshot. The second
  // has no id and is just 100 x 100, too small for the fallback.
  const std::string with_box_ = dump({image_view("[50,100][550,600]", kMainId)});
  const std::string without_box_ = dump({image_view("[0,0][100,100]")});
};

// The two colours differ by 200 in red and in blue, far beyond the tolerance, so the sampled pixel
// tells which attempt folder the thumbnail came from.
const Rgb kRed{220, 20, 20};
const Rgb kBlue{20, 20, 220};

TEST_F(ExtractTest, FirstAttemptWithABoxWins) {
  attempt("attempt_01", with_box_, kRed);
  attempt("attempt_02", with_box_, kBlue);
  expect_near(thumbnail_color(), kRed, "from attempt_01");
}

TEST_F(ExtractTest, SkipsPairsThatGiveNoThumbnail) {
  struct SkipCase {
    const char* name;
    // Fills the first folder with an unusable pair. The lambdas capture nothing and receive the
    // fixture, whose helpers are public for this reason.
    std::function<void(ExtractTest&)> first;
  };
  const SkipCase cases[] = {
      {"no box in the dump", [](ExtractTest& t) { t.attempt("attempt_01", t.without_box_, kRed); }},
      {"no screenshot beside the dump",
       [](ExtractTest& t) { t.attempt("attempt_01", t.with_box_, std::nullopt); }},
      {"corrupt screenshot",
       [](ExtractTest& t) { t.attempt("attempt_01", t.with_box_, std::nullopt, true); }},
      {"screenshot without a dump", [](ExtractTest& t) { t.attempt("attempt_01", std::nullopt, kRed); }},
  };
  for (const SkipCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both folders go because attempt only adds files. Otherwise the red screenshot of the first
    // case would still be there for the second, which needs a dump without one.
    fs::remove_all(temp_.path() / "attempt_01");
    fs::remove_all(temp_.path() / "attempt_02");
    c.first(*this);
    attempt("attempt_02", with_box_, kBlue);
    expect_near(thumbnail_color(), kBlue, "from attempt_02");
  }
}

TEST_F(ExtractTest, InvalidUtf8IsDroppedBeforeScanning) {
  // The stray byte sits inside the id: dropped, the id matches; replaced, it would not.
  std::string text = with_box_;
  // The byte goes in after the seven letters of "ivFocus". 0xC3 opens a two-byte sequence, but the
  // "I" that follows cannot continue it, so the decoder must drop that one byte and keep the "I".
  text.insert(text.find("ivFocus") + 7, "\xC3");
  // These two bytes never occur in valid UTF-8; here they stand between the XML declaration and
  // the root element.
  text.insert(text.find("<hierarchy"), "\xFF\xFE");
  attempt("attempt_01", text, kRed);
  expect_near(thumbnail_color(), kRed, "from the damaged dump");
}

TEST_F(ExtractTest, NothingUsableGivesNothing) {
  // A missing run folder must give an empty result, not a filesystem exception. The next line
  // checks a folder that exists but is empty.
  EXPECT_EQ(extract(temp_.path() / "no-such-run"), std::nullopt);
  EXPECT_EQ(extract(temp_.path()), std::nullopt);
  // One attempt has a screenshot without a usable box, the other a box without a screenshot. The
  // walk must not combine halves from different folders.
  attempt("attempt_01", without_box_, kRed);
  attempt("attempt_02", with_box_, std::nullopt);
  EXPECT_EQ(extract(temp_.path()), std::nullopt);
}

}  // namespace
}  // namespace qox::scraper
