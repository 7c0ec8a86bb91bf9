#include "fuzz_support.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

#include "agent/support/log.hpp"
#include "agent/support/narrate.hpp"

namespace qox::fuzz {

const std::filesystem::path& input_file(std::string_view bytes, const char* suffix) {
  static const std::filesystem::path folder =
      std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // A process reads one kind of input, so one file per process is enough.
  static const std::filesystem::path path = folder / ("qox-fuzz-" + std::to_string(::getpid()) + suffix);
  // Removed at a normal end; a crash leaves it for the crash's own investigation.
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remover;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

scraper::ScreenGeometry screen_for(std::string_view bytes) {
  static const scraper::ScreenGeometry screens[] = {
      {},            // the reference phone, 1080 x 2400
      {720, 1600},   // a small phone
      {1440, 3200},  // a large one
      {1, 1},       {100000, 100000}, {INT_MAX, INT_MAX},
  };
  std::size_t hash = 0;
  for (unsigned char c : bytes.substr(0, 64)) hash = hash * 31 + c;
  return screens[(hash + bytes.size()) % std::size(screens)];
}

}  // namespace qox::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qox::support::init_logging("CRITICAL");
  qox::support::set_narration_sink([](std::string_view) {});
  return 0;
}
