#pragma once
// One shopping app as the scrape driver sees it, the error kinds by which a source says the app
// blocked it, and the limits of the entry values a scrape takes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/scraper/snapshot.hpp"

namespace qox::scraper {

class ADBController;

// One shopping app. A source holds no state of a scrape: the registry keeps one instance for every
// scrape. The phone (its controller) carries the scrape's pacing, so the source sleeps through it.
class PriceSource {
 public:
  virtual ~PriceSource() = default;
  virtual std::string source_name() const = 0;
  // Brings the product's detail page on screen; true when it is showing. Files go into output_dir.
  virtual bool open_product(ADBController& adb, const std::string& entry_type, const std::string& entry_value,
                            const std::filesystem::path& output_dir) = 0;
  // Reads the page open_product left open; nothing when it could not be read.
  virtual std::optional<ProductSnapshot> collect(ADBController& adb, const std::filesystem::path& output_dir,
                                                 bool collect_skus) = 0;
};

// The target app asks for a login before it shows prices: the scrape ends at once.
class LoginRequired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The target app's risk control stepped in: the driver backs off and tries again.
class RiskControlTriggered : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The page that opened shows no evidence of being the product sought (a search whose best card
// is some other product): nothing of it may be posted. The driver counts it as a failed attempt.
class ProductNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Longest entry values a scrape takes, in characters: a search text is typed on the phone, a
// product id or link goes into one `am start` command. Longer values fail before any attempt.
inline constexpr std::size_t MAX_SEARCH_TEXT_CHARS = 512;
inline constexpr std::size_t MAX_LINK_CHARS = 2048;

// A task's value as narration lines and messages show it: whole up to `max_chars` characters,
// otherwise its first `max_chars` characters, "…" and its length ("…（共 5000 字）"). Bytes that
// are not UTF-8 are dropped.
std::string for_display(std::string_view value, std::size_t max_chars = 80);

}  // namespace qox::scraper
