// Placeholder until the target-app flow lands: it opens nothing and collects nothing.
#include "agent/scraper/sources/dewu.hpp"

namespace qox::scraper {

bool DewuSource::open_product(ADBController&, const std::string&, const std::string&,
                              const std::filesystem::path&, bool) {
  return false;
}

std::optional<ProductSnapshot> DewuSource::collect(ADBController&, const std::filesystem::path&, bool, bool) {
  return std::nullopt;
}

bool DewuSource::search(ADBController&, const std::string&, const std::filesystem::path&, bool) { return false; }

}  // namespace qox::scraper
