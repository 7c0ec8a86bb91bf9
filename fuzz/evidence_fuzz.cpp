// A kept attempt's evidence.json as `qox-agent --replay` reads it: any bytes either give the
// attempt's entry (and its source, screen and whether it finished) or an EvidenceError whose
// message is valid UTF-8 (the bytes are never echoed), never another exception or a crash; and
// the file reader gives the same answer as the text reader.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "agent/scraper/evidence.hpp"
#include "agent/support/text.hpp"
#include "fuzz_support.hpp"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "evidence_fuzz: %s\n", what);
  std::abort();
}

// This process's own attempt folder, holding the input as its evidence.json.
const std::filesystem::path& attempt_folder(std::string_view bytes) {
  static const std::filesystem::path folder = [] {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto made = base / ("qox-fuzz-evidence-" + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    return made;
  }();
  // Removed at a normal end; a crash leaves it for the crash's own investigation.
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  } remover;
  std::ofstream(folder / qox::scraper::EVIDENCE_FILE, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return folder;
}

bool same(const qox::scraper::KeptAttempt& a, const qox::scraper::KeptAttempt& b) {
  return a.entry_type == b.entry_type && a.entry_value == b.entry_value && a.source == b.source &&
         a.screen == b.screen && a.finished == b.finished;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qox::scraper::EvidenceError;
  using qox::scraper::KeptAttempt;
  const std::string_view bytes = qox::fuzz::as_bytes(data, size);
  std::optional<KeptAttempt> kept;
  try {
    kept = qox::scraper::parse_kept_attempt(bytes, "evidence.json");
  } catch (const EvidenceError& e) {
    if (!qox::support::is_valid_utf8(e.what())) finding("a refusal that is not valid UTF-8");
  }
  if (kept) {
    if (!qox::support::is_valid_utf8(kept->entry_type) || !qox::support::is_valid_utf8(kept->entry_value))
      finding("an entry that is not valid UTF-8");
    if (kept->screen && (kept->screen->first <= 0 || kept->screen->second <= 0))
      finding("a screen without pixels");
  }
  try {
    const KeptAttempt from_file = qox::scraper::read_kept_attempt(attempt_folder(bytes));
    if (!kept || !same(from_file, *kept)) finding("the file was accepted, the text was not (or differently)");
  } catch (const EvidenceError&) {
    if (kept) finding("the text was accepted, the file was not");
  }
  return 0;
}
