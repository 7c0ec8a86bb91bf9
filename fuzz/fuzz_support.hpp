#pragma once
// What the harnesses share: a scratch file for the readers that take a path and the screen sizes
// a dump is read at. Every harness also gets fuzz_support.cpp's LLVMFuzzerInitialize, which
// silences logging and narration so that a run prints only libFuzzer's lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agent/scraper/page_checks.hpp"
#include "agent/scraper/popups.hpp"
#include "agent/scraper/screen_geometry.hpp"

namespace qox::fuzz {

inline std::string_view as_bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes `bytes` to this process's own scratch file (name ending in `suffix`, in /dev/shm when
// there is one) and returns its path. The same path is rewritten for every input.
const std::filesystem::path& input_file(std::string_view bytes, const char* suffix);

// The screen a dump is read at, picked by the input so the corpus covers all of them: the
// reference phone, smaller and larger phones, and sizes only a garbled `wm size` gives.
scraper::ScreenGeometry screen_for(std::string_view bytes);

}  // namespace qox::fuzz
