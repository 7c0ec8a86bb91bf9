// The thumbnail cut from a detail screenshot: any bytes as the PNG file, cropped at boxes a dump
// could give (inside, across and outside the image, empty, and beyond the pixel cap).
#include <zlib.h>

#include <array>
#include <climits>
#include <string>

#include "agent/scraper/product_image.hpp"
#include "fuzz_support.hpp"

using namespace qox::scraper;

namespace {

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Every chunk's checksum recomputed, so that a mutated header or pixel stream reaches the decoder
// instead of failing libpng's CRC check (a forged file would carry correct checksums too).
std::string with_valid_crcs(std::string_view input) {
  std::string png(input);
  std::size_t at = 8;  // after the signature
  while (at + 12 <= png.size()) {
    const std::uint32_t length = read_be32(png, at);
    if (length > png.size() - at - 12) break;
    const auto* chunk = reinterpret_cast<const Bytef*>(png.data() + at + 4);
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, chunk, length + 4));
    for (std::size_t i = 0; i < 4; ++i) png[at + 8 + length + i] = static_cast<char>(crc >> (24 - 8 * i));
    at += 12 + length;
  }
  return png;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string png = with_valid_crcs(qox::fuzz::as_bytes(data, size));
  const auto& file = qox::fuzz::input_file(png, ".png");
  // Boxes as the main-image search gives them: bounds numbers of a dump, 0 to INT_MAX (larger
  // ones are saturated). One varies with the input, so the corpus keeps crops at many places.
  const int a = static_cast<int>(size % 1201), b = static_cast<int>(size % 997);
  const Box boxes[] = {
      {40, 256, 1040, 1256},  // the main image of the reference detail page
      {a, b, a + 300, b + 200},
      {0, 0, 1, 1},
      {5, 5, 5, 5},            // empty
      {300, 300, 100, 100},    // inverted
      {0, 0, 100000, 100000},  // beyond the pixel cap
      {0, 0, INT_MAX, INT_MAX},
      {INT_MAX - 1, 0, INT_MAX, 1},  // one pixel far outside the image
  };
  for (const Box& box : boxes) crop_thumbnail(file, box);
  return 0;
}
