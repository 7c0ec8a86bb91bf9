#pragma once
// The scrape driver: one scrape request from start to end, with attempt folders, retries,
// risk-control back-off and the login-wall stop.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/scraper/adb/controller.hpp"
#include "agent/scraper/app_tables.hpp"
#include "agent/scraper/attempt_files.hpp"
#include "agent/scraper/price_source.hpp"
#include "agent/support/json.hpp"
#include "agent/support/sleep.hpp"

namespace qox::scraper {

inline constexpr std::array<int, 3> BACKOFF_SECONDS{30, 120, 300};
inline constexpr int DEFAULT_ATTEMPTS = 3;
inline constexpr const char* DEFAULT_SOURCE = "dewu";

class ScrapeFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments of run_scrape, passed by name.
struct ScrapeRequest {
  std::string entry_type;
  std::string entry_value;
  std::filesystem::path output_dir;
  std::optional<std::string> device_id;
  // The adb program; when absent, the controller's default (ADB_PATH, else "adb").
  std::optional<std::string> adb_path;
  // The adb layer to drive the phone through; null: adb as a child process (adb_path).
  std::shared_ptr<adb::Adb> adb;
  std::string adb_keyboard_ime = adb::DEFAULT_IME;
  std::string source_name = DEFAULT_SOURCE;
  bool collect_skus = true;
  // Shorter pauses (benchmarks, tests): the flow's pauses at their fast pace (ADBController), a
  // retry after 2 s instead of 10, no back-off after risk control.
  bool fast_mode = false;
  int attempts = DEFAULT_ATTEMPTS;
  // Every pause of the scrape, the phone's and the driver's; null: the real sleeper.
  std::shared_ptr<support::Sleeper> sleeper;
  AdbTimeouts adb_timeouts{};  // time limits of the controller's adb commands
  // The target app's tables for the whole scrape; null: the built-in ones.
  std::shared_ptr<const AppTables> app_tables;
};

// Puts request.app_tables in force on the calling thread for the scrape's length and writes their
// version into every attempt folder. Returns a snapshot with a price (main price or a quote's), or one that
// the page says is sold out; throws LoginRequired, ScrapeFailed or the registry's lookup error. An entry
// value that is empty, or longer than MAX_SEARCH_TEXT_CHARS (a search) or MAX_LINK_CHARS (a deep link), fails
// with ScrapeFailed before any attempt.
ProductSnapshot run_scrape(const ScrapeRequest& request);

// Why an entry value cannot be scraped at all (empty, or longer than its limit), or nothing. A
// search types its text (trimmed, blanks collapsed) on the phone; a deep link puts the value into
// one command line.
std::optional<std::string> entry_value_problem(const std::string& entry_type, const std::string& entry_value);

// One attempt in `attempt_dir`: opens the product, reads it, and insists on a price unless the page
// says sold out. Throws ScrapeFailed for a page not opened, not read or without a price, and
// whatever the source throws. Used by run_scrape and by the replay of a kept attempt.
ProductSnapshot run_attempt(PriceSource& source, ADBController& adb, const ScrapeRequest& request,
                            const std::filesystem::path& attempt_dir);

// Which attempt of a scrape, of what entry, read with which tables: the start of an attempt's
// evidence.
Json attempt_record(const ScrapeRequest& request, const std::filesystem::path& attempt_dir);
// The end of an attempt's evidence: the screen its dumps were drawn on (when the controller asked
// for it), and `outcome` ({"snapshot": …} or {"error": …}).
void record_attempt_outcome(const std::filesystem::path& attempt_dir, const ADBController& adb,
                            const Json& outcome);

}  // namespace qox::scraper
